/*
 * Checks the firewall routes through the registered route table and the test configuration by
 * exact text. The fixture calls matched handlers directly, under a temporary root, and Keys
 * reduces a reply to its member names. One test pins the shape of the seven "/modsec/" replies,
 * others follow the values through a job's start and end and the update's progress file. The last
 * needs no router and compares WafTestConfig's whole output for both settings.
 */
#include "daemon/HTTPServ/wafroutes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "control/nginxtools/modules.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/routes.h"
#include "support/support.h"
#include "waf/modsecurity/ModSecurityParser/scan.h"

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
    // The ordered variant keeps the document's order; a plain nlohmann::json would sort the names
    // and hide a change of order.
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
  // Only shape is compared here: the start request comes first and launches a job, so later values
  // depend on whether it is still running.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Context ctx = Get(c.path);
    EXPECT_EQ(ctx.status, 200);
    EXPECT_EQ(ctx.ReplyHeader("Content-Type"), "application/json");
    // Without a line feed the reply is in the compact form, unlike the indented diagnostics of the
    // syslog route.
    EXPECT_EQ(ctx.reply.find('\n'), std::string::npos) << ctx.reply;
    EXPECT_EQ(Keys(ctx), c.keys) << ctx.reply;
  }
}

TEST_F(ModSecRoutesTest, StartStopAndScanAnswerWhatTheProcessingSays) {
  testsupport::TempRoot root;  // no audit storage: a job ends at once with its error
  const auto jobs_ended = [] { return ModSecurityParser::internal::RunningJobs() == 0; };
  EXPECT_EQ(Get("/modsec/process/start").reply,
            R"({"status":true,"message":"Background processing started"})");
  // The job must be over before the next requests: while it ran, the status could still show
  // is_processing as true and the stop request could succeed.
  ASSERT_TRUE(testsupport::WaitUntil(jobs_ended));
  const auto status = ordered_json::parse(Get("/modsec/process/status").reply);
  EXPECT_EQ(status["status"], true);
  EXPECT_EQ(status["data"]["is_processing"], false);
  // The expected path is built from the inner root, which is therefore the one in force while the
  // job runs.
  EXPECT_EQ(status["data"]["error"], "directory not found: " + root("/home/zelmar/modsecurity"));
  EXPECT_EQ(Get("/modsec/process/stop").reply,
            R"({"status":false,"message":"No processing in progress"})");
  // Nothing waits, nothing is processed.
  EXPECT_EQ(Get("/modsec/pending").reply, R"({"status":true,"pending_files":0})");
  EXPECT_EQ(
      Get("/modsec/periodic/scan").reply,
      R"({"status":true,"files_processed":0,"message":"No files to process or scan skipped"})");
}

TEST_F(ModSecRoutesTest, UpdateAnswersAtOnceAndRunsInteractively) {
  const Context c = Get("/reverse-proxy/modsec/update");
  EXPECT_EQ(nlohmann::json::parse(c.reply)["Status"], true);
  // The progress file is written by the background task, so it is read only after that task has
  // ended. The expected text is PHP's serialized form, in which each string carries its length:
  // "110" has 3 bytes and "{disabled}" has 10.
  ASSERT_TRUE(WaitBackgroundIdle(testsupport::kWaitLimit));
  // Interactive: the refusal of the switched-off WAF is reported.
  EXPECT_EQ(testsupport::ReadFile(
                root_("/usr/share/zelmar-core/ressources/logs/web/modsecurity-download.progress")),
            R"(a:2:{s:5:"POURC";s:3:"110";s:4:"TEXT";s:10:"{disabled}";})");
}

TEST(WafTestConfigTest, StagedRulesReplaceTheLiveInclude) {
  testsupport::TempRoot root;
  const std::string modules = nginxtools::LoadModuleLines();
  // Written with single braces, as nginx reads them, since this text does not pass through fmt.
  // The two paths go through root() because the function prefixes them as well.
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
  // Both settings share the modules and the head; switching the WAF on adds only the two
  // modsecurity lines before the closing brace.
  EXPECT_EQ(WafTestConfig(false), modules + head + "\t}\n");
  EXPECT_EQ(WafTestConfig(true), modules + head + "\tmodsecurity on;\n\tmodsecurity_rules_file " +
                                     root("/etc/nginx-temp/builder/modsecurities/loader.conf") +
                                     ";\n\t}\n");
}

}  // namespace
}  // namespace HTTPServ
