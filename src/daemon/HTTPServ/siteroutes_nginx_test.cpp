// The site rebuild routes against the real nginx: the daemon's REST server
// on the test root's unix socket, asked with curl, building sites of a
// small type-2 writer into the staging and live trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/classcerts/certinfo.h"
#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/gentext.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/routes.h"
#include "daemon/HTTPServ/routes_test.h"
#include "daemon/HTTPServ/server.h"
#include "daemon/HTTPServ/siteroutes.h"
#include "features/ConfiguratorReputation/ConfiguratorReputation.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/DumpInfos/DumpInfos.h"
#include "sites/NginxLocalConf/NginxLocalConf.h"
#include "sites/Params/Params.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/nginxsites/hooks.h"
#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/certificates.h"
#include "stats/HostToID/HostToID.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"
#include "tls/classcerts/certfacts.h"

namespace HTTPServ {
namespace {

namespace fs = std::filesystem;
using NginxStructs::NginxSingleMainConf;
using nlohmann::json;

// What the sites answer, and a text that only their live files carry (the
// staging test passes, the live test fails on it).
std::string g_answer = "ok";
std::string g_live_only;
// The sites carry the reputation section, as the reverse-proxy writer's do.
bool g_reputation = false;

// A plain server block; the site named "broken" carries a directive nginx
// refuses.
SitesBuilder::BuildResult TestWriter(bool staging, NginxSingleMainConf site) {
  // The writer must take g_answer when it runs: a test that changes the text sees it served once
  // the site has been rebuilt and nginx has reloaded.
  const auto files = nginxsites::BeginSiteWrite(staging, site);
  const std::string body = site.Servicename == "broken"
                               ? "\tbogus_directive on;"
                               : "\tlocation / {\n\t\treturn 200 \"" + g_answer + "\";\n\t}";
  // The staging and live texts differ in the g_live_only entry alone, so a bad directive put there
  // passes the staging test and fails the live one. For ID 3 the server_name is s3.example.test,
  // the same host that Site() stores in the hosts column. All sites share port 8080 and are told
  // apart by that name.
  const std::string text =
      nginxsites::JoinEntries({"server {", "\tlisten 127.0.0.1:8080;",
                               "\tserver_name s" + std::to_string(site.ID) + ".example.test;", body,
                               staging ? "" : g_live_only, "}", ""});
  std::vector<nginxsites::NamedText> side_files;
  if (g_reputation) side_files = ConfiguratorReputation::Build(site).side_files;
  return nginxsites::WriteSiteTexts(site, files, {text, std::move(side_files)});
}

using routestest::Reply;

// The worker processes of an nginx master that serve (those shutting down
// after a reload left out), by pid.
std::set<std::string> Workers(int master) {
  // The kernel lists a thread's children under /proc/PID/task/TID/children. A process's main
  // thread has a TID equal to its PID, hence the same number twice, as in
  // /proc/812/task/812/children.
  const std::string self = std::to_string(master);
  std::istringstream children(
      testsupport::ReadFile("/proc/" + self + "/task/" + self + "/children"));
  std::set<std::string> out;
  for (std::string pid; children >> pid;) {
    const std::string title = testsupport::ReadFile("/proc/" + pid + "/cmdline");
    // nginx rewrites its process title, so cmdline carries the role. A leaving worker reads
    // "nginx: worker process is shutting down", which also matches the prefix and needs the second
    // test. Cache manager processes fail the prefix.
    if (title.starts_with("nginx: worker process") &&
        title.find("shutting down") == std::string::npos) {
      out.insert(pid);
    }
  }
  return out;
}

// Runs the REST server inside the test process on a fresh root. A test adds sites with Site(),
// sends requests with Get(), waits with Idle() for the jobs behind the reply, and then looks at
// the files, the nginx pid and sla_checks_. The pid doubles as a reload detector, since nginx is
// not running when a test starts.
class SiteRoutesTest : public ::testing::Test {
 protected:
  // Declared before t, so at destruction it would outlive the test root that holds its socket.
  // TearDown therefore resets it explicitly.
  std::unique_ptr<RestServer> server_;
  void SetUp() override {
    // A fatal assertion inside a helper returns from that helper alone. This wrapper stops SetUp
    // as well, so no server is started on a half-made tree.
    ASSERT_NO_FATAL_FAILURE(
        routestest::PrepareLiveTree(t, &TestWriter, &testsupport::ListenOn<8080>));

    auto router = std::make_shared<Router>();
    // The callback holds the fixture's address, so background jobs have to finish before the
    // fixture goes away; TearDown waits for them.
    RegisterRoutes(*router, [this] { ++sla_checks_; });
    server_ = std::make_unique<RestServer>(router);
  }
  void TearDown() override {
    // The globals the writer reads outlive a fixture, so they go back to their defaults here, even
    // when a test left early through a failed ASSERT.
    g_answer = "ok";
    g_live_only.clear();
    g_reputation = false;
    nginxtools::SetTestLimitBaseForTest(t("/etc/nginx/nginx.conf"), std::chrono::milliseconds(0));
    // Jobs still running may call the writer, the hooks or the SLA callback, so the wait comes
    // before any of these is taken away. EXPECT rather than ASSERT lets the rest of the cleanup
    // run after a timeout.
    EXPECT_TRUE(WaitBackgroundIdle(std::chrono::seconds(120)));
    server_.reset();
    // Several tests expect nginx not to have been started at all, so Stop is called just when
    // there is a pid.
    if (NginxService::GetPID() > 0) {
      EXPECT_TRUE(NginxService::Stop());
    }
    classcerts::ExtractInfosFromCertHook.Reset();
    SitesBuilder::ClearWriters();
    sitehooks::IfFrontEndSSL.Reset();
    // Clears the lock for a test that ended between setting it and clearing it.
    sockets::SET_INFO_INT("DisableBuildNginxConfig", 0);
    dbpool::CloseAll();
  }

  // Adds an enabled type 2 site straight to nginx.db. Site(6, "tls", "my cert") gets the host
  // s6.example.test and an ssl_certificate row of "my cert"; without a certificate the row is
  // still written, with an empty value. A failed ASSERT here ends this helper, not the calling
  // test.
  static void Site(int id, const std::string& name, const std::string& certificate = "") {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES (?,?,2,1,?)", id,
        name, "s" + std::to_string(id) + ".example.test"));
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (?,'ssl_certificate',?)", id,
        certificate));
  }

  // curl's -i keeps the status line and headers in the output, from which ParseReply takes the
  // status and content type. The path is shell-quoted, but args goes in as it is so that it can
  // hold several options; a caller has to quote values with spaces itself.
  Reply Get(const std::string& path, const std::string& args = "") {
    const std::string out =
        testsupport::Capture("curl -s -i --max-time 120 --unix-socket " +
                             futils::ShellQuote(t("/run/reverse-proxy.sock")) + " " + args + " " +
                             futils::ShellQuote("http://localhost" + path));
    return routestest::ParseReply(out);
  }

  // Replies can arrive before the reload or build they started has ended. Checks on the pid, the
  // SLA count or files made in the background hold only after this returns true; false means 120
  // seconds passed.
  bool Idle() { return WaitBackgroundIdle(std::chrono::seconds(120)); }
  std::string Live(int id) const {
    return t("/etc/nginx/reverse.d/0-" + std::to_string(id) + ".conf");
  }

  nginxtest::NginxRoot t;
  // Atomic because the background job increments it while the test thread reads it.
  std::atomic<int> sla_checks_{0};
};

TEST_F(SiteRoutesTest, SingleBuildWritesTheLiveSiteOrReportsTheFailure) {
  Site(1, "good");
  Site(2, "broken");
  // The text stands for an earlier good build. Finding it unchanged later shows that the failed
  // build did not leave its own file in the live tree.
  testsupport::WriteFile(Live(2), "# kept\n");

  // A refused caller builds nothing.
  EXPECT_EQ(Get("/reverse-proxy/single/1", "-H 'X-ViaConsole: 8.8.8.8'").status, 403);
  EXPECT_FALSE(fs::exists(Live(1)));

  Reply r = Get("/reverse-proxy/single/2");
  json j = r.Json();
  // A failed build is still HTTP 200; the outcome is in the JSON "Status", so a caller that looks
  // at the HTTP code alone would miss it.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(j["Status"], false) << r.body;
  EXPECT_EQ(j["Info"], "Building site id 2,broken failed");
  EXPECT_NE(j["Error"].get<std::string>().find("bogus_directive"), std::string::npos) << r.body;
  EXPECT_EQ(j["binary"], "/usr/sbin/nginx");
  EXPECT_EQ(testsupport::ReadFile(Live(2)), "# kept\n");
  ASSERT_TRUE(Idle());
  // Nothing has started nginx in this root yet, and a reload would start it, so a pid of 0 proves
  // that none ran.
  EXPECT_EQ(NginxService::GetPID(), 0) << "a failed build reloads nothing";

  // An id that is not a number is read as 0. No site has that id, so the name after the comma is
  // empty.
  r = Get("/reverse-proxy/single/x");
  EXPECT_EQ(r.Json()["Info"], "Building site id 0, failed") << r.body;

  r = Get("/reverse-proxy/single/1");
  j = r.Json();
  EXPECT_EQ(j["Status"], true) << r.body;
  EXPECT_EQ(j["Info"], "");
  EXPECT_EQ(j["Error"], "");
  EXPECT_EQ(r.content_type, "application/json;charset=UTF-8");
  EXPECT_NE(testsupport::ReadFile(Live(1)).find("server_name s1.example.test;"), std::string::npos);
  // The reload in the background starts nginx, then the SLA check runs.
  ASSERT_TRUE(Idle());
  EXPECT_GT(NginxService::GetPID(), 0);
  // The refused call and the two failed builds before this added nothing, so the count of 1
  // belongs to the good build alone.
  EXPECT_EQ(sla_checks_.load(), 1);
}

TEST_F(SiteRoutesTest, SingleHupBuildsInTheBackgroundAndReloads) {
  Site(3, "hup");
  const Reply r = Get("/reverse-proxy/singlehup/3");
  // Compared as raw text, since parsing would hide a change in key order or indentation.
  EXPECT_EQ(r.body,
            "{\n  \"Status\": true,\n  \"Info\": \"\",\n  \"Traces\": \"\",\n  \"Error\": \"\"\n}");
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  // The reply said true before the build had ended, so the files and the pid can be checked only
  // after this wait.
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(fs::exists(Live(3)));
  EXPECT_TRUE(fs::exists(NginxLocalConf::ConfigPath(3)));
  EXPECT_GT(NginxService::GetPID(), 0);
}

TEST_F(SiteRoutesTest, GeneralReconfigureLockedChangedAndUnchanged) {
  sockets::SET_INFO_INT("DisableBuildNginxConfig", 1);
  json j = Get("/reverse-proxy/reconfigure").Json();
  EXPECT_EQ(j["Status"], false);
  // The lock is reported in "Info" on this route, whereas /reverse-proxy/all puts the same words
  // in "Error".
  EXPECT_EQ(j["Info"], "Configuration is locked");
  EXPECT_TRUE(j["Traces"].is_null());

  sockets::SET_INFO_INT("DisableBuildNginxConfig", 0);
  // The first live build of a tree leaves a placeholder for the
  // Elasticsearch front, which the second replaces.
  ASSERT_TRUE(GlobalConfigs::Build(false));
  // Nothing changed since the live tree was built: nginx is left alone (a
  // reload would have started it), though every build draws a new random
  // value into nginx.conf.
  const json unchanged = json({"Building Configuration success", "Nothing as changed"});
  Reply r = Get("/reverse-proxy/reconfigure");
  j = r.Json();
  EXPECT_EQ(j["Status"], true) << r.body;
  EXPECT_EQ(j["Info"], "Building Configuration Success");
  EXPECT_EQ(j["Traces"], unchanged);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(NginxService::GetPID(), 0);
  EXPECT_EQ(sla_checks_.load(), 0);

  // A setting that nginx.conf carries changed: the reconfiguration reloads.
  ASSERT_TRUE(Params::SetInfo("set_real_ip_from", "10.9.0.0/16", 0));
  const std::string conf = t("/etc/nginx/nginx.conf");
  r = Get("/reverse-proxy/reconfigure");
  j = r.Json();
  EXPECT_EQ(j["Status"], true) << r.body;
  EXPECT_EQ(j["Info"], "Reloading reverse-proxy service Success");
  EXPECT_EQ(j["Traces"],
            json({"Building Configuration success", conf + " as changed, reloading the service"}));
  EXPECT_NE(testsupport::ReadFile(conf).find("10.9.0.0/16"), std::string::npos);
  ASSERT_TRUE(Idle());
  // Kept for the later checks. A reload leaves the master's pid as it is, so an equal pid rules
  // out a restart but not a reload; the worker pids are needed for that.
  const int master = NginxService::GetPID();
  ASSERT_GT(master, 0);
  EXPECT_EQ(sla_checks_.load(), 1);

  // Unchanged again, with nginx running: a reload would replace its workers.
  const std::string text = testsupport::ReadFile(conf);
  const auto at = text.find("worker_processes ");
  ASSERT_NE(at, std::string::npos);
  // "worker_processes " is 17 characters long, so the number starts there. For "worker_processes
  // 4;" strtoul reads 4 and stops at the semicolon. The directive has to hold a number, as a word
  // would give 0.
  const std::size_t count = std::strtoul(text.c_str() + at + 17, nullptr, 10);
  std::set<std::string> workers;
  // After the reload just made, new workers may still be starting and old ones leaving. Waiting
  // for the exact count gives a settled set to compare with; the ASSERT below catches a wait that
  // ran out.
  testsupport::WaitUntil([&] { return (workers = Workers(master)).size() == count; });
  ASSERT_EQ(workers.size(), count);
  r = Get("/reverse-proxy/reconfigure");
  EXPECT_EQ(r.Json()["Traces"], unchanged) << r.body;
  ASSERT_TRUE(Idle());
  EXPECT_EQ(sla_checks_.load(), 1) << "nothing changed: no reload";
  EXPECT_EQ(NginxService::GetPID(), master);
  EXPECT_EQ(Workers(master), workers);

  // A live build that cannot write nginx.conf fails, and reloads nothing.
  // A side file the build rewrites before nginx.conf: it must come back.
  const std::string map = t("/etc/nginx/maps.d/00_lua.map");
  testsupport::WriteFile(map, "# as it was\n");
  // A directory takes the place of nginx.conf. It has an entry of its own, so neither writing to
  // the path, nor renaming a file over it, nor a plain remove can get past it, and the build must
  // fail at this step.
  fs::remove(conf);
  fs::create_directories(conf + "/blocked");
  r = Get("/reverse-proxy/reconfigure");
  j = r.Json();
  EXPECT_EQ(j["Status"], false) << r.body;
  EXPECT_EQ(j["Info"], "Building Configuration failed");
  EXPECT_TRUE(j["Traces"].is_null());
  EXPECT_EQ(testsupport::ReadFile(map), "# as it was\n");
  ASSERT_TRUE(Idle());
  EXPECT_EQ(sla_checks_.load(), 1) << "nothing built: no reload";
  // The running nginx keeps the configuration it loaded earlier, so losing the file on disk does
  // not stop it.
  EXPECT_EQ(NginxService::GetPID(), master);
  fs::remove_all(conf);
}

TEST_F(SiteRoutesTest, AllSitesAnswersTheCompileOutcome) {
  Site(4, "all");
  sockets::SET_INFO_INT("DisableBuildNginxConfig", 1);
  json j = Get("/reverse-proxy/all").Json();
  EXPECT_EQ(j["Status"], false);
  EXPECT_EQ(j["Info"], "Building all sites failed");
  EXPECT_EQ(j["Error"], "Configuration is locked");
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(fs::exists(Live(4)));
  EXPECT_EQ(NginxService::GetPID(), 0) << "a refused compile reloads nothing";

  sockets::SET_INFO_INT("DisableBuildNginxConfig", 0);
  j = Get("/reverse-proxy/all").Json();
  EXPECT_EQ(j["Status"], true);
  EXPECT_EQ(j["Info"], "Building all sites OK");
  // Checked before Idle() on purpose: the sites are written by the time the reply comes, and just
  // the reload is left to the background.
  EXPECT_TRUE(fs::exists(Live(4)));
  ASSERT_TRUE(Idle());
  EXPECT_GT(NginxService::GetPID(), 0);
}

// A rebuild whose live test fails (nginx refuses the live tree, or its test
// outruns the limit) answers false with nginx's reason, puts the site's
// files back, and nginx goes on serving the tree it had.
TEST_F(SiteRoutesTest, RebuildsWhoseLiveTestFailsAnswerFalseAndTheOldTreeServes) {
  Site(1, "site");
  g_answer = "old";
  ASSERT_EQ(Get("/reverse-proxy/all").Json()["Status"], true);
  ASSERT_TRUE(Idle());
  ASSERT_GT(NginxService::GetPID(), 0);
  // No -i here, so the output is the body alone and can be compared with g_answer's text as it is.
  const std::string curl =
      "curl -s --max-time 10 -H 'Host: s1.example.test' http://127.0.0.1:8080/";
  ASSERT_EQ(testsupport::Capture(curl), "old");
  // The reference for the put-back checks: after a failed rebuild the live file must equal this
  // text byte for byte.
  const std::string old_file = testsupport::ReadFile(Live(1));

  // A pipe that nobody writes holds nginx's test until its limit.
  const std::string pipe = t("/held.conf");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string live_only;
    std::string reason;
  };
  // Both texts reach the live file alone. The first makes nginx refuse the tree at once; the
  // second makes it open the pipe and wait. The reason is the part of "Error" that tells the two
  // failures apart.
  const Case cases[] = {
      {"refused", "\tbogus_directive on;", "unknown directive \"bogus_directive\""},
      {"outruns the limit", "\tinclude " + pipe + ";", "timed out after"},
  };
  // From here a rebuilt site would answer "new", so "old" from curl shows that the rejected files
  // were not loaded.
  g_answer = "new";
  // A short base keeps the pipe case from holding the test for long. It has to be set before the
  // loop, as both routes run into the pipe.
  nginxtools::SetTestLimitBaseForTest(t("/etc/nginx/nginx.conf"), std::chrono::seconds(3));
  for (const auto& c : cases) {
    g_live_only = c.live_only;
    // Two cases on two routes make four failed builds in a row. Each starts from the old file,
    // which also checks that the put-back of the one before was complete.
    for (const char* route : {"/reverse-proxy/all", "/reverse-proxy/single/1"}) {
      const Reply r = Get(route);
      const json j = r.Json();
      EXPECT_EQ(j["Status"], false) << c.name << " " << route << ": " << r.body;
      EXPECT_NE(j["Error"].get<std::string>().find(c.reason), std::string::npos)
          << c.name << " " << route << ": " << r.body;
      // Waits first, so that a reload started by mistake would have taken effect and shown up in
      // the checks below.
      ASSERT_TRUE(Idle());
      EXPECT_EQ(testsupport::ReadFile(Live(1)), old_file) << c.name << " " << route;
      EXPECT_EQ(testsupport::Capture(curl), "old") << c.name << " " << route;
    }
  }
  // Pushes out buffered log lines before the file is read.
  rplog::Flush();
  const std::string log = testsupport::ReadFile(t("/var/log/reverse-proxy.log"));
  EXPECT_NE(log.find("1 sites written, 1 tests of " + t("/etc/nginx/nginx.conf") + ", 1 put back"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Putting " + Live(1) + " back as it was before this build"), std::string::npos)
      << log;

  // Once nginx takes the tree, the rebuild goes live again.
  g_live_only.clear();
  nginxtools::SetTestLimitBaseForTest(t("/etc/nginx/nginx.conf"), std::chrono::milliseconds(0));
  EXPECT_EQ(Get("/reverse-proxy/all").Json()["Status"], true);
  ASSERT_TRUE(Idle());
  // Polls because a worker from before the reload may still answer for a moment after the
  // background job has ended.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::Capture(curl) == "new"; }));
}

// A one-site build keeps the staging main configuration: the staging tree
// is tested once, for the site, and no main-configuration build runs a
// test of its own; the reload takes the build's passing test of the live
// tree for its own (at 1,000 sites each test costs seconds).
TEST_F(SiteRoutesTest, OneSiteBuildTestsEachTreeOnce) {
  g_reputation = true;
  Site(1, "site");
  g_answer = "old";
  ASSERT_EQ(Get("/reverse-proxy/all").Json()["Status"], true);
  ASSERT_TRUE(Idle());
  ASSERT_GT(NginxService::GetPID(), 0);

  const std::string runs = t("/nginx.log");
  // The stub writes its arguments as one line per run, then becomes the real nginx through exec,
  // so pid and exit status are nginx's own. The full path keeps it from calling itself. It is put
  // in place after the first build, so the log covers the one-site build alone.
  t.Stub("nginx", "echo \"$*\" >> " + runs + "\nexec /usr/sbin/nginx \"$@\"\n");
  g_answer = "new";
  const Reply r = Get("/reverse-proxy/single/1");
  EXPECT_EQ(r.Json()["Status"], true) << r.body;
  // The reload runs in the background and could test the live tree a second time, so the log is
  // read after it has ended.
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(testsupport::WaitUntil([] {
    return testsupport::Capture(
               "curl -s --max-time 10 -H 'Host: s1.example.test' http://127.0.0.1:8080/") == "new";
  }));
  // Whole command lines are compared, so runs with other arguments, such as the reload signal, are
  // not counted as tests.
  const std::string staging_test = "-c " + t("/etc/nginx-temp/builder/nginx.conf") + " -e " +
                                   nginxtools::StartupErrorLog() + " -t";
  const std::string live_test =
      "-c " + t("/etc/nginx/nginx.conf") + " -e " + nginxtools::StartupErrorLog() + " -t";
  std::size_t staging_tests = 0;
  std::size_t live_tests = 0;
  std::istringstream in(testsupport::ReadFile(runs));
  for (std::string line; std::getline(in, line);) {
    // The comparison gives 0 or 1, which adds up to the number of matching lines.
    staging_tests += line == staging_test;
    live_tests += line == live_test;
  }
  EXPECT_EQ(staging_tests, 1u) << testsupport::ReadFile(runs);
  EXPECT_EQ(live_tests, 1u) << testsupport::ReadFile(runs);
}

TEST_F(SiteRoutesTest, CachedSiteListsAndDelete) {
  Site(5, "cached");
  Site(10, "ten");
  // A corrupt cache file still answers true.
  const std::string cache = NginxLocalConf::ConfigPath(5);
  // No build has run for this site, so the cache directory may not exist yet.
  fs::create_directories(fs::path(cache).parent_path());
  testsupport::WriteFile(cache, "{\"ID\": 5, \"service_name\": ");
  Reply r = Get("/site/5");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.Json()["Status"], true) << r.body;

  // A missing cache file is written from nginx.db.
  r = Get("/site/10");
  EXPECT_EQ(r.Json()["Status"], true);
  EXPECT_NE(r.body.find("\"ten\""), std::string::npos) << r.body;
  EXPECT_TRUE(fs::exists(NginxLocalConf::ConfigPath(10)));

  // The main-configuration builds of the set-up loaded the host cache before
  // these sites existed.
  HostToID::CleanCache();
  const json ids = Get("/sites/ids").Json();
  // Ids are strings in the reply. The nested pairs build an object, {"10":"ten","5":"cached"}, not
  // an array of arrays.
  EXPECT_EQ(ids["sites"], json({{"10", "ten"}, {"5", "cached"}})) << ids.dump();
  EXPECT_EQ(Get("/sites/list").Json()["sites"].size(), 2u);

  r = Get("/reverse-proxy/delete/0");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // Site 5 was not built in this test, so a live file is put there by hand to give the delete
  // something to remove.
  testsupport::WriteFile(Live(5), "# site 5\n");
  EXPECT_EQ(Get("/reverse-proxy/delete/5").body, "");
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(fs::exists(Live(5)));
}

TEST_F(SiteRoutesTest, RebuildByCertificateNameDecodesThePath) {
  Site(6, "tls", "my cert");
  Site(7, "other", "other");
  // The plus sign in the path stands for a space, so "my+cert" must match the stored "my cert".
  // Site 7 has another certificate and shows that the rebuild is limited to the matching sites.
  EXPECT_EQ(Get("/reconfigure/bycertificate/my+cert").Json()["Status"], true);
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(fs::exists(Live(6)));
  EXPECT_FALSE(fs::exists(Live(7)));
}

TEST_F(SiteRoutesTest, RemoveDefaultsClearsTheFlagRebuildsAndReloads) {
  Site(8, "default");
  {
    // The inner block releases the writable connection before the request, so the daemon's own
    // update does not compete with it.
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("UPDATE nginx_services SET isDefault=1 WHERE ID=8"));
  }
  EXPECT_EQ(Get("/reverse-proxy/RemoveDefaults").body,
            "{\n  \"Status\": true,\n  \"Info\": \"\"\n}");
  ASSERT_TRUE(Idle());
  // Read with the sqlite3 program, outside the daemon's connections, so the value seen is the one
  // stored in the file. The newline comes from the program's output.
  EXPECT_EQ(testsupport::Capture("sqlite3 " + t("/home/zelmar/SQLITE/nginx.db") +
                                 " 'SELECT isDefault FROM nginx_services WHERE ID=8'"),
            "0\n");
  EXPECT_TRUE(fs::exists(Live(8)));
  EXPECT_GT(NginxService::GetPID(), 0);
}

TEST_F(SiteRoutesTest, IdsThatNameNoSiteAnswerFalse) {
  Site(5, "five");
  // Covers text, an unknown id, trailing characters, zero, a negative number and a decimal. Site 5
  // exists, so "5x" and "5.0" would wrongly succeed if the leading 5 were taken; the last request
  // shows that a plain 5 is accepted.
  for (const std::string path :
       {"/site/abc", "/site/999", "/site/5x", "/site/0", "/site/-5", "/reverse-proxy/certinfo/999",
        "/reverse-proxy/certinfo/abc", "/reverse-proxy/certinfo/5.0"}) {
    SCOPED_TRACE(path);
    const Reply r = Get(path);
    EXPECT_EQ(r.status, 200);
    const json j = r.Json();
    EXPECT_EQ(j["Status"], false) << r.body;
    EXPECT_EQ(j["Error"], "site not found") << r.body;
  }
  EXPECT_EQ(Get("/site/5").Json()["Status"], true);
}

TEST_F(SiteRoutesTest, CertificateInfoOfTheLiveSiteFile) {
  classcerts::RegisterFactsHooks();
  Site(9, "tls");
  testsupport::WriteFile(Live(9), "server {\n\tlisten 127.0.0.1:8080;\n}\n");
  Reply r = Get("/reverse-proxy/certinfo/9");
  json j = r.Json();
  EXPECT_EQ(j["Status"], false) << r.body;
  EXPECT_EQ(j["Error"], "Certificate path not found in " + Live(9));
  // "data" has an "Error" of its own: an empty object on this failure and null when the
  // certificate could be read.
  EXPECT_EQ(j["data"]["Error"], json::object());
  EXPECT_EQ(j["data"]["CommonName"], "");

  const std::string cert = t("/cert.pem");
  // Makes a self-signed certificate valid for two days, with an unencrypted key so that openssl
  // asks for no passphrase.
  testsupport::Capture(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=shop.example "
      "-keyout " +
      t("/key.pem") + " -out " + cert + " 2>&1");
  // The commented-out directive comes first and names a file that does not exist, so a search that
  // ignored the comment sign would pick the wrong path and fail.
  testsupport::WriteFile(Live(9),
                         "server {\n\t# ssl_certificate \"/nowhere.pem\";\n"
                         "\tssl_certificate \"" +
                             cert + "\";\n}\n");
  r = Get("/reverse-proxy/certinfo/9");
  j = r.Json();
  EXPECT_EQ(j["Status"], true) << r.body;
  EXPECT_EQ(j["Error"], "");
  EXPECT_TRUE(j["data"]["Error"].is_null());
  EXPECT_EQ(j["data"]["selfSigned"], true) << r.body;
  EXPECT_EQ(j["data"]["DNSNames"], json({"shop.example"})) << r.body;
}

}  // namespace
}  // namespace HTTPServ
