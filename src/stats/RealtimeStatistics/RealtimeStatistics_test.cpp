/*
 * Checks how nginx's per-zone traffic counters become stored deltas. The plain tests feed literals
 * to the delta, zone-name, JSON and state-file functions. The TrafficStatusSerial fixture runs the
 * whole path, from a JSON file served by a real nginx through InfraStatistics or GlobalStats to
 * state files and rows in nginx_stats. Serve replaces the document between calls, so an
 * InfraStatistics call is one sample and the state files carry the baseline to the next. Checks on
 * rows need LinkPostgres to have succeeded, because it sets db_.
 */
#include "stats/RealtimeStatistics/RealtimeStatistics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/process.h"
#include "core/sockets/tempcache.h"
#include "stats/HostToID/HostToID.h"
#include "stats/NginxStatsMem/dumstats.h"
#include "storage/apostgres/apostgres.h"
#include "support/support.h"

namespace RealtimeStatistics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fields run saved, current, want, but ZoneDeltas takes the current counters first and the saved
// ones second.
struct DeltaCase {
  const char* name;
  Counters saved;
  Counters current;
  Counters want;
};

// A counter yields its growth only over a non-zero saved value: 70 after 50 gives 20, 3 after 500
// gives 0 rather than -497, and 40 after a saved 0 gives 0 as well.
TEST(TrafficDeltas, FollowTheSavedBaseline) {
  // The result carries all six keys even when the input names fewer. The maps are compared whole,
  // so a missing key fails a case just as a wrong number does.
  const Counters zero{{"RequestCounter", 0}, {"OutBytes", 0}, {"Hit", 0},
                      {"Miss", 0},           {"FiveXX", 0},   {"FourXX", 0}};
  const DeltaCase cases[] = {
      {"FirstSampleCountsNothing",
       {},
       {{"RequestCounter", 50}, {"OutBytes", 900}, {"FourXX", 2}},
       zero},
      {"RaisedCountersGiveTheirGrowth",
       {{"RequestCounter", 50},
        {"OutBytes", 900},
        {"Hit", 1},
        {"Miss", 1},
        {"FiveXX", 1},
        {"FourXX", 2}},
       {{"RequestCounter", 70},
        {"OutBytes", 1000},
        {"Hit", 4},
        {"Miss", 1},
        {"FiveXX", 1},
        {"FourXX", 5}},
       {{"RequestCounter", 20},
        {"OutBytes", 100},
        {"Hit", 3},
        {"Miss", 0},
        {"FiveXX", 0},
        {"FourXX", 3}}},
      {"CounterResetCountsNothing",
       {{"RequestCounter", 500}, {"OutBytes", 9000}},
       {{"RequestCounter", 3}, {"OutBytes", 10}},
       zero},
      {"SavedZeroTakesTheCurrentValueAsBaseline",
       {{"RequestCounter", 10}, {"Hit", 0}},
       {{"RequestCounter", 11}, {"Hit", 40}},
       {{"RequestCounter", 1},
        {"OutBytes", 0},
        {"Hit", 0},
        {"Miss", 0},
        {"FiveXX", 0},
        {"FourXX", 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZoneDeltas(c.current, c.saved), c.want) << c.name;
  }
}

// The name becomes part of a file path, so the empty name, the two directory names, slashes and
// control characters are refused. Leading dots alone are no reason to refuse: "..x" cannot leave
// the directory.
TEST(TrafficZoneNames, OnlyPlainNamesBecomeStateFiles) {
  const std::pair<const char*, bool> cases[] = {{"www.example.com", true},
                                                {"default", true},
                                                {"", false},
                                                {".", false},
                                                {"..", false},
                                                {"../x", false},
                                                {"a/b", false},
                                                {"a\nb", false},
                                                {"a\x7f", false},
                                                {"..x", true},
                                                {"xn--bcher", true}};
  for (const auto& [name, ok] : cases)
    EXPECT_EQ(ZoneNameUsable(name), ok) << testsupport::Shown(name);
  // The explicit length keeps the NUL inside the string. Built from the literal alone it would end
  // after "a" and test an ordinary name.
  EXPECT_FALSE(ZoneNameUsable(std::string("a\0b", 3)));
}

TEST(TrafficDocument, DecodesZonesAndEncodesAFailedFetchWithNullMaps) {
  auto s = DecodeStatus(
      R"({"hostName":"h","nowMsec":5,"connections":{"active":2},"serverZones":{"a":{"requestCounter":4,"outBytes":9,"responses":{"4xx":1,"hit":3}}},"upstreamZones":{"u":[{"server":"10.0.0.1:80","down":true}]}})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->serverZones.at("a").responses.hit, 3);
  EXPECT_EQ(s->upstreamZones.at("u").at(0).server, "10.0.0.1:80");
  // The JSON key 4xx comes out of ZoneCounters as FourXX, the key under which the deltas are kept.
  EXPECT_EQ(ZoneCounters(s->serverZones.at("a")).at("FourXX"), 1);
  // One member of the wrong type fails the whole decode instead of leaving that counter at 0.
  EXPECT_FALSE(DecodeStatus(R"({"serverZones":{"a":{"requestCounter":"x"}}})"));
  const json empty = json::parse(EncodeStatus(StatsStatus{}));
  EXPECT_TRUE(empty["serverZones"].is_null());
  EXPECT_TRUE(empty["upstreamZones"].is_null());
}

// Every member of every record, each with its own value, comes back out
// under its key and in the document's order: a member missing from a
// record's table or under another key shows here.
TEST(TrafficDocument, EveryMemberRoundTrips) {
  using ordered = nlohmann::ordered_json;
  // The lambdas below share this counter by reference, so no two numeric members get the same
  // value and a swapped pair cannot go unnoticed.
  std::int64_t next = 1;
  const auto numbers = [&](std::initializer_list<const char*> keys) {
    ordered o = ordered::object();
    for (const char* k : keys) o[k] = next++;
    return o;
  };
  const auto responses = [&] {
    return numbers({"1xx", "2xx", "3xx", "4xx", "5xx", "miss", "bypass", "expired", "stale",
                    "updating", "revalidated", "hit", "scarce"});
  };
  // In ordered_json, update appends new keys at the end, so the order of these calls is the key
  // order the encoder has to reproduce.
  const auto over = [&] {
    ordered o = numbers({"maxIntegerSize", "requestCounter", "inBytes", "outBytes"});
    o.update(responses());
    o.update(numbers({"requestMsecCounter", "responseMsecCounter"}));
    return o;
  };
  // The two arrays get two elements and one, so a swap shows in their length as well as their
  // values. A braced list is evaluated left to right, which keeps the numbering fixed.
  const auto series = [&](const char* a, const char* b) {
    ordered o = ordered::object();
    o[a] = ordered::array({next++, next++});
    o[b] = ordered::array({next++});
    return o;
  };
  // From here on the order of the statements is part of the expectation: moving an update or an
  // assignment changes the document the encoder is compared with.
  ordered server = numbers({"requestCounter", "inBytes", "outBytes"});
  server["responses"] = responses();
  server.update(numbers({"requestMsecCounter", "requestMsec"}));
  server["requestMsecs"] = series("times", "msecs");
  server["requestBuckets"] = series("msecs", "counters");
  server["overCounts"] = over();
  ordered upstream = {{"server", "10.0.0.1:80"}};
  upstream.update(numbers({"requestCounter", "inBytes", "outBytes"}));
  upstream["responses"] = responses();
  upstream.update(numbers({"requestMsecCounter", "requestMsec"}));
  upstream["requestMsecs"] = series("times", "msecs");
  upstream["requestBuckets"] = series("msecs", "counters");
  upstream.update(numbers({"responseMsecCounter", "responseMsec"}));
  upstream["responseMsecs"] = series("times", "msecs");
  upstream["responseBuckets"] = series("msecs", "counters");
  upstream.update(numbers({"weight", "maxFails", "failTimeout"}));
  upstream["backup"] = true;
  upstream["down"] = true;
  upstream["overCounts"] = over();
  ordered doc = {{"hostName", "h"}, {"moduleVersion", "m"}, {"nginxVersion", "n"}};
  doc.update(numbers({"loadMsec", "nowMsec"}));
  doc["connections"] =
      numbers({"active", "reading", "writing", "waiting", "accepted", "handled", "requests"});
  doc["sharedZones"] = {{"name", "z"}};
  doc["sharedZones"].update(numbers({"maxSize", "usedSize", "usedNode"}));
  doc["serverZones"] = ordered::object();
  doc["serverZones"]["a"] = server;
  doc["upstreamZones"] = {{"u", ordered::array({upstream})}};

  auto s = DecodeStatus(doc.dump());
  ASSERT_TRUE(s) << s.error().text();
  // ordered_json keeps members in a sequence, so this equality compares their order too. The
  // signed numbers built above match the unsigned ones the parser makes, as nlohmann compares
  // integers by value.
  EXPECT_EQ(ordered::parse(EncodeStatus(*s)), doc);
  // A list where the responses object belongs is an error, not an empty set of counters.
  EXPECT_FALSE(DecodeStatus(R"({"serverZones":{"a":{"responses":[1]}}})"));
}

TEST(TrafficStateFile, RoundTripsInCbor) {
  testsupport::TempRoot t;
  const std::string p = t("/z.stats.gob");
  // The -1 shows that the sign survives the file.
  ASSERT_TRUE(infraStatisticsExportToFile(p, {{"RequestCounter", 7}, {"Hit", -1}}));
  EXPECT_EQ(infraStatisticsImport(p), (Counters{{"RequestCounter", 7}, {"Hit", -1}}));
  testsupport::WriteFile(p, "not cbor at all");
  // Damaged and missing files both read as an empty map. ZoneDeltas treats that as a first sample,
  // so a lost state file costs one interval and never produces a false jump.
  EXPECT_TRUE(infraStatisticsImport(p).empty());
  EXPECT_TRUE(infraStatisticsImport(t("/missing")).empty());
}

// A zone as nginx's document shows it.
json Zone(std::int64_t requests, std::int64_t bytes, std::int64_t hit, std::int64_t fivexx) {
  // 2xx repeats the request count, while miss and 4xx stay 0, so the Miss and FourXX deltas of
  // these zones are 0 in the rows checked below.
  return {
      {"requestCounter", requests},
      {"inBytes", 1},
      {"outBytes", bytes},
      {"responses", {{"2xx", requests}, {"hit", hit}, {"miss", 0}, {"5xx", fivexx}, {"4xx", 0}}}};
}

// Real nginx serves a fixture document on the status server's port (this
// test's own network); PostgreSQL is the suite's.
class TrafficStatusSerial : public ::testing::Test {
 protected:
  // Prepares settings, directories and configuration but does not start nginx, so a test can also
  // look at the state without a status server.
  void SetUp() override {
    sockets::SetTemp("SET:PgBouncerEnabled", "!nil");
    sockets::SetTemp("SET:DisablePostGres", "!nil");
    nginxtest::NginxRoot::MakeDirs(t("/run"));
    nginxtest::NginxRoot::MakeDirs(t("/home/zelmar/configs/nginx"));
    // The 7 comes back as serviceid in the stored rows and under "rules" in the site record.
    // unknown.test has no entry here.
    testsupport::WriteFile(t(HostToID::kWebHostToIDFile), R"({"www.a.test":7,"_":0})");
    doc_ = t("/vts.json");
    // The location is an alias to a plain file, which nginx reads per request. Serve can therefore
    // change the answer between two calls without a reload.
    t.WriteConf("/etc/nginx/nginx.conf",
                "  server { listen 127.0.0.1:1842;\n"
                "    location = /internal-zelmar-status { allow 127.0.0.1; deny all;\n"
                "      default_type application/json; alias " +
                    doc_ + "; } }\n");
  }
  void TearDown() override {
    const int pid = futils::GetPIDFromFile(t("/run/nginx.pid"));
    // Only a positive pid may reach kill: 0 would signal the test's own process group and -1 each
    // process it may signal. Tests that never started nginx have no pid file.
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  bool StartNginx() {
    testsupport::Capture("nginx -c " + t("/etc/nginx/nginx.conf") + " -g 'pid " +
                         t("/run/nginx.pid") + ";' 2>&1");
    // The pid file is both the sign that nginx is up and what TearDown needs to stop it, so the
    // start counts only once a pid can be read.
    return testsupport::WaitUntil([&] { return futils::GetPIDFromFile(t("/run/nginx.pid")) > 0; });
  }
  // Links the suite's run and database directories into this test's root, then connects. The links
  // must come before SQLConnect. A false result leaves db_ unset, so callers have to stop there,
  // as the ASSERT_TRUE in the test does.
  bool LinkPostgres() {
    if (!testsupport::RequirePostgres()) return false;
    fs::create_directory_symlink(testsupport::SuiteRoot() + "/run/ZelmarStats",
                                 t("/run/ZelmarStats"));
    nginxtest::NginxRoot::MakeDirs(t("/home"));
    fs::create_directory_symlink(testsupport::SuiteRoot() + "/home/ZelmarStatsDB",
                                 t("/home/ZelmarStatsDB"));
    auto db = apostgres::SQLConnect();
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return false;
    db_ = *db;
    return true;
  }
  void Serve(const json& zones) {
    testsupport::WriteFile(doc_, json{{"hostName", "test"}, {"serverZones", zones}}.dump());
  }
  // Gives -1 when the query fails, so a missing table cannot pass for a table with 0 rows. The
  // condition is pasted into the SQL; "true" counts the whole table.
  std::int64_t Rows(const std::string& where) {
    auto r = db_->Query("SELECT count(*) FROM nginx_stats WHERE " + where);
    return r && !r->empty() ? r->Int64(0, 0) : -1;
  }

  nginxtest::NginxRoot t;
  std::string doc_;
  pgpool::HandlePtr db_;
};

TEST_F(TrafficStatusSerial, FirstPassKeepsStateAndSecondPassStoresTheDeltas) {
  ASSERT_TRUE(LinkPostgres());
  // The database belongs to the suite and outlives a test, so old rows have to go. InfraStatistics
  // must then create the table itself: Rows would give -1 without it.
  ASSERT_TRUE(db_->Exec("DROP TABLE IF EXISTS nginx_stats"));
  ASSERT_TRUE(StartNginx());
  // Besides a normal site, the sample holds the zones with special handling: "_" is saved under
  // the name default, while "*", the path-like name and the zone without requests leave no state
  // file.
  Serve({{"www.a.test", Zone(100, 5000, 3, 1)},
         {"_", Zone(10, 100, 0, 0)},
         {"*", Zone(110, 5100, 3, 1)},
         {"../x", Zone(5, 5, 0, 0)},
         {"idle.test", Zone(0, 0, 0, 0)}});
  InfraStatistics();
  const std::string dir = t("/etc/zelmar-core");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/www.a.test.stats.gob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir + "/default.stats.gob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(dir + "/*.stats.gob"));
  EXPECT_FALSE(fs::exists(dir + "/idle.test.stats.gob"));
  // This is where "../x" would land if it were joined to the state directory unchecked. The find
  // that follows covers the rest of the test's root.
  EXPECT_FALSE(fs::exists(t("/etc/x.stats.gob")));
  EXPECT_EQ(testsupport::Capture("find " + t("/") + " -name 'x.stats.gob'"), "");
  // The first pass has no baseline yet, so it writes state files but no rows.
  EXPECT_EQ(Rows("true"), 0);

  Serve({{"www.a.test", Zone(130, 5600, 5, 1)},
         {"_", Zone(10, 100, 0, 0)},
         {"*", Zone(140, 5700, 5, 1)},
         {"unknown.test", Zone(4, 4, 0, 0)}});
  InfraStatistics();
  auto r = db_->Query(
      "SELECT serviceid,requestcounter,outbytes,hit,miss,fivexx,fourxx,requestmsecs FROM "
      "nginx_stats");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u) << "the first sample of unknown.test and the quiet _ store nothing";
  // Values arrive as text, and requestmsecs is NULL, which reads as nullopt.
  EXPECT_EQ(r->rows[0],
            (std::vector<pgpool::Value>{"7", "30", "600", "2", "0", "0", "0", std::nullopt}));

  // A restarted nginx counts from lower values: nothing that run.
  Serve({{"www.a.test", Zone(2, 20, 0, 0)}});
  InfraStatistics();
  EXPECT_EQ(Rows("true"), 1);
  // The drop from 130 to 2 stored no row but did move the baseline to 2 and 20. This sample
  // therefore gives 5 - 2 = 3 requests and 50 - 20 = 30 bytes.
  Serve({{"www.a.test", Zone(5, 50, 0, 0)}});
  InfraStatistics();
  EXPECT_EQ(Rows("serviceid=7 AND requestcounter=3 AND outbytes=30"), 1);
}

TEST_F(TrafficStatusSerial, DisabledDatabaseDoesNothing) {
  // Overrides the value from SetUp and must precede InfraStatistics. With the database off, not
  // even the state file is written.
  sockets::SetTemp("SET:DisablePostGres", std::string("1"));
  ASSERT_TRUE(StartNginx());
  Serve({{"www.a.test", Zone(100, 5000, 3, 1)}});
  InfraStatistics();
  EXPECT_FALSE(fs::exists(t("/etc/zelmar-core/www.a.test.stats.gob")));
}

TEST_F(TrafficStatusSerial, NoStatusServerGivesTheEmptyRecord) {
  // nginx is not running yet, so the fetch fails. The caller gets a record with empty set instead
  // of an error, and it encodes like a default one.
  const StatsStatus s = GlobalStats();
  EXPECT_TRUE(s.empty);
  EXPECT_TRUE(json::parse(EncodeStatus(s))["serverZones"].is_null());
  ASSERT_TRUE(StartNginx());
  Serve({{"www.a.test", Zone(1, 2, 0, 0)}});
  const StatsStatus live = GlobalStats();
  EXPECT_FALSE(live.empty);
  EXPECT_EQ(live.serverZones.at("www.a.test").outBytes, 2);
}

// The "/reverse-proxy/stats" record: the same document without upstream
// zones, the host map under "rules", and the wrap counters in its own order.
TEST_F(TrafficStatusSerial, SiteStatsRecordCarriesTheHostMap) {
  // Without an answer from nginx the rules are null too, although SetUp has already written the
  // host map.
  const json empty = json::parse(NginxStatsMem::EncodeStatsRoot(NginxStatsMem::DumStats()));
  EXPECT_TRUE(empty["serverZones"].is_null());
  EXPECT_TRUE(empty["rules"].is_null());
  EXPECT_FALSE(empty.contains("upstreamZones"));

  ASSERT_TRUE(StartNginx());
  json zone = Zone(4, 8, 1, 0);
  // The largest unsigned 64-bit value does not fit a signed integer, so it shows that
  // maxIntegerSize is kept unsigned all the way through.
  zone["overCounts"] = {{"maxIntegerSize", 18446744073709551615ull}, {"responseMsecCounter", 2}};
  // Written directly because Serve has no place for upstreamZones. The document must contain them
  // to show that the site record drops them.
  testsupport::WriteFile(doc_, json{{"hostName", "test"},
                                    {"serverZones", {{"www.a.test", zone}}},
                                    {"upstreamZones", {{"u", json::array()}}}}
                                   .dump());
  const std::string text = NginxStatsMem::EncodeStatsRoot(NginxStatsMem::DumStats());
  // The ordered type keeps the keys as they stand in the text; plain json would sort them and the
  // order check would mean nothing.
  const nlohmann::ordered_json got = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostName", "moduleVersion", "nginxVersion", "loadMsec",
                                            "nowMsec", "connections", "sharedZones", "serverZones",
                                            "rules"}));
  EXPECT_EQ(got["rules"], (nlohmann::ordered_json{{"_", 0}, {"www.a.test", 7}}));
  const auto& over = got["serverZones"]["www.a.test"]["overCounts"];
  // EncodeStatus starts the same object with maxIntegerSize; here the response classes come first.
  EXPECT_EQ(over.begin().key(), "1xx");
  EXPECT_EQ(over["maxIntegerSize"].get<std::uint64_t>(), 18446744073709551615ull);
  // The served zone had a 2 for this member, so its absence comes from the record's own member
  // list and not from the input.
  EXPECT_FALSE(over.contains("responseMsecCounter"));
  EXPECT_EQ(got["serverZones"]["www.a.test"]["outBytes"], 8);
}

}  // namespace
}  // namespace RealtimeStatistics
