/*
 * Checks how the main nginx configuration is computed, written and rebuilt. The earlier tests call
 * the text and sizing functions directly and compare strings, while the BuildTest cases run whole
 * builds under a temporary root and read back the files and the log. Both modes appear throughout:
 * staging writes below /etc/nginx-temp/builder, live below /etc/nginx. The builds reach other
 * features through process-wide hooks, so a test that fills LuaChallenge or BuildMainConfig relies
 * on TearDown to reset it before the next one runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/GlobalConfigs/inturn.h"
#include "mainconf/GlobalConfigs/services.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace GlobalConfigs {
namespace {

using testsupport::ReadFile;

// Matches whole lines by requiring a newline on both sides, so a commented, indented or longer
// line does not count. A line at the very start of the text, or at its end without a newline, is
// not found. The argument may hold newlines itself, which checks that several lines follow each
// other directly.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(SizingTest, FromProcessorsAndMemory) {
  struct Case {
    const char* name;
    std::int64_t cpus;
    double mib;
    std::int64_t listening;
    Sizing want;
  };
  // Below the threshold of 624288 MiB there are 4 workers, whether the host has 8 or 32
  // processors; from it on, the count equals the processors. Memory of 0 gives the small sizes.
  // Listening sockets are added to the connections alone: 1024 + 2117 = 3141, with open_files
  // still 16384.
  const Case cases[] = {
      {"16 GiB, 32 processors", 32, 16384, 0, {4, 1024, 16384}},
      {"1 TiB, 32 processors", 32, 1048576, 0, {32, 8192, 65535}},
      {"unreadable memory", 32, 0, 0, {4, 1024, 16384}},
      {"just below the threshold", 8, 624287.99, 0, {4, 1024, 16384}},
      {"at the threshold", 8, 624288, 0, {8, 8192, 32768}},
      // nginx refuses a tree with more listening sockets than connections.
      {"1,000 sites on 101 ports", 32, 16384, 2117, {4, 1024 + 2117, 16384}},
      {"listening on large hosts too", 32, 1048576, 300, {32, 8192 + 300, 65535}},
  };
  for (const auto& c : cases) {
    const Sizing s = ComputeSizing(c.cpus, c.mib, c.listening);
    EXPECT_EQ(s.workers, c.want.workers) << c.name;
    EXPECT_EQ(s.connections, c.want.connections) << c.name;
    EXPECT_EQ(s.open_files, c.want.open_files) << c.name;
  }
}

// Every build draws a new start-up value; only other differences count as
// a change of the configuration.
TEST(MainConfTextTest, StartupValueAloneIsNoChange) {
  MainConfInput a;
  a.random_value = std::string(64, 'a');
  MainConfInput b = a;
  b.random_value = std::string(64, 'b');
  // The two texts must differ first, or the equality below would prove nothing.
  ASSERT_NE(MainConfText(a), MainConfText(b));
  EXPECT_EQ(WithoutStartupValue(MainConfText(a)), WithoutStartupValue(MainConfText(b)));
  EXPECT_EQ(WithoutStartupValue(MainConfText(a)).find(a.random_value), std::string::npos);
  // A real setting changes here, so the difference has to survive the stripping.
  b.debug = true;
  EXPECT_NE(WithoutStartupValue(MainConfText(a)), WithoutStartupValue(MainConfText(b)));
  EXPECT_EQ(WithoutStartupValue("no such line\n"), "no such line\n");
}

TEST(RealIPFromTest, KeepsOnlyAddressesNetworksAndUnix) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"10.0.0.0/8,abc,192.168.1.1", {"10.0.0.0/8", "192.168.1.1"}},
      {"1::1", {}},  // 4 characters or fewer: nothing at all
      {"", {}},
      {" 10.0.0.1 , unix:,2001:db8::/32", {"10.0.0.1", "unix:", "2001:db8::/32"}},
      {"10.0.0.1;deny all,10.0.0.2", {"10.0.0.2"}},
      {"10.0.0.0/33,example.com,1.2.3", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(RealIPFrom(c.value), c.want) << c.value;
}

TEST(LuaMapTest, NativePathOnlyWithTheHealthCheckLibrary) {
  // The comparison is exact because Lua tries the paths in order. The closing ";;" stands for
  // Lua's default search path, and the root prefix applies to the last named path only.
  EXPECT_EQ(LuaMapText(false),
            "\tlua_package_path "
            "\"/usr/share/nginx/lualib/resty/?.lua;/usr/share/nginx/lualib/resty/?.lua;" +
                futils::Root("/usr/share/nginx/lualib") + "/?.lua;;\";");
}

TEST(LuaUseTest, DirectivesOfTheLuaModule) {
  struct Case {
    const char* text;
    bool want;
  };
  // A directive counts at the start of the text, after white space or straight after an opening
  // brace. In the negative rows the letters follow "_" or "/", inside a longer word.
  const Case cases[] = {
      {"\taccess_by_lua_block {\n\t}\n", true},
      {"location / { content_by_lua_file /x.lua; }", true},
      {"lua_shared_dict d 1m;", true},
      {"\tlua_package_path \"x\";", true},
      {"server {lua_code_cache on;}", true},
      {"\tproxy_pass http://127.0.0.1:8081;\n", false},
      // A variable or a file name that holds the letters is no directive.
      {"\tset $my_lua_flag 1;\n\tinclude /etc/nginx/lua_x.conf;\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UsesLua(c.text), c.want) << c.text;
}

// Gives 4 workers and 1024 connections, and a fixed start-up value so that the line holding it can
// be compared exactly. The optional switches keep their defaults, which the Switches test expects
// to be off.
MainConfInput Input(bool staging) {
  MainConfInput in;
  in.staging = staging;
  in.sizing = ComputeSizing(32, 16384);
  in.random_value = std::string(64, 'a');
  return in;
}

TEST(MainConfTextTest, Modes) {
  // The root is set up before the texts are made, because they contain paths below it.
  testsupport::TempRoot root;
  const std::string staging = MainConfText(Input(true));
  const std::string live = MainConfText(Input(false));
  const std::string b = root("/etc/nginx-temp/builder");
  const std::string l = root("/etc/nginx");
  for (const char* dir : {"caches.d", "backends.d", "reverse.d", "sites-enabled", "local-sites",
                          "wordpress", "conf.d", "logformat", "upstream.d", "stream.d"}) {
    EXPECT_TRUE(Has(staging, "\tinclude " + b + "/" + dir + "/*.conf;")) << dir;
    EXPECT_TRUE(Has(live, "\tinclude " + l + "/" + dir + "/*.conf;")) << dir;
    // This search cannot hit a staging path by accident: after "/etc/nginx" a staging path goes on
    // with "-temp", not with "/".
    EXPECT_EQ(staging.find(l + "/" + dir), std::string::npos) << dir;
  }
  for (const auto& [text, base] : {std::pair{staging, b}, std::pair{live, l}}) {
    // Lines that load modules come before the user line. If there are some, the expected prefix is
    // empty and every text matches it.
    EXPECT_TRUE(text.starts_with(nginxtools::LoadModuleLines().empty() ? "user www-data;\n" : ""));
    EXPECT_TRUE(Has(text, "env BOT_SECRET;"));
    EXPECT_TRUE(Has(text, "\tinclude " + base + "/maps.d/*.map;"));
    EXPECT_TRUE(Has(text, "\tinclude " + base + "/ElasticSearch/ElasticSearch.conf;"));
    EXPECT_TRUE(Has(text, "\taccess_log syslog:server=unix:" + root("/run/nginx/syslog.sock") +
                              ",tag=nginxaccess,severity=info,nohostname quorv_log if=$log_ua;"));
    EXPECT_TRUE(Has(text, "\terror_log  syslog:server=unix:" + root("/run/nginx/syslog.sock") +
                              ",tag=nginxerror,nohostname info;"));
    EXPECT_TRUE(Has(text, "worker_processes 4;"));
    EXPECT_TRUE(Has(text, "worker_rlimit_nofile 1024;"));
    EXPECT_TRUE(Has(text, "    worker_connections  1024;"));
    EXPECT_TRUE(Has(text, "\t\tlocal s = \"" + std::string(64, 'a') + "\""));
    EXPECT_TRUE(text.ends_with("\tlimit_conn_zone $binary_remote_addr zone=addrStream:10m;\n}\n"));
  }
}

TEST(MainConfTextTest, Switches) {
  testsupport::TempRoot root;
  MainConfInput in = Input(true);
  std::string text = MainConfText(in);
  // Everything off: one dictionary, no worker start-up, no status zone.
  EXPECT_TRUE(Has(text, "http {\n\tlua_shared_dict bot_tokens 10m;\n\tinit_by_lua_block {"));
  // These searches use fragments instead of whole lines, so a leftover is found at whatever
  // indentation it has.
  EXPECT_EQ(text.find("init_worker_by_lua_block"), std::string::npos);
  EXPECT_EQ(text.find("healthcheck"), std::string::npos);
  EXPECT_EQ(text.find("vhost_traffic_status_zone"), std::string::npos);
  EXPECT_EQ(text.find("pagespeed.conf"), std::string::npos);
  // "kv" is the log format that ends the forwarder's access_log line, checked below with the
  // switch on.
  EXPECT_EQ(text.find(" kv;"), std::string::npos);
  EXPECT_EQ(text.find("set_real_ip_from"), std::string::npos);

  in.healthcheck = in.traffic_status = in.pagespeed = in.forwarder = in.debug = true;
  in.real_ip_from = {"10.0.0.0/8", "unix:"};
  text = MainConfText(in);
  EXPECT_TRUE(Has(text, "\tlua_shared_dict health_state 1m;"));
  EXPECT_TRUE(Has(text, "\t\tbackend_metrics.start_exporter()"));
  // The health-check API is included from the live tree in both modes.
  EXPECT_TRUE(Has(text, "\tinclude " + root("/etc/nginx/conf.d/healthcheck-api.conf") + ";"));
  EXPECT_TRUE(Has(text, "\tvhost_traffic_status_zone;"));
  // Unlike the health-check API, this include follows the mode, here staging.
  EXPECT_TRUE(Has(text, "\tinclude " + root("/etc/nginx-temp/builder/pagespeed.conf") + ";"));
  EXPECT_TRUE(Has(text, "\taccess_log " + root("/var/log/nginx/uf/access.log") + " kv;"));
  // Each entry gets its own directive, in the order given. "unix:" is the nginx value for all
  // UNIX-domain sockets, hence the ending "unix:;".
  EXPECT_TRUE(Has(text, "\tset_real_ip_from   10.0.0.0/8;\n\tset_real_ip_from   unix:;"));
  // The debug switch raises the error_log level from info to debug.
  EXPECT_NE(text.find("nohostname debug;\n"), std::string::npos);
}

TEST(MainConfTextTest, WithoutLuaNoLuaLineIsLeft) {
  testsupport::TempRoot root;
  MainConfInput in = Input(false);
  in.lua = false;
  const std::string text = MainConfText(in);
  EXPECT_FALSE(UsesLua(text)) << text;
  EXPECT_TRUE(Has(text, "http {\n\tmap_hash_bucket_size 256;")) << text;
  // The start-up value sits in a Lua line, so without Lua there is nothing to strip, even though
  // Input sets a value.
  EXPECT_EQ(WithoutStartupValue(text), text);
}

// The real nginx tests what Build writes, under a temporary root.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    // Stops the test if the log cannot be opened, since Log() and several checks read it.
    ASSERT_TRUE(rplog::Setup(false));
  }
  // Hooks outlive the test, and one of them may hold a lambda that refers to locals of a finished
  // test. The databases are closed here because the member t, and with it the temporary root, is
  // destroyed only after TearDown.
  void TearDown() override {
    LuaChallenge.Reset();
    NginxService::BuildMainConfig.Reset();
    dbpool::CloseAll();
  }
  std::string Log() {
    // Brings buffered lines to the file before it is read.
    rplog::Flush();
    return ReadFile(t("/var/log/reverse-proxy.log"));
  }

  nginxtest::NginxRoot t;
};

TEST_F(BuildTest, StagingAndLiveConfigurationsPassNginxTest) {
  for (bool staging : {true, false}) {
    const std::string base = t(staging ? "/etc/nginx-temp/builder" : "/etc/nginx");
    EXPECT_TRUE(Build(staging)) << base << "\n" << Log();
    const std::string conf = ReadFile(base + "/nginx.conf");
    EXPECT_TRUE(Has(conf, "env BOT_SECRET;")) << conf;
    EXPECT_TRUE(Has(conf, "\tinclude " + base + "/maps.d/*.map;"));
    EXPECT_NE(conf.find("\n\taccess_log syslog:server=unix:" + t("/run/nginx/syslog.sock") +
                        ",tag=nginxaccess,severity=info,nohostname quorv_log if=$log_ua;\n"),
              std::string::npos);
    EXPECT_EQ(ReadFile(base + "/modsecurities/loader.conf"), "# Not found in first step");
    // No hook is set in this test, so the zone comes from CachesBuildOff, and conf.d below is made
    // even when only ModSecurityBuildOff runs.
    EXPECT_NE(ReadFile(base + "/caches.conf").find("keys_zone=maincache:"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(base + "/conf.d"));
  }
}

// nginx.conf loads a module (Lua among them) only for a tree whose files
// use it, and the tree passes nginx's test either way.
TEST_F(BuildTest, ModulesLoadOnlyForATreeThatUsesThem) {
  struct Case {
    const char* name;
    const char* file;  // below the live tree, or none
    const char* text;
    bool lua, headers_more;
  };
  const Case cases[] = {
      {"no file uses a module", nullptr, "", false, false},
      {"Lua in a server's location", "/conf.d/lua.conf",
       "server {\n\tlisten 127.0.0.1:18303;\n\tlocation / {\n\t\tcontent_by_lua_block "
       "{ ngx.say(\"x\") }\n\t}\n}\n",
       true, false},
      {"Lua in a site's map file", "/maps.d/Lua.7.map", "lua_shared_dict site7 1m;\n", true, false},
      {"headers-more in a site", "/reverse.d/0-7.conf",
       "server {\n\tlisten 127.0.0.1:18303;\n\tmore_clear_headers Server;\n}\n", false, true},
  };
  const std::string base = t("/etc/nginx");
  for (const auto& c : cases) {
    // Written before the build, which picks the modules from what the tree's files use.
    if (c.file != nullptr) testsupport::WriteFile(base + c.file, c.text);
    EXPECT_TRUE(Build(false)) << c.name << "\n" << Log();
    const std::string conf = ReadFile(base + "/nginx.conf");
    EXPECT_EQ(conf.find("ngx_http_lua_module.so") != std::string::npos, c.lua) << c.name;
    EXPECT_EQ(Has(conf, "\tinit_by_lua_block {"), c.lua) << c.name;
    // This generated file lies in the tree itself. The last case follows two Lua cases, so the Lua
    // text they left in it must not count as use of Lua, and the build has to replace it.
    EXPECT_EQ(UsesLua(ReadFile(base + "/maps.d/00_lua.map")), c.lua) << c.name;
    EXPECT_EQ(conf.find("ngx_http_headers_more_filter_module.so") != std::string::npos,
              c.headers_more)
        << c.name;
    // Nothing of the tree uses these.
    for (const char* so : {"ngx_http_memc_module", "ngx_http_fancyindex_module"}) {
      EXPECT_EQ(conf.find(so), std::string::npos) << c.name << " " << so;
    }
    // Removed so that the next case sees only its own file.
    if (c.file != nullptr) std::filesystem::remove(base + c.file);
  }
}

// A site whose text uses a module in a tree built without it: LoadModules
// brings the module in, and nginx takes the site.
TEST_F(BuildTest, LoadModulesLoadsThemIntoATreeBuiltWithout) {
  struct Case {
    const char* name;
    const char* directive;
    nginxtools::ModuleSet used;
    const char* loaded;  // text of nginx.conf after
  };
  const Case cases[] = {
      {"Lua",
       "access_by_lua_block { return }",
       {nginxtools::kLuaModule},
       "\n\tinit_by_lua_block {\n"},
      {"headers-more",
       "more_set_headers 'X-A: 1';",
       {"ngx_http_headers_more_filter_module"},
       "ngx_http_headers_more_filter_module.so;"},
  };
  const std::string base = t("/etc/nginx");
  for (const auto& c : cases) {
    // Each round starts from a build without the site, which also drops the module loaded by the
    // round before.
    ASSERT_TRUE(Build(false)) << c.name << "\n" << Log();
    ASSERT_EQ(ReadFile(base + "/nginx.conf").find(c.loaded), std::string::npos) << c.name;
    testsupport::WriteFile(
        base + "/reverse.d/0-7.conf",
        std::string("server {\n\tlisten 127.0.0.1:18304;\n\tlocation / {\n\t\t") + c.directive +
            "\n\t}\n}\n");
    // nginx has to refuse the directive first; otherwise the success after LoadModules would not
    // show that the module was missing.
    EXPECT_FALSE(nginxtools::CheckConfig(base + "/nginx.conf")) << c.name;
    EXPECT_TRUE(LoadModules(false, c.used)) << c.name;
    const std::string conf = ReadFile(base + "/nginx.conf");
    EXPECT_NE(conf.find(c.loaded), std::string::npos) << c.name << "\n" << conf;
    auto tested = nginxtools::CheckConfig(base + "/nginx.conf");
    // The message is evaluated only when the check fails, so error() is not read on a success.
    EXPECT_TRUE(tested) << c.name << " " << tested.error().text();
    // Once loaded, nothing more is written.
    EXPECT_TRUE(LoadModules(false, c.used)) << c.name;
    // In the Lua case a rewritten file would carry a new start-up value, so equal text shows that
    // the file was left alone.
    EXPECT_EQ(ReadFile(base + "/nginx.conf"), conf) << c.name;
    std::filesystem::remove(base + "/reverse.d/0-7.conf");
  }
}

TEST_F(BuildTest, SecondBuildOfTheSameModeIsRefused) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  // The hook runs inside Build, so blocking in it keeps the first live build unfinished for as
  // long as the test needs. The wait gives up the mutex, which lets the later builds enter the
  // hook, see that entered is set and return at once.
  LuaChallenge.Set([&] {
    std::unique_lock lock(mu);
    if (entered) return;  // only the first build waits
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  bool first = false;
  std::thread live([&] { first = Build(false); });
  {
    std::unique_lock lock(mu);
    // Without this wait the second build could start first and be the one that succeeds.
    cv.wait(lock, [&] { return entered; });
  }
  // Checks from here to the joins are EXPECT, not ASSERT: an early return would destroy a joinable
  // std::thread, which ends the process.
  EXPECT_FALSE(Build(false));
  EXPECT_NE(Log().find("BuildConfigurationFalse is true"), std::string::npos) << Log();
  EXPECT_TRUE(Building(false));
  // A build in turn is busy only while the other one outlasts its wait...
  EXPECT_EQ(BuildInTurn(false, std::chrono::milliseconds(20)), NginxService::MainBuild::kBusy);
  // ...and otherwise builds once the other one has ended.
  NginxService::MainBuild waited = NginxService::MainBuild::kFailed;
  std::thread in_turn([&] { waited = BuildInTurn(false, std::chrono::minutes(5)); });
  // Holds the release back until the other thread is known to be waiting; otherwise it might start
  // after the first build had ended and never queue.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Log().find("waiting for the running build") != std::string::npos; }));
  // The other mode is independent.
  EXPECT_TRUE(Build(true));
  {
    // The flag changes under the mutex, so the waiting hook cannot miss it between its test and
    // its sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Both threads are joined before first and waited are read, since the threads write them without
  // a lock.
  live.join();
  in_turn.join();
  EXPECT_TRUE(first) << Log();
  EXPECT_EQ(waited, NginxService::MainBuild::kBuilt) << Log();
  // The flag is clear again.
  EXPECT_TRUE(Build(false)) << Log();
}

TEST_F(BuildTest, RegisteredHookBuildsForTheNginxService) {
  // Holds only while no earlier test leaves the hook filled, which TearDown ensures.
  EXPECT_FALSE(NginxService::BuildMainConfig(true));  // off until registered
  RegisterHooks();
  EXPECT_TRUE(NginxService::BuildMainConfig(true)) << Log();
  EXPECT_TRUE(std::filesystem::exists(t("/etc/nginx-temp/builder/nginx.conf")));
}

TEST_F(BuildTest, CheckRebuildsAnIncompleteLiveConfiguration) {
  struct Case {
    const char* name;
    const char* conf;
    const char* marks;
  };
  // A null text means that no file exists. Having "access_log" somewhere is not enough: behind a
  // "#", or behind "events {" on the same line, it is reported as absent.
  const Case cases[] = {
      {"missing file", nullptr, "eventsSection=false AccessLog=false"},
      {"commented access log", "events {\n}\n  # access_log syslog:x;\n",
       "eventsSection=true AccessLog=false"},
      {"both on one line", "events { access_log syslog:x; }\n",
       "eventsSection=true AccessLog=false"},
  };
  const std::string conf = t("/etc/nginx/nginx.conf");
  for (const auto& c : cases) {
    std::filesystem::remove(conf);
    if (c.conf != nullptr) testsupport::WriteFile(conf, c.conf);
    Check();
    EXPECT_NE(Log().find(std::string("Reconfigure main configuration ") + c.marks),
              std::string::npos)
        << c.name;
    // Only a rebuilt file can pass: in the second case "events {" opens the file with no newline
    // before it, and in the third more text follows on its line, so Has rejects both originals.
    EXPECT_TRUE(Has(ReadFile(conf), "events {")) << c.name;
  }
}

}  // namespace
}  // namespace GlobalConfigs
