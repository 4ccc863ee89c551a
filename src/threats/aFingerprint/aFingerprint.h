// Browser fingerprints: posted records wait in 10-minute buckets (kept in
// the general memory cache under "fingerPrintMem") until the 10-minute job
// writes the closed buckets to the statistics tables fingerprints and
// fingerprints_events. A solved captcha marks a fingerprint validated; the
// country of stored events is filled in from the IP-information lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace aFingerprint {

inline constexpr const char* kBucketsKey = "fingerPrintMem";
// Beyond this many records a bucket takes no more posts in its slot.
inline constexpr std::size_t kBucketLimit = 100000;

struct FingerprintData {
  std::string VisitorID;
  // The 35 components in their fixed order, each with its declared shape
  // (absent ones at their zero value).
  nlohmann::ordered_json Components;
  std::string Version;
  std::string IPAddr;
  std::string UserAgent;
  std::int64_t SiteID = 0;
  std::string WebType;
  std::string Userid;
  std::int64_t Time = 0;
  std::string JsonString;
};

// The posted document; fails when a known member does not have its shape.
[[nodiscard]] futils::Result<FingerprintData> DecodeFingerprint(std::string_view json);
// The record's JSON form (members left out when empty).
nlohmann::ordered_json Encode(const FingerprintData& record);
// The record from its JSON form.
[[nodiscard]] futils::Result<FingerprintData> FromJson(const nlohmann::json& j);

// The event key of a record in a bucket: the MD5 of address, bucket,
// visitor, user agent, site, web type and user.
std::string EventKey(const FingerprintData& record, std::int64_t bucket);

// A bucket holds at most bucket_limit records (tests lower it).
void AddFingerPrint(FingerprintData record, std::size_t bucket_limit = kBucketLimit);
void FingerPrintClean();
void ValidateFingerPrint(std::string_view fingerprint);
// Verifies a captcha answer (aCaptcha).
bool VerifyCaptcha(std::string_view captcha_id, std::string_view code);
void PatchTable();
void BuildCountries();
void getIpWIthoutCountries();

// Records waiting in the buckets; posts dropped because a bucket was full.
std::size_t PendingRecords();
std::uint64_t DroppedPosts();

// Puts the buckets into the general memory cache, so that its save holds
// them. The stop calls it before the cache is saved.
void PutBucketsInCache();

}  // namespace aFingerprint
