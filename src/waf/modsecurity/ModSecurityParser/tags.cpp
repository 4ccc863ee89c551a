// The JSON form of a WAF event as it waits in the JSON directory, and the
// process-wide tag cache.
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/futils/caller.h"
#include "core/futils/jsondecode.h"
#include "core/futils/jsonwriter.h"
#include "core/log/log.h"
#include "waf/modsecurity/ModSecurityParser/internal.h"

namespace ModSecurityParser {
namespace {

using internal::TagCacheState;

// Turns a MoSecTags record into JSON text and back, and empties the shared tag cache when it
// reaches a limit. EncodeTags and DecodeTags must agree on the keys, some of which differ from the
// field names: Id is RuleID, Version is RuleVersion and ReportBase64 is ReportBase. TextOf and
// IntOf throw on a value of the wrong type, and DecodeTags turns that into a failed result.
constexpr std::size_t kTagCacheLimit = 10000;

// A missing key and a null both read as empty text, so older or shorter records still load;
// another type throws.
std::string TextOf(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  return it->get<std::string>();
}

std::int64_t IntOf(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return 0;
  // The library would silently cut 2.5 to 2, so a fraction is refused. A value written as 2.0 is
  // refused too, since it parses as a float.
  if (it->is_number_float())
    throw nlohmann::json::type_error::create(302, std::string("cannot read a fraction into ") + key,
                                             &*it);
  return it->get<std::int64_t>();
}

}  // namespace

futils::Result<std::string> EncodeTags(const MoSecTags& r) {
  futils::JsonWriter w;
  w.BeginObject();
  auto text = [&](const char* key, const std::string& value) {
    w.Key(key);
    w.String(value);
  };
  auto number = [&](const char* key, std::int64_t value) {
    w.Key(key);
    w.Int(value);
  };
  text("RulePath", r.RulePath);
  number("LineNumber", r.LineNumber);
  number("RuleID", r.Id);
  text("Rev", r.Rev);
  text("Msg", r.Msg);
  text("RuleExplain", r.RuleExplain);
  number("Severity", r.Severity);
  text("RuleVersion", r.Version);
  w.Key("Tags");
  // An empty list is written as null, which DecodeTags skips, so it comes back as an empty list.
  if (r.Tags.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& tag : r.Tags) w.String(tag);
    w.EndArray();
  }
  text("WebHost", r.WebHost);
  text("Timestamp", r.Timestamp);
  text("SourceIP", r.SourceIP);
  text("Path", r.Path);
  text("UniqueID", r.UniqueID);
  number("DstPort", r.DstPort);
  text("UserAgent", r.UserAgent);
  text("ReportBase", r.ReportBase64);
  w.EndObject();
  return w.str();
}

futils::Result<MoSecTags> DecodeTags(std::string_view text) {
  auto parsed = futils::DecodeJson(text, futils::kStateMaxDepth);
  if (!parsed) {
    // A file cut short (a writer that died) can never be read; the loader
    // tells it from other damage by this text.
    if (futils::IsCutShort(parsed.error())) {
      return futils::Fail("unexpected end of JSON input: " + parsed.error().text());
    }
    return futils::Fail(parsed.error().text());
  }
  const nlohmann::json& doc = *parsed;
  try {
    // Without this check a document such as [] would pass as a record of blanks, because find on a
    // non-object finds nothing.
    if (!doc.is_object()) return futils::Fail("json: cannot unmarshal into MoSecTags");
    MoSecTags r;
    r.RulePath = TextOf(doc, "RulePath");
    r.LineNumber = IntOf(doc, "LineNumber");
    r.Id = IntOf(doc, "RuleID");
    r.Rev = TextOf(doc, "Rev");
    r.Msg = TextOf(doc, "Msg");
    r.RuleExplain = TextOf(doc, "RuleExplain");
    r.Severity = IntOf(doc, "Severity");
    r.Version = TextOf(doc, "RuleVersion");
    if (auto it = doc.find("Tags"); it != doc.end() && !it->is_null()) {
      for (const auto& tag : *it) r.Tags.push_back(tag.get<std::string>());
    }
    r.WebHost = TextOf(doc, "WebHost");
    r.Timestamp = TextOf(doc, "Timestamp");
    r.SourceIP = TextOf(doc, "SourceIP");
    r.Path = TextOf(doc, "Path");
    r.UniqueID = TextOf(doc, "UniqueID");
    r.DstPort = IntOf(doc, "DstPort");
    r.UserAgent = TextOf(doc, "UserAgent");
    r.ReportBase64 = TextOf(doc, "ReportBase");
    return r;
  } catch (const std::exception& e) {
    return futils::Fail(e.what());
  }
}

void CleanupTagCacheIfNeeded() { internal::cleanupTagCacheIfNeeded(kTagCacheLimit); }

namespace internal {

void cleanupTagCacheIfNeeded(std::size_t limit) {
  // A cheap look without the lock, repeated under it because another thread may have emptied the
  // cache in between. With limit 10000, 9999 entries stay and 10000 are dropped.
  if (TagCacheState().count.load() < limit) return;
  std::lock_guard lock(TagCacheState().mu);
  const std::size_t count = TagCacheState().count.load();
  if (count < limit) return;
  rplog::Info("{} Tag cache cleanup: {} entries exceed limit {}", futils::GetCalleRuntime(), count,
              limit);
  // Swapping with a temporary map frees the bucket memory too, which clear() need not do. The
  // count is reset under the same lock to stay in step with the map.
  std::unordered_map<std::string, std::int64_t>().swap(TagCacheState().tags);
  TagCacheState().count.store(0);
}

}  // namespace internal
}  // namespace ModSecurityParser
