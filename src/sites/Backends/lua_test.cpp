/*
 * Checks the text that buildLuaActiveHealthCheck returns for methods 0 to 11, without running the
 * Lua in it. Checked makes a configuration for one method, and HasLine looks for a statement in
 * the result. One test compiles every block with luajit, and the others compare statements, the
 * empty results and the places where the pool name appears. A changed Lua statement can therefore
 * fail the exact matches even when it still compiles.
 */
#include <gtest/gtest.h>

#include <string>

#include "sites/Backends/Backends.h"
#include "support/support.h"

namespace Backends {
namespace {

// Fields not set here keep the defaults of the struct, and MethodStatements relies on them: strict
// = false, queue_factor = 0 and set_cookie = false come from untouched fields.
NginxSingleMainConf Checked(std::int64_t method) {
  NginxSingleMainConf r;
  r.ID = 1;
  r.ActiveHealthCheckEnabled = 1;
  r.ActiveHealthChekLBMethod = method;
  r.ActiveHealthCheckWRRMaxRetries = 3;
  r.ActiveHealthCheckALREWMAAlpha = 0.3;
  r.ActiveHealthCheckALRTieThreshold = 0.05;
  r.ActiveHealthCheckALRDefaultRT = 500;
  r.ActiveHealthCheckARROutlierThreshold = 0.00001;
  return r;
}

// Matches up to the end of the line at any tab depth, as only the one character before the
// statement is compared. A statement in the very last line is not found, because the block ends
// without a line break.
bool HasLine(const std::string& text, const std::string& statement) {
  return text.find("\t" + statement + "\n") != std::string::npos ||
         text.find("\n" + statement + "\n") != std::string::npos;
}

// Every method gives Lua that parses; luajit -bl compiles it without running.
TEST(LuaBalancerTest, EveryMethodIsValidLua) {
  testsupport::TempRoot root;
  for (std::int64_t m = 0; m <= 11; ++m) {
    auto r = Checked(m);
    // Odd methods get 1, so method 9, which reads this field, is compiled with its longer branch
    // of cookie attributes.
    r.ActiveHealthCheckStickyCookieSet = m % 2;
    r.ActiveHealthCheckStickyCookieName = "SID\"x\n";  // must stay one Lua string
    const std::string block = buildLuaActiveHealthCheck("backends1", r);
    // rfind from position 0 is a test for the start of the text. Together with the next check it
    // justifies the fixed cut below: 24 characters of prefix including the line break and one
    // closing brace, 25 in all.
    ASSERT_EQ(block.rfind("balancer_by_lua_block {\n", 0), 0u) << m;
    ASSERT_EQ(block.back(), '}') << m;
    // The body between the braces is plain Lua.
    const std::string body = block.substr(24, block.size() - 25);
    const std::string file = root("/b.lua");
    testsupport::WriteFile(file, body);
    // The output of luajit is discarded and echo prints its exit status, so the first character is
    // "0" only on success. A missing luajit gives 127 and fails too.
    const std::string out =
        testsupport::Capture("luajit -bl " + file + " >/dev/null 2>&1; echo $?");
    EXPECT_EQ(out.substr(0, 1), "0") << "method " << m << "\n" << block;
  }
}

TEST(LuaBalancerTest, OffOrUnknownMethodGivesNothing) {
  auto r = Checked(0);
  r.ActiveHealthCheckEnabled = 0;
  EXPECT_EQ(buildLuaActiveHealthCheck("backends1", r), "");
  // The nearest values outside the accepted range 0 to 11, one at each end.
  for (std::int64_t m : {12, -1}) {
    EXPECT_EQ(buildLuaActiveHealthCheck("backends1", Checked(m)), "") << m;
  }
}

TEST(LuaBalancerTest, MethodStatements) {
  const std::string wrr = buildLuaActiveHealthCheck("backends1", Checked(1));
  EXPECT_TRUE(HasLine(wrr, "strict = false,")) << wrr;
  EXPECT_TRUE(HasLine(wrr, "max_retries = 3,"));
  EXPECT_TRUE(HasLine(wrr, "ngx.log(ngx.ERR, \"No healthy servers available\")"));
  EXPECT_TRUE(HasLine(wrr,
                      "local backend = balancer.weighted_round_robin(servers, "
                      "\"backends1\",options)"));

  const std::string alr = buildLuaActiveHealthCheck("backends1", Checked(7));
  EXPECT_TRUE(HasLine(alr, "local adaptive  = require \"balancer_adaptive\"")) << alr;
  EXPECT_TRUE(HasLine(alr, "adaptive.config.ewma_alpha = 0.3"));
  EXPECT_TRUE(HasLine(alr, "adaptive.config.tie_threshold = 0.05"));
  // The comma at the end tells this field of the options table from the adaptive.config assignment
  // checked above.
  EXPECT_TRUE(HasLine(alr, "tie_threshold = 0.05,"));
  EXPECT_TRUE(HasLine(alr, "adaptive.config.queue_factor = 0"));

  const std::string arr = buildLuaActiveHealthCheck("backends1", Checked(8));
  EXPECT_TRUE(HasLine(arr, "outlier_threshold = 1e-05,")) << arr;

  auto cookie = Checked(9);
  const std::string c = buildLuaActiveHealthCheck("backends1", cookie);
  EXPECT_TRUE(HasLine(c, "cookie_name = nil,")) << c;
  EXPECT_TRUE(HasLine(c, "set_cookie = false,"));
  // With set_cookie off the attributes must be absent, not merely nil.
  for (const char* key : {"cookie_expires", "cookie_domain", "cookie_path", "cookie_httponly",
                          "cookie_secure", "cookie_samesite"}) {
    EXPECT_EQ(c.find(key), std::string::npos) << key;
  }
  cookie.ActiveHealthCheckStickyCookieSet = 1;
  cookie.ActiveHealthCheckStickyCookieName = "lb";
  cookie.ActiveHealthCheckStickyCookieTime = 60;
  const std::string c2 = buildLuaActiveHealthCheck("backends1", cookie);
  EXPECT_TRUE(HasLine(c2, "cookie_name = \"lb\",")) << c2;
  EXPECT_TRUE(HasLine(c2, "cookie_expires = 60,"));
  EXPECT_TRUE(HasLine(c2, "cookie_domain = nil,"));
  EXPECT_TRUE(HasLine(c2, "local ok = balancer_sticky.balance(\"backends1\", config)"));
  EXPECT_TRUE(HasLine(c2, "if ok ~= ngx.OK then"));

  const std::string ip = buildLuaActiveHealthCheck("backends1", Checked(3));
  EXPECT_TRUE(HasLine(ip, "return ngx.exit(500)")) << ip;
}

TEST(LuaBalancerTest, OnlyThePoolNameDiffers) {
  for (std::int64_t m = 0; m <= 11; ++m) {
    std::string a = buildLuaActiveHealthCheck("backends1", Checked(m));
    const std::string b = buildLuaActiveHealthCheck("backends1_8080", Checked(m));
    // The quoted name is 9 + 2 = 11 characters and its replacement 16, so the search goes on just
    // behind the new text.
    for (std::size_t at = 0; (at = a.find("\"backends1\"", at)) != std::string::npos;) {
      a.replace(at, 11, "\"backends1_8080\"");
      at += 16;
    }
    // The log message has the name in the middle of a string, with a quote only after it, so it
    // needs its own pattern: 14 characters replaced by 19.
    for (std::size_t at = 0; (at = a.find("for backends1\"", at)) != std::string::npos;) {
      a.replace(at, 14, "for backends1_8080\"");
      at += 19;
    }
    EXPECT_EQ(a, b) << m;
  }
}

}  // namespace
}  // namespace Backends
