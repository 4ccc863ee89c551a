/*
 * Checks both syslog routes through the registered route table, calling the matched handler
 * directly with no socket between. The fixture sets up logging, fills the router and turns a path
 * into a finished Context. The tests then read the reply, and for the reload also the log file
 * under a temporary root.
 */
#include "daemon/HTTPServ/syslogroutes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log/log.h"
#include "daemon/HTTPServ/routes.h"
#include "support/support.h"

namespace HTTPServ {
namespace {

class SyslogRoutesTest : public ::testing::Test {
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

  testsupport::TempRoot root_;
  Router router_;
};

TEST_F(SyslogRoutesTest, DiagnosticsAreIndentedJsonInTheirOrder) {
  const Context c = Get("/syslog/diag");
  EXPECT_EQ(c.ReplyHeader("Content-Type"), "application/json;charset=UTF-8");
  // Searching backwards from position 0 can match only at the very start, so this pins the opening
  // brace, line feed and indent.
  EXPECT_EQ(c.reply.rfind("{\n  \"timestamp\": \"", 0), 0u) << c.reply;
  const auto doc = nlohmann::ordered_json::parse(c.reply);
  EXPECT_EQ(doc.begin().key(), "timestamp");
  EXPECT_EQ((--doc.end()).key(), "intake_held_back_ms");
  EXPECT_EQ(doc["log_writer"].begin().key(), "channel_size");
  EXPECT_EQ(doc["modsec_queue_cap"], 2000);
}

TEST_F(SyslogRoutesTest, ReloadAnswersAtOnceAndReloadsInTheBackground) {
  const Context c = Get("/syslog/reload");
  EXPECT_EQ(nlohmann::json::parse(c.reply)["Status"], true);
  std::string log;
  // The reply comes before the work is done, so each poll flushes and rereads the log until the
  // closing line appears.
  testsupport::WaitUntil([&] {
    rplog::Flush();
    log = testsupport::ReadFile(root_("/var/log/reverse-proxy.log"));
    return log.find("Reloading done..") != std::string::npos;
  });
  EXPECT_NE(log.find("Reloading internal syslog service..."), std::string::npos);
  EXPECT_NE(log.find("Reloading done.. Monitoring 0 sites for latency 0 CrowdSec site..."),
            std::string::npos);
}

}  // namespace
}  // namespace HTTPServ
