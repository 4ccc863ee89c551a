/*
 * Checks how a site's latency is measured, from the address list to the stored result. The plain
 * tests feed text to the helpers: durations, the request settings of one entry, and the list
 * FormatURis builds from the URI file and the backend snapshot. The LatencyMeasure tests run
 * CheckLatency as a whole against a real nginx and PostgreSQL, then read back the access log, the
 * tables, the RRD file and the pictures. LatencyHostName fixes the host name for the tests that
 * build addresses.
 */
#include "stats/nginxWatchdog/latency.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/tempcache.h"
#include "sites/Configs/Configs.h"
#include "sites/NginxLocalConf/NginxLocalConf.h"
#include "stats/arrd/arrd.h"
#include "storage/apostgres/apostgres.h"
#include "support/support.h"

namespace nginxWatchdog {
namespace {

namespace fs = std::filesystem;
using testsupport::Capture;
using testsupport::ReadFile;
using testsupport::WriteFile;

NginxStructs::NginxBackends Backend(const std::string& host, const std::string& port, int ssl) {
  NginxStructs::NginxBackends b;
  b.Hostname = host;
  b.Port = port;
  b.SSL = ssl;
  b.Enabled = 1;
  return b;
}

// The site's backend snapshot, which the random backend choice reads.
void WriteBackends(std::int64_t id, const std::vector<NginxStructs::NginxBackends>& list) {
  WriteFile(futils::Root(Configs::BackendsSnapshotPath(id)),
            NginxStructs::MarshalBackends(NginxStructs::List<NginxStructs::NginxBackends>(list)));
}

void WriteUris(std::int64_t id, const std::string& text) {
  WriteFile(futils::Root(kSlaUrisDir) + "/" + std::to_string(id), text);
}

class LatencyHostName : public ::testing::Test {
 protected:
  // Set in the constructor rather than in SetUp, so LatencyMeasure can define its own SetUp and
  // still get the fixed name without calling a base method.
  LatencyHostName() {
    LatencyHost.Set([](const Site&) { return std::string("www.lat.example"); });
  }
  ~LatencyHostName() override { LatencyHost.Reset(); }
};

TEST(Latency, MillisecondsToText) {
  // The unit is chosen before rounding: 59999 ms is still below 60000, so it is shown as 59.999
  // seconds rounded to 60.00, not as a minute. Seconds carry two decimals and minutes four.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0 milliseconds"},     {999, "999 milliseconds"}, {1000, "1.00 seconds"},
      {1500, "1.50 seconds"},    {59999, "60.00 seconds"},  {60000, "1.0000 minutes"},
      {90000, "1.5000 minutes"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(MillisecondsToText(ms), text) << ms;
}

TEST(Latency, RequestOfAnEntry) {
  Site site;
  site.Backends = std::vector<NginxStructs::NginxBackends>{Backend(" Web.Lan ", "8443", 1),
                                                           Backend("plain.lan", "8080", 0)};
  struct Case {
    std::string entry, target, host;
  };
  // The scheme comes from the part after the bar, not from the URL before it: port 443 gives
  // https, no port gives http. A name found among the site's backends, compared trimmed and
  // without regard to case, takes that backend's SSL flag whatever the port, so web.lan:8080
  // becomes https and plain.lan:8443 stays http.
  const Case cases[] = {
      {"http://www.a.com/x?y=1|10.0.0.1:443", "https://10.0.0.1:443/x?y=1", "www.a.com"},
      {"https://www.a.com/|10.0.0.1", "http://10.0.0.1/", "www.a.com"},
      {"http://www.a.com/p|web.lan:8080", "https://web.lan:8080/p", "www.a.com"},
      {"http://www.a.com/p|plain.lan:8443", "http://plain.lan:8443/p", "www.a.com"},
      {"http://www.a.com/|", "http:///", "www.a.com"},  // a site without backends
  };
  for (const Case& c : cases) {
    const httpclient::ProxySettings s = formatBackendUrls(c.entry, site);
    EXPECT_EQ(s.TargetURL, c.target) << c.entry;
    EXPECT_EQ(s.HostHeader, c.host) << c.entry;
    EXPECT_EQ(s.TimeOut, 20);
    EXPECT_TRUE(s.NoRedirect);
  }
  EXPECT_EQ(findProto("WEB.lan", site), "https");
  EXPECT_EQ(findProto("plain.lan", site), "http");
  EXPECT_EQ(findProto("web.lan", Site{}), "http");
}

TEST_F(LatencyHostName, UrisAndTheirTestList) {
  testsupport::TempRoot root;
  Site site;
  site.ID = 31;
  // No file: the root page alone.
  EXPECT_EQ(GetGrabUris(31), std::vector<std::string>{"/"});
  WriteUris(31, "  # only a comment\n\n");
  EXPECT_EQ(GetGrabUris(31), std::vector<std::string>{"/"});
  // A single backend leaves the random choice one result, which makes the full list below
  // predictable.
  WriteBackends(31, {Backend("10.0.0.9", "443", 1)});
  WriteUris(31,
            " /\n#skip\n/|https://10.0.0.5\n/|10.0.0.6:8080|ignored\n"
            "http://www.a.com/x?y=1|10.0.0.1:8080\n/page\nhttp://www.b.com/\n");
  EXPECT_EQ(GetGrabUris(31).size(), 6u);
  EXPECT_EQ(FormatURis(site), (std::vector<std::string>{
                                  "https://www.lat.example/|10.0.0.9:443",
                                  "https://www.lat.example/|10.0.0.5:443",
                                  "http://www.lat.example/|10.0.0.6:8080",
                                  "http://www.a.com/x?y=1|10.0.0.1:8080",
                                  "http://www.b.com/|10.0.0.9:443",
                              }));
  // Backends on their own ports keep them; the choice is among all.
  WriteBackends(31, {Backend("10.0.0.7", "8080", 0), Backend("10.0.0.8", "80", 0)});
  // Port 80 of a plain backend is left out of the text, so the second one comes back bare. Each
  // draw may give either backend; the loop does not require that both turn up.
  for (int i = 0; i < 20; ++i) {
    const std::string b = getBackend(31);
    EXPECT_TRUE(b == "http://10.0.0.7:8080" || b == "http://10.0.0.8") << b;
  }
  WriteBackends(31, {});
  EXPECT_EQ(getBackend(31), "");
}

// Against real nginx as the backend on 127.0.0.2 and the suite's PostgreSQL.
class LatencyMeasure : public LatencyHostName {
 protected:
  // The order matters: the links to the suite's server and the cached settings must be in place
  // before PatchTables and SQLConnect use the database.
  void SetUp() override {
    ASSERT_TRUE(testsupport::RequirePostgres());
    ASSERT_TRUE(rplog::Setup(false));
    fs::create_directories(t_("/run"));
    fs::create_directories(t_("/home"));
    for (const char* dir : {"/run/ZelmarStats", "/home/ZelmarStatsDB"}) {
      fs::create_directory_symlink(testsupport::SuiteRoot() + dir, t_(dir));
    }
    sockets::SetTemp("SET:PgBouncerEnabled", std::string("!nil"));
    sockets::SetTemp("SET:DisablePostGres", std::string("!nil"));
    PatchTables();
    auto db = apostgres::SQLConnect();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    site_.ID = id_;
    site_.Servicename = "lat site";
    site_.SlaLatencyOK = 1;
    // The backend is given twice: the site's own list settles the scheme of the request, and the
    // snapshot is what getBackend draws from.
    site_.Backends = std::vector<NginxStructs::NginxBackends>{Backend("127.0.0.2", "8081", 0)};
    WriteBackends(id_, *site_.Backends);
  }
  // TearDown also runs after a SetUp that stopped halfway, hence the test of db_. The rows are
  // deleted because the database is shared with other tests.
  void TearDown() override {
    if (NginxService::GetPID() > 0) NginxService::Stop();
    if (db_) {
      (void)db_->Exec("DELETE FROM nginx_sla WHERE serviceid=$1", id_);
      (void)db_->Exec("DELETE FROM nginx_latency WHERE serviceid=$1", id_);
    }
  }
  void StartBackend() {
    // The log line holds just the host and the URI, so a test can compare it exactly. /moved
    // answers 302, which counts as a failure because requests do not follow redirects.
    t_.WriteConf("/etc/nginx/nginx.conf",
                 "  log_format h '$host $request_uri';\n"
                 "  server { listen 127.0.0.2:8081; access_log " +
                     t_("/var/log/nginx/backend.log") +
                     " h; location / { return 200 \"ok\"; } location /moved { return 302 /; } }\n");
    ASSERT_TRUE(NginxService::Start());
  }
  std::vector<std::string> Stamps() {
    auto r = db_->Query(
        "SELECT testype||':'||result||':'||content FROM nginx_sla WHERE serviceid=$1 ORDER BY id",
        id_);
    std::vector<std::string> out;
    for (std::size_t i = 0; r && i < r->size(); ++i) out.push_back(r->Text(i, 0));
    return out;
  }
  // -1 marks a failed query, so 0 does mean that no row was written.
  std::int64_t LatencyRows() {
    auto r = db_->Query("SELECT count(*) FROM nginx_latency WHERE serviceid=$1", id_);
    return r && !r->empty() ? r->Int64(0, 0) : -1;
  }

  nginxtest::NginxRoot t_;
  apostgres::HandlePtr db_;
  // Between 700000 and 799999, by process: pid 123456 gives 723456. This stays clear of the range
  // from 900000 that the stamp tests use.
  const std::int64_t id_ = 700000 + ::getpid() % 100000;
  Site site_;
  const arrd::LoadProbe idle_{[] { return futils::Result<double>(0.0); }};
};

TEST_F(LatencyMeasure, RootPageMeasuredRecordedAndDrawn) {
  StartBackend();
  WriteUris(id_, "/\n");
  CheckLatency(site_, idle_);

  EXPECT_EQ(ReadFile(t_("/var/log/nginx/backend.log")), "www.lat.example /\n");
  const std::string info = Capture("rrdtool info '" + LatencyRRDPath(id_) + "'");
  EXPECT_NE(info.find("step = 300\n"), std::string::npos) << info;
  EXPECT_NE(info.find("ds[latency].type = \"GAUGE\"\n"), std::string::npos) << info;
  EXPECT_NE(info.find("rra[3].rows = 1460\n"), std::string::npos) << info;
  EXPECT_EQ(LatencyRows(), 1);
  const auto stamps = Stamps();
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(stamps[0], "5:2:Latency: \\d+ milliseconds no error")) << stamps[0];
  const std::string cache =
      ReadFile(futils::Root(NginxLocalConf::kConfigDir) + "/" + std::to_string(id_) + ".json");
  EXPECT_NE(cache.find("\"LatencyScore\""), std::string::npos) << cache;
  EXPECT_EQ(GetGrabUris(id_), std::vector<std::string>{"/"});
  const std::string pictures =
      futils::Root(arrd::kPictureDir) + "/nginxbackendslatency" + std::to_string(id_) + "-hourly";
  EXPECT_TRUE(fs::exists(pictures + ".flat.png"));
  EXPECT_TRUE(fs::exists(pictures + ".png"));

  // The measurement is off for the site: nothing more.
  site_.SlaLatencyOK = 0;
  CheckLatency(site_, idle_);
  EXPECT_EQ(LatencyRows(), 1);
}

TEST_F(LatencyMeasure, FifteenFailuresStillRecordSixteenDoNot) {
  StartBackend();
  struct Case {
    int failures;
    std::string stamp;  // pattern
    std::int64_t rows;
  };
  // The limit lies between the two: with 15 errors the latency is still stored as a success, with
  // 16 the run is stamped as a failure and writes no latency row.
  const Case cases[] = {
      {15, "5:2:Latency: \\d+ milliseconds 15 error\\(s\\) /moved .*", 1},
      {16, "5:1:Latency: Too many errors: /moved .*", 0},
  };
  for (const Case& c : cases) {
    (void)db_->Exec("DELETE FROM nginx_sla WHERE serviceid=$1", id_);
    (void)db_->Exec("DELETE FROM nginx_latency WHERE serviceid=$1", id_);
    std::string uris = "/\n";
    // Repeated lines are not merged, so each one adds one error. The root page in front is the one
    // request that succeeds.
    for (int i = 0; i < c.failures; ++i) uris += "http://www.lat.example/moved\n";
    WriteUris(id_, uris);
    CheckLatency(site_, idle_);
    const auto stamps = Stamps();
    ASSERT_EQ(stamps.size(), 1u) << c.failures;
    EXPECT_TRUE(RE2::FullMatch(stamps[0], c.stamp)) << stamps[0];
    EXPECT_EQ(LatencyRows(), c.rows) << c.failures;
  }
}

TEST_F(LatencyMeasure, RestoreRebuildsTheFileFromTheRows) {
  // No rows: the header only, no file.
  LatencyRestore(id_);
  EXPECT_FALSE(fs::exists(LatencyRRDPath(id_)));
  for (const char* row : {"2026-12-15 09:00:00", "2026-12-15 09:05:00", "2026-12-15 09:10:00"}) {
    ASSERT_TRUE(db_->Exec("INSERT INTO nginx_latency (zdate,serviceid,latency) VALUES ($1,$2,42)",
                          std::string(row), id_));
  }
  LatencyRestore(id_);
  const std::string info = Capture("rrdtool info '" + LatencyRRDPath(id_) + "'");
  std::string last;
  ASSERT_TRUE(RE2::PartialMatch(info, "last_update = (\\d+)", &last)) << info;
  // The file must carry the time of the rows, not of the restore: its last update is the third
  // row's.
  EXPECT_EQ(std::stoll(last), futils::DateStrToTimeStamp("2026-12-15 09:10:00"));
  EXPECT_NE(info.find("ds[latency].last_ds = \"42\""), std::string::npos) << info;
}

}  // namespace
}  // namespace nginxWatchdog
