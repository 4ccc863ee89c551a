#include "daemon/HTTPServ/wafroutes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "control/nginxtools/modules.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/routes.h"
#include "support/support.h"

namespace HTTPServ {
namespace {

using nlohmann::ordered_json;

class ModSecRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    RegisterRoutes(router_);
  }
  Context Get(const std::string& path) {
    Context c;
    c.method = "GET";
    c.uri = path;
    const Match m = router_.Find("GET", path);
    EXPECT_EQ(m.kind, Match::Kind::kRoute) << path;
    if (m.route != nullptr) m.route->handler(c);
    return c;
  }
  // The compact reply's members in their order.
  static std::vector<std::string> Keys(const Context& c) {
    std::vector<std::string> keys;
    const ordered_json doc = ordered_json::parse(c.reply);
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    return keys;
  }

  testsupport::TempRoot root_;
  Router router_;
};

TEST_F(ModSecRoutesTest, RepliesAreCompactJsonInTheirKeyOrder) {
  struct Case {
    const char* path;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"/modsec/process/start", {"status", "message"}},
      {"/modsec/process/stop", {"status", "message"}},
      {"/modsec/process/status", {"status", "data"}},
      {"/modsec/stats",
       {"status", "batch_dropped", "batch_inserted", "batch_queue_len", "batch_queue_cap"}},
      {"/modsec/pending", {"status", "pending_files"}},
      {"/modsec/periodic/scan", {"status", "files_processed", "message"}},
      {"/modsec/periodic/status", {"status", "pending_files", "data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Context ctx = Get(c.path);
    EXPECT_EQ(ctx.status, 200);
    EXPECT_EQ(ctx.ReplyHeader("Content-Type"), "application/json");
    EXPECT_EQ(ctx.reply.find('\n'), std::string::npos) << ctx.reply;
    EXPECT_EQ(Keys(ctx), c.keys) << ctx.reply;
  }
}

TEST_F(ModSecRoutesTest, StartStopAndScanAnswerWhatTheProcessingSays) {
  const auto start = ordered_json::parse(Get("/modsec/process/start").reply);
  EXPECT_EQ(start["message"], start["status"] == true ? "Background processing started"
                                                      : "Processing already in progress");
  // A run is in progress now (or the start was refused): a second start
  // is refused.
  EXPECT_EQ(Get("/modsec/process/start").reply,
            R"({"status":false,"message":"Processing already in progress"})");
  (void)Get("/modsec/process/stop");
  const auto stop = ordered_json::parse(Get("/modsec/process/stop").reply);
  EXPECT_EQ(stop, ordered_json::parse(R"({"status":false,"message":"No processing in progress"})"));
  // No report directory: nothing waits, nothing is processed.
  EXPECT_EQ(Get("/modsec/pending").reply, R"({"status":true,"pending_files":0})");
  EXPECT_EQ(
      Get("/modsec/periodic/scan").reply,
      R"({"status":true,"files_processed":0,"message":"No files to process or scan skipped"})");
}

TEST_F(ModSecRoutesTest, UpdateAnswersAtOnceAndRunsInteractively) {
  const Context c = Get("/reverse-proxy/modsec/update");
  EXPECT_EQ(nlohmann::json::parse(c.reply)["Status"], true);
  ASSERT_TRUE(WaitBackgroundIdle(testsupport::kWaitLimit));
  // Interactive: the refusal of the switched-off WAF is reported.
  EXPECT_EQ(testsupport::ReadFile(
                root_("/usr/share/zelmar-core/ressources/logs/web/modsecurity-download.progress")),
            R"(a:2:{s:5:"POURC";s:3:"110";s:4:"TEXT";s:10:"{disabled}";})");
}

TEST(WafTestConfigTest, StagedRulesReplaceTheLiveInclude) {
  testsupport::TempRoot root;
  const std::string modules = nginxtools::LoadModuleLines();
  const std::string head =
      "user www-data;\nworker_processes 4;\nworker_rlimit_nofile 1024;\n"
      "timer_resolution      1ms;\n\n\nevents {\n    worker_connections  1024;\n"
      "    multi_accept  on;\n    use epoll;\n\t  accept_mutex_delay 1ms;\n}\n\n\nhttp {\n\n"
      "\tinclude " +
      root("/etc/nginx/mime.types") +
      ";\n"
      "\tlua_package_path \"$prefix/lua/?.lua;/usr/share/nginx/lualib/resty/?.lua;"
      "/usr/share/lua/5.1;\";\n\n\tclient_body_temp_path " +
      root("/home/nginx/client_body_temp_path") + " 1 2;\n#\n";
  EXPECT_EQ(WafTestConfig(false), modules + head + "\t}\n");
  EXPECT_EQ(WafTestConfig(true), modules + head + "\tmodsecurity on;\n\tmodsecurity_rules_file " +
                                     root("/etc/nginx-temp/builder/modsecurities/loader.conf") +
                                     ";\n\t}\n");
}

}  // namespace
}  // namespace HTTPServ
