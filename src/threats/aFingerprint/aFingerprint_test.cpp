/*
 * Checks fingerprint records from the posted JSON through the 10-minute buckets to the two
 * statistics tables. The decode and captcha tests need no fixture. The bucket tests pin the clock
 * at 10:07 UTC and move it by hand, because the slot a post falls into and the slots
 * FingerPrintClean may write both depend on the time. The store tests add a PostgreSQL connection
 * and start from newly made tables, so their row counts are exact.
 */
#include "threats/aFingerprint/aFingerprint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/CacheMem/CacheMem.h"
#include "core/futils/base64.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
#include "storage/apostgres/apostgres.h"
#include "support/pgroot.h"
#include "support/support.h"
#include "threats/aCaptcha/aCaptcha.h"
#include "threats/geoip/fixtures_testing.h"

namespace aFingerprint {
namespace {

using ::testing::IsSupersetOf;

// A day at 00:00 UTC; At(10, 7) is 10:07 of that day.
std::chrono::system_clock::time_point At(int h, int m) {
  // The integer division cuts the moment down to midnight: 1800000000 / 86400 is 20833, and times
  // 86400 that is 1799971200. At(10, 7) adds 36420 seconds to it.
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(1800000000 / 86400 * 86400 + h * 3600 + m * 60));
}
std::int64_t Unix(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Builds the record through the real decoder and then sets the fields that are not in the
// document. Userid and JsonString are not set here, and the expected event keys below rely on the
// empty user.
FingerprintData Posted(const std::string& visitor, const std::string& ip = "198.51.100.7",
                       const std::string& ua = "Mozilla/5.0") {
  auto r = DecodeFingerprint(
      R"({"visitorId":")" + visitor +
      R"(","version":"4.2","components":{"fonts":{"duration":3,"value":["Arial"]}}})");
  EXPECT_TRUE(r) << r.error().text();
  // After a failed decode the test goes on with an empty record, because dereferencing the failed
  // result is not an option.
  FingerprintData d = r ? *r : FingerprintData{};
  d.IPAddr = ip;
  d.UserAgent = ua;
  d.SiteID = 3;
  d.WebType = "REVERSE-PROXY";
  return d;
}

// A negative zero, in a number component or inside a free-form value, is
// stored as 0: its text "-0" would read back as another record.
TEST(FingerprintDecode, RecordReadsBackAsItselfWithNegativeZeros) {
  for (const char* doc : {R"({"components":{"audio":{"value":-0.0}}})",
                          R"({"components":{"canvas":{"value":{"a":[-0.0,1.5]}}}})"}) {
    auto record = DecodeFingerprint(doc);
    ASSERT_TRUE(record) << doc;
    const std::string once = futils::JsonText(Encode(*record));
    EXPECT_EQ(once.find("-0"), std::string::npos) << once;
    auto again = DecodeFingerprint(once);
    ASSERT_TRUE(again) << once;
    // Encoding, decoding and encoding again must give the same text, so a stored record does not
    // drift when it is read back.
    EXPECT_EQ(futils::JsonText(Encode(*again)), once) << doc;
  }
}

TEST(FingerprintDecode, KnownMembersMustHaveTheirShape) {
  struct Case {
    const char* name;
    const char* components;
    bool ok;
  };
  // A known component of the wrong shape fails the whole document, while an unknown one is passed
  // over. The nested cases show that the check reaches into the members of a value.
  const Case cases[] = {
      {"empty", "{}", true},
      {"any value", R"({"audio":{"duration":1,"value":{"x":[1,"a"]}}})", true},
      {"texts", R"({"fonts":{"duration":1,"value":["a","b"]}})", true},
      {"text where a list is declared", R"({"fonts":{"duration":1,"value":"a"}})", false},
      {"fraction where an integer is declared", R"({"screenFrame":{"duration":1,"value":[1.5]}})",
       false},
      {"nested record", R"({"touchSupport":{"duration":0,"value":{"maxTouchPoints":"5"}}})", false},
      {"plugins", R"({"plugins":{"value":[{"name":"p","mimeTypes":[{"type":"a/b"}]}]}})", true},
      {"math numbers", R"({"math":{"value":{"acos":1.44,"powPI":"x"}}})", false},
      {"unknown names are ignored", R"({"newThing":{"value":"whatever"}})", true},
      {"duration must be an integer", R"({"osCpu":{"duration":"1"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        DecodeFingerprint(std::string(R"({"visitorId":"v","components":)") + c.components + "}");
    EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error().text());
  }
}

TEST(FingerprintDecode, AllComponentsInOrderAndDurationOnlyValuesDropped) {
  auto r =
      DecodeFingerprint(R"({"visitorId":"v","components":{"osCpu":{"duration":2,"value":"x86"},)"
                        R"("fonts":{"duration":1,"value":["a"]}}})");
  ASSERT_TRUE(r) << r.error().text();
  const nlohmann::ordered_json& c = r->Components;
  // Two components were posted, yet the record has the full set, with "fonts" first although
  // "osCpu" came first in the document: the order is the declared one, not the posted one.
  ASSERT_EQ(c.size(), 35u);
  EXPECT_EQ(c.begin().key(), "fonts");
  EXPECT_EQ(c.items().begin().value(), (nlohmann::ordered_json{{"duration", 1}, {"value", {"a"}}}));
  // The posted value "x86" is gone: this component keeps its duration alone.
  EXPECT_EQ(c["osCpu"], (nlohmann::ordered_json{{"duration", 2}}));
  // A component that was not posted still has its declared members, at their zero values.
  EXPECT_EQ(c["canvas"]["value"],
            (nlohmann::ordered_json{{"winding", false}, {"geometry", ""}, {"text", ""}}));
  EXPECT_EQ((--c.end()).key(), "architecture");
}

TEST(Captcha, CheckUsesTheCaptchaUp) {
  EXPECT_FALSE(VerifyCaptcha("unknown", "1234"));
  aCaptcha::Insert("c1", "1234");
  // A wrong answer costs the captcha as well, which the next check shows by failing with the right
  // one.
  EXPECT_FALSE(VerifyCaptcha("c1", ""));
  EXPECT_FALSE(VerifyCaptcha("c1", "1234")) << "the empty answer used it up";
  aCaptcha::Insert("c2", "5678");
  EXPECT_TRUE(VerifyCaptcha("c2", "5678"));
  EXPECT_FALSE(VerifyCaptcha("c2", "5678"));
  aCaptcha::Insert("c3", "42");
  EXPECT_FALSE(VerifyCaptcha("c3", "4x"));
}

class FingerprintBuckets : public ::testing::Test {
 protected:
  FingerprintBuckets() {
    // Local time is set to UTC so that the results do not depend on the zone of the machine.
    setenv("TZ", "UTC", 1);
    futils::SetNowForTest(At(10, 7));
  }
  // Without the reset the pinned clock would carry over into later tests of the same process.
  ~FingerprintBuckets() override { futils::ResetNowForTest(); }
  testsupport::TempRoot root_;
};

TEST_F(FingerprintBuckets, DisablePostGresDropsPosts) {
  sockets::SET_INFO_STR("DisablePostGres", "1");
  AddFingerPrint(Posted("v1"));
  EXPECT_EQ(PendingRecords(), 0u);
}

TEST_F(FingerprintBuckets, FullBucketDropsFurtherPostsOfItsSlotOnly) {
  const FingerprintData d = Posted("v1");
  // Eight equal posts against a limit of 5 leave 5 waiting and 3 dropped. Repeats count too: the
  // limit is on records, not on distinct visitors.
  for (int i = 0; i < 8; ++i) AddFingerPrint(d, 5);
  EXPECT_EQ(PendingRecords(), 5u);
  EXPECT_EQ(DroppedPosts(), 3u);
  // 10:17 lies in the next slot, whose bucket is empty, so the post is taken and the total becomes
  // 5 + 1 = 6.
  futils::SetNowForTest(At(10, 17));
  AddFingerPrint(d, 5);
  EXPECT_EQ(PendingRecords(), 6u);
}

TEST_F(FingerprintBuckets, CacheGetsTheBucketsWithTheCopyAndTheDefaults) {
  FingerprintData d = Posted("v1", "");
  d.JsonString = "posted";
  AddFingerPrint(d);
  PutBucketsInCache();
  const auto cached = CacheMem::Get(kBucketsKey);
  ASSERT_TRUE(cached);
  // A bucket is named after the end of its slot: a post at 10:07 goes under 10:10.
  const std::string bucket = std::to_string(Unix(At(10, 10)));
  ASSERT_TRUE(cached->contains(bucket)) << cached->dump();
  const nlohmann::json& keys = (*cached)[bucket];
  ASSERT_EQ(keys.size(), 1u);
  const nlohmann::json rec = keys.begin().value()[0];
  EXPECT_EQ(rec["IPAddr"], "0.0.0.0");
  EXPECT_EQ(rec["time"], Unix(At(10, 7)));
  // In the bucket jsonString holds the Base64 text of the whole record as it was before the
  // address and time were filled in. The posted jsonString survives inside that copy.
  const auto copy = futils::Base64Decode(rec["jsonString"].get<std::string>());
  ASSERT_TRUE(copy);
  const nlohmann::json posted = nlohmann::json::parse(*copy);
  EXPECT_EQ(posted["jsonString"], "posted") << "the copy holds the record as posted";
  EXPECT_FALSE(posted.contains("IPAddr"));
  EXPECT_FALSE(posted.contains("time"));
  // The hashed text is address, bucket, visitor, user agent, site, web type and user without
  // separators: "5.03" is the end of "Mozilla/5.0" followed by site 3, and the empty user adds
  // nothing.
  EXPECT_EQ(keys.begin().key(),
            futils::Md5String("0.0.0.0" + bucket + "v1Mozilla/5.03REVERSE-PROXY"));
}

// Against the suite's PostgreSQL; the tables are dropped and made anew.
class FingerprintStoreSerial : public FingerprintBuckets {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::UseSuitePostgres(root_));
    auto db = apostgres::SQLConnect();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    ASSERT_TRUE(db_->Exec("DROP TABLE IF EXISTS fingerprints, fingerprints_events"));
    // Cleared between the drop and PatchTable, so that the tables are made with no entry left from
    // before.
    sockets::DeleteTemp("PostgresTables");
    PatchTable();
  }
  std::int64_t Count(const std::string& table) {
    auto r = db_->Query("SELECT count(*) FROM " + table);
    // A failed query gives -1, which cannot be mistaken for an empty table.
    return r && !r->empty() ? r->Int64(0, 0) : -1;
  }
  pgpool::HandlePtr db_;
};

TEST_F(FingerprintStoreSerial, PatchTableMakesEveryIndexAndIsRepeatable) {
  // The second call, as SetUp has made the first; it must neither fail nor lose an index.
  PatchTable();
  auto r = db_->Query(
      "SELECT indexname FROM pg_indexes WHERE tablename IN ('fingerprints','fingerprints_events')");
  ASSERT_TRUE(r) << r.error().text();
  std::set<std::string> names;
  for (std::size_t i = 0; i < r->size(); ++i) names.insert(r->Text(i, 0));
  // A superset is enough, since further indexes, such as those behind a key, may exist.
  EXPECT_THAT(
      names,
      IsSupersetOf({"fingerprints_idx_status", "fingerprints_idx_useragent",
                    "fingerprints_events_idx_siteid", "fingerprints_events_idx_ipaddr",
                    "fingerprints_events_idx_countries", "fingerprints_events_idx_countriesips",
                    "fingerprints_events_idx_webtype", "fingerprints_events_idx_unixtime",
                    "fingerprints_events_idx_userid", "fingerprints_events_idx_md5"}));
}

TEST_F(FingerprintStoreSerial, ClosedSlotGivesOneEventRowAndOneFingerprint) {
  AddFingerPrint(Posted("v1"));
  AddFingerPrint(Posted("v1"));
  // The slot ending at 10:10 is still open at 10:07, so nothing is written and both records stay.
  FingerPrintClean();  // 10:07: the 10:10 slot is current
  EXPECT_EQ(Count("fingerprints_events"), 0);
  EXPECT_EQ(PendingRecords(), 2u);

  // At 10:16 the 10:10 slot is closed while a new post goes to 10:20. The clean-up must write the
  // first and leave the second waiting.
  futils::SetNowForTest(At(10, 16));
  AddFingerPrint(Posted("v1"));  // the 10:20 slot: stays
  FingerPrintClean();
  EXPECT_EQ(PendingRecords(), 1u);
  auto r = db_->Query(
      "SELECT zmd5,fingerprint,host(ipaddr),siteid,webtype,userid,unixtime FROM "
      "fingerprints_events");
  ASSERT_TRUE(r) << r.error().text();
  // Both posts share address, slot, visitor and agent and so have the same event key, which makes
  // them one row.
  ASSERT_EQ(r->size(), 1u);
  const std::string bucket = std::to_string(Unix(At(10, 10)));
  EXPECT_EQ(r->Text(0, 0),
            futils::Md5String("198.51.100.7" + bucket + "v1Mozilla/5.03REVERSE-PROXY"));
  EXPECT_EQ(r->Text(0, 1), "v1");
  EXPECT_EQ(r->Text(0, 2), "198.51.100.7");
  EXPECT_EQ(r->Int64(0, 3), 3);
  EXPECT_EQ(r->Text(0, 4), "REVERSE-PROXY");
  // The event carries the time of the post, not the end of the slot or the time of the clean-up.
  EXPECT_EQ(r->Int64(0, 6), Unix(At(10, 7)));
  auto f = db_->Query("SELECT fingerprint,useragent,status,jsondata FROM fingerprints");
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ(f->Text(0, 1), "Mozilla/5.0");
  EXPECT_EQ(f->Int64(0, 2), 0);
  const auto copy = futils::Base64Decode(f->Text(0, 3));
  ASSERT_TRUE(copy);
  EXPECT_EQ(nlohmann::json::parse(*copy)["visitorId"], "v1");

  ValidateFingerPrint("v1");
  // An unknown fingerprint must change nothing and raise no error; the known one goes from status
  // 0 to 1.
  ValidateFingerPrint("nobody");
  EXPECT_EQ(db_->Query("SELECT status FROM fingerprints")->Int64(0, 0), 1);

  // The post of 10:16 is written now. Its bucket is 10:20, so its event key differs and gives a
  // second event, while the visitor already has a fingerprint row.
  futils::SetNowForTest(At(10, 26));
  FingerPrintClean();  // the same visitor in the next slot: a new event, the same fingerprint
  EXPECT_EQ(Count("fingerprints_events"), 2);
  EXPECT_EQ(Count("fingerprints"), 1);
  EXPECT_EQ(PendingRecords(), 0u);
}

TEST_F(FingerprintStoreSerial, OddValuesDoNotStopTheOtherRows) {
  // Three odd records and a plain one share a slot, so a value the database refused could take the
  // others down with it; all four rows must arrive.
  AddFingerPrint(Posted("list", "1.2.3.4, 5.6.7.8"));
  AddFingerPrint(Posted(std::string(60, 'x')));
  AddFingerPrint(Posted("agent", "198.51.100.8", "bad \xff byte"));
  AddFingerPrint(Posted("plain", "198.51.100.9"));
  futils::SetNowForTest(At(10, 16));
  FingerPrintClean();
  auto r = db_->Query("SELECT fingerprint,host(ipaddr) FROM fingerprints_events ORDER BY 1");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(r->Text(0, 0), "agent");
  EXPECT_EQ(r->Text(1, 0), "list");
  EXPECT_EQ(r->Text(1, 1), "0.0.0.0");
  // The 60 characters are cut to 50. This row sorts last, after "agent", "list" and "plain".
  EXPECT_EQ(r->Text(3, 0), std::string(50, 'x'));
  EXPECT_EQ(Count("fingerprints"), 4);
  auto ua = db_->Query("SELECT useragent FROM fingerprints WHERE fingerprint='agent'");
  ASSERT_TRUE(ua && ua->size() == 1);
  // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(ua->Text(0, 0), "bad \xEF\xBF\xBD byte");
}

TEST_F(FingerprintStoreSerial, CountryUpdateFillsKnownAddresses) {
  geoiptesting::WriteDatabases(root_);
  // The rows go in without a country. One address comes twice, to show that the update fills each
  // of its rows; the random zmd5 keeps their keys apart.
  for (const char* ip : {"198.51.100.30", "198.51.100.30", "203.0.113.5"}) {
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO fingerprints_events (zmd5,fingerprint,ipaddr) VALUES (md5(random()::text),"
        "'v',$1)",
        std::string(ip)));
  }
  getIpWIthoutCountries();
  auto r = db_->Query("SELECT host(ipaddr),country FROM fingerprints_events ORDER BY 1,2");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->Text(0, 1), "FR");
  EXPECT_EQ(r->Text(1, 1), "FR");
  EXPECT_EQ(r->Text(2, 1), "") << "an address the databases do not know stays without";
}

}  // namespace
}  // namespace aFingerprint
