/*
 * Pins down the JSON form of the site record and its sub-records: tests write filled records and
 * compare the text, or read documents into fresh or pre-filled records and compare the members.
 * The expectations cover key order, what stays out of the text, null against empty, and how far a
 * failed read gets before its error is returned. Round trips compare both the records and, for the
 * full record, a second writing of the text. The tests share no state, so each can run alone.
 */
#include "sites/nginx/NginxStructs/NginxStructs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace NginxStructs {
namespace {

using OJ = nlohmann::ordered_json;

// Parsing into ordered_json keeps the members in document order, so the position of a key here is
// its position in the written text. The default nlohmann object would sort them by name and hide a
// wrong order.
std::vector<std::string> Keys(const std::string& text) {
  std::vector<std::string> keys;
  OJ j = OJ::parse(text);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(SiteRecordJson, MembersFollowDeclarationOrderWithTheirKeys) {
  auto keys = Keys(Marshal(NginxSingleMainConf{}));
  // Every field but the internal ssl_directives.
  ASSERT_EQ(keys.size(), 296u);
  // Taking the first twelve keys relies on the fatal size check above, which ends the test before
  // a shorter list is indexed. A field added to or moved in the record shifts these positions, and
  // the expectations have to move with it.
  std::vector<std::string> head(keys.begin(), keys.begin() + 12);
  EXPECT_EQ(head, (std::vector<std::string>{"backend_analyze_lock", "backend_analyzed_time",
                                            "backend_analyzed", "backend_err_detail", "backend_err",
                                            "frontend_err", "frontend_err_detail",
                                            "advanced_caching", "advanced_cache_params",
                                            "force_prod_mode", "force_no_check", "cache_time"}));
  EXPECT_EQ(keys[13], "ID");
  EXPECT_EQ(keys[16], "service_name");
  EXPECT_EQ(keys[17], "servicename");
  EXPECT_EQ(keys.back(), "JSBCWhite");
  for (const auto& k : keys) EXPECT_NE(k, "ssl_directives");
}

// The two fields stay out in different ways: the password keeps its key with an empty text, while
// ssl_directives has no key at all, as the first test checks.
TEST(SiteRecordJson, SecretsAndInternalTextsStayOut) {
  NginxSingleMainConf r;
  r.WebDavPassword = "s3cret";
  r.ssl_directives = "ssl_internal";
  std::string text = Marshal(r);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("ssl_internal"), std::string::npos);
  EXPECT_NE(text.find(R"("WebDavPassword":"")"), std::string::npos);

  // Reading a document never sets the password or the internal text.
  NginxSingleMainConf back;
  // The preset value shows that the reader skips the member entirely: both taking "x" and blanking
  // the field would replace "kept".
  back.WebDavPassword = "kept";
  ASSERT_TRUE(Unmarshal(R"({"WebDavPassword":"x","ssl_directives":"y"})", back));
  EXPECT_EQ(back.WebDavPassword, "kept");
  EXPECT_EQ(back.ssl_directives, "");
}

TEST(SiteRecordJson, DbHandleIsAnEmptyObjectOrNullAndNeverRead) {
  NginxSingleMainConf r;
  EXPECT_NE(Marshal(r).find(R"("Db":null)"), std::string::npos);
  // Any non-empty handle; the writer only looks at its presence. Aliasing, so
  // that nothing (enable_shared_from_this) writes through the fake address.
  r.Db = std::shared_ptr<dbpool::Handle>(std::make_shared<int>(0),
                                         reinterpret_cast<dbpool::Handle*>(0x1));
  std::string text = Marshal(r);
  EXPECT_NE(text.find(R"("Db":{})"), std::string::npos);
  // The text now holds an empty object for the handle. Reading it succeeds without a mismatch and
  // still leaves the pointer null.
  NginxSingleMainConf back;
  ASSERT_TRUE(Unmarshal(text, back));
  EXPECT_EQ(back.Db, nullptr);
}

TEST(SiteRecordJson, TextsEscapeMarkupCharacters) {
  NginxSingleMainConf r;
  r.Servicename = "a<b>&c\"\n";
  EXPECT_NE(Marshal(r).find(R"("service_name":"a\u003cb\u003e\u0026c\"\n")"), std::string::npos);
}

TEST(SiteRecordJson, ListsAndMapsTellNeverSetFromEmpty) {
  NginxSingleMainConf r;
  r.BackendsOf.emplace();
  r.Directories_backends_root = std::map<std::int64_t, std::string>{{9, "a"}, {10, "b"}};
  OJ j = OJ::parse(Marshal(r));
  EXPECT_TRUE(j["backends"].is_null());
  EXPECT_EQ(j["backendsOf"].dump(), "[]");
  // Integer keys in the byte order of their texts: "10" before "9".
  EXPECT_EQ(j["Directories_backends_root"].dump(), R"({"10":"b","9":"a"})");

  // The round trip must keep the two states apart: null leaves Backends unset, and [] gives
  // BackendsOf a value with no entries. The map compares equal although its keys were written in
  // text order.
  NginxSingleMainConf back;
  ASSERT_TRUE(Unmarshal(Marshal(r), back));
  EXPECT_FALSE(back.Backends.has_value());
  ASSERT_TRUE(back.BackendsOf.has_value());
  EXPECT_TRUE(back.BackendsOf->empty());
  EXPECT_EQ(back.Directories_backends_root, r.Directories_backends_root);
}

TEST(SiteRecordJson, NullColumnsTravelAsStringValidPairs) {
  NginxBackends b;
  b.ID = 4;
  b.Hostname = "10.0.0.1";
  b.Port = "80";
  b.Backup = {"1", true};
  List<NginxBackends> list{{b}};
  // The whole text is compared, so columns that were never set are covered too: they travel as an
  // empty String with Valid false, not as null.
  EXPECT_EQ(MarshalBackends(list),
            R"([{"ID":4,"hostname":"10.0.0.1","port":"80",)"
            R"("weight":{"String":"","Valid":false},"backup":{"String":"1","Valid":true},)"
            R"("down":{"String":"","Valid":false},"fail_timeout":{"String":"","Valid":false},)"
            R"("max_fails":{"String":"","Valid":false},"proxyproto":0,"ssl":0,"enabled":0,)"
            R"("function":""}])");
  EXPECT_EQ(MarshalBackends(std::nullopt), "null");
  EXPECT_EQ(MarshalBackends(List<NginxBackends>{std::vector<NginxBackends>{}}), "[]");
  List<NginxBackends> back;
  ASSERT_TRUE(UnmarshalBackends(MarshalBackends(list), back));
  EXPECT_EQ(back, list);
}

TEST(SiteRecordJson, RoundTripKeepsEveryCarriedField) {
  NginxSingleMainConf r;
  r.ID = 12;
  r.Servicename = "shop";
  r.ServiceName2 = "shop";
  r.ForceProdMode = true;
  // Neither value has an exact binary form, so they show that doubles are written with enough
  // digits to read back equal, yet as 0.3 and 1e-7 rather than in a longer form.
  r.ActiveHealthCheckALREWMAAlpha = 0.3;
  r.LatencyScore = 1e-7;
  r.AdvancedCacheParams = {"/c", "/c/site12", 1, 2, 3600};
  r.ListentPorts = std::vector<NginxPorts>{{443, "opts", 1, 0, 1, "eth0", 0, 1}};
  // The initialiser ends at Cachetime with 5; the members after it stay zero and have to survive
  // the trip as zeros.
  r.Directories = std::vector<NginxDirectories>{{1, "/a", 0, 1, "o", TextList{{"x"}}, "", 5}};
  r.Directories_backends = std::map<std::int64_t, std::vector<std::string>>{{3, {"h:1"}}};
  r.Directories_backends_options =
      std::map<std::int64_t, std::map<std::string, std::int64_t>>{{3, {{"ssl", 1}}}};
  r.TrapFilesList = std::map<std::string, std::int64_t>{{".env", 1}};
  r.TemplatesValidErrorCodes = std::vector<std::int64_t>{403, 404};
  r.ModSecWhiteGlobal = {"ua", "gw"};
  r.JSBCWhite = std::vector<JSBCWhite>{{"1.2.3.4", "office", 1, 12}};
  r.ExcludeCaches = std::vector<ExcludeCacheRules>{{"\\.php$", 1, 1}};

  std::string text = Marshal(r);
  EXPECT_NE(text.find(R"("ActiveHealthCheckALREWMAAlpha":0.3,)"), std::string::npos);
  EXPECT_NE(text.find(R"("LatencyScore":1e-7,)"), std::string::npos);
  EXPECT_NE(text.find(R"("InactiveTime":2,)"), std::string::npos);
  NginxSingleMainConf back;
  ASSERT_TRUE(Unmarshal(text, back)) << text;
  EXPECT_TRUE(back == r);
  // Writing the decoded record again must give the same bytes, which also covers ordering and
  // number format that the record comparison cannot see.
  EXPECT_EQ(Marshal(back), text);
}

TEST(SiteRecordJson, ReadingKeepsAbsentMembersAndIgnoresUnknownOnes) {
  NginxSingleMainConf r;
  r.ID = 7;
  r.Hosts = "a.example";
  ASSERT_TRUE(Unmarshal(R"({"service_name":"x","no_such_member":[1,2]})", r));
  EXPECT_EQ(r.ID, 7);
  EXPECT_EQ(r.Hosts, "a.example");
  EXPECT_EQ(r.Servicename, "x");
}

TEST(SiteRecordJson, BadInputIsAnErrorNotACrash) {
  NginxSingleMainConf r;
  // This document is cut off, so it fails in parsing and no member reader runs.
  EXPECT_FALSE(Unmarshal("{\"ID\":", r));
  // A wrong type is reported; the members around it are still read.
  auto res = Unmarshal(R"({"ID":"seven","type":3})", r);
  EXPECT_FALSE(res);
  EXPECT_EQ(r.Type, 3);
  EXPECT_EQ(r.ID, 0);
  // An integer past int64 is no int either (it used to wrap around).
  res = Unmarshal(R"({"ID":18446744073709551615,"type":4})", r);
  EXPECT_FALSE(res);
  EXPECT_EQ(r.Type, 4);
  EXPECT_EQ(r.ID, 0);
}

TEST(JSBCWhiteJson, EnabledAndServiceIdAcceptNumbersOrQuotedIntegers) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    std::int64_t enabled;
  };
  // The bounds are tried from both sides: -9.2233720368547758e18 is -2^63 and fits, -9.3e18 lies
  // below it, and 9223372036854775808 is 2^63, one past the largest int64. Null is an error here,
  // unlike for a plain integer member.
  const Case cases[] = {
      {"quoted", R"([{"item":"x","enabled":"1","service_id":7}])", true, 1},
      {"fraction dropped", R"([{"item":"x","enabled":1.9,"service_id":7}])", true, 1},
      {"negative quoted", R"([{"item":"x","enabled":"-2","service_id":7}])", true, -2},
      {"quoted fraction", R"([{"item":"x","enabled":"1.5","service_id":7}])", false, 0},
      {"boolean", R"([{"item":"x","enabled":true,"service_id":7}])", false, 0},
      {"null", R"([{"item":"x","enabled":null,"service_id":7}])", false, 0},
      {"number past int64", R"([{"item":"x","enabled":1e300,"service_id":7}])", false, 0},
      {"number below int64", R"([{"item":"x","enabled":-9.3e18,"service_id":7}])", false, 0},
      {"lowest int64 as number",
       R"([{"item":"x","enabled":-9.2233720368547758e18,"service_id":7}])", true,
       std::numeric_limits<std::int64_t>::min()},
      {"integer past int64", R"([{"item":"x","enabled":9223372036854775808,"service_id":7}])",
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh list for each case, so that a failed case cannot be judged by entries left over from
    // the one before.
    List<JSBCWhite> list;
    auto res = UnmarshalJSBCWhite(c.json, list);
    EXPECT_EQ(res.has_value(), c.ok);
    if (c.ok) {
      ASSERT_TRUE(list && list->size() == 1);
      EXPECT_EQ((*list)[0].Item, "x");
      EXPECT_EQ((*list)[0].Enabled, c.enabled);
      EXPECT_EQ((*list)[0].ServiceID, 7);
    } else {
      EXPECT_NE(res.error().text(), "");
    }
  }
}

TEST(JSBCWhiteJson, AnErrorStopsTheDocumentAndKeepsEarlierEntries) {
  List<JSBCWhite> list;
  // The array under "enabled" stops the read inside the second entry. That entry is dropped
  // although its item was already decoded, and the third is never visited.
  auto res = UnmarshalJSBCWhite(
      R"([{"item":"a","enabled":1},{"item":"b","enabled":[]},{"item":"c"}])", list);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "invalid type array");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Item, "a");
  // The kept entry had no service_id in the document, so it is written with the default 0.
  EXPECT_EQ(MarshalJSBCWhite(list),
            R"([{"item":"a","description":"","enabled":1,"service_id":0}])");
}

TEST(AdvancedCacheParamsJson, IndentedFormHasOneMemberPerLine) {
  AdvancedCacheParams p{"/home/nginx/caches", "/home/nginx/caches/site3", 1, 2, 3600};
  EXPECT_EQ(MarshalAdvancedCacheParams(p, 2),
            "{\n  \"Directory\": \"/home/nginx/caches\",\n"
            "  \"WorkDir\": \"/home/nginx/caches/site3\",\n  \"MaxSizeGigabytes\": 1,\n"
            "  \"InactiveTime\": 2,\n  \"TTLCache\": 3600\n}");
  AdvancedCacheParams back;
  ASSERT_TRUE(UnmarshalAdvancedCacheParams(MarshalAdvancedCacheParams(p, 2), back));
  EXPECT_EQ(back, p);
}

}  // namespace
}  // namespace NginxStructs
