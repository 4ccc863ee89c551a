/*
 * Checks which route a request reaches, what the router answers when none fits, which patterns it
 * refuses and how paths are cleaned. The fixture fills a fresh router for each of its tests, with
 * handlers that reply with their own name, so running a matched handler shows which route won. The
 * cases sit in tables whose first column labels a failure; the path cleaning test needs no router.
 */
#include "daemon/HTTPServ/router.h"

#include <gtest/gtest.h>

#include <string>

namespace HTTPServ {
namespace {

class RouterTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // "/site/{serviceid}" is registered before "/site/list", so the static route cannot win merely
    // by coming first.
    for (const char* p : {"/status", "/reverse-proxy/all", "/site/{serviceid}", "/site/list",
                          "/reverse-proxy/access/{line}/{opts}/{index}/{fileid}", "/dir/"}) {
      ASSERT_TRUE(router_.GET(p, Named(p)));
    }
    ASSERT_TRUE(router_.POST("/botnet-detector", Named("POST /botnet-detector")));
    // Shares its path with a GET route: the method must choose the handler, and a PUT there must
    // list both methods. The "POST " in the name tells the two handlers apart.
    ASSERT_TRUE(router_.POST("/site/{serviceid}", Named("POST /site/{serviceid}")));
  }
  static Handler Named(std::string name) {
    // The name is captured by value because the handler outlives this call.
    return [name](Context& c) { c.reply = name; };
  }
  // Only for a kRoute match, as the route pointer is null otherwise. The Context is a fresh one
  // without parameters, which the caller compares separately.
  std::string Ran(const Match& m) {
    Context c;
    m.route->handler(c);
    return c.reply;
  }
  Router router_;
};

TEST_F(RouterTable, MatchesRoutesAndParameters) {
  // The handler column holds the name that Ran must return. Parameters are expected in pattern
  // order, since Pairs compares as a list. The slash in "y=/a" shows that the query is cut off
  // before the path is split.
  struct Case {
    const char* name;
    const char* method;
    const char* uri;
    const char* handler;
    Pairs params;
  } cases[] = {
      {"static", "GET", "/status", "/status", {}},
      {"query ignored", "GET", "/status?x=1&y=/a", "/status", {}},
      {"parameter", "GET", "/site/12", "/site/{serviceid}", {{"serviceid", "12"}}},
      {"static wins over parameter", "GET", "/site/list", "/site/list", {}},
      {"same path other method", "POST", "/site/7", "POST /site/{serviceid}", {{"serviceid", "7"}}},
      {"four parameters",
       "GET",
       "/reverse-proxy/access/a/b/c/d",
       "/reverse-proxy/access/{line}/{opts}/{index}/{fileid}",
       {{"line", "a"}, {"opts", "b"}, {"index", "c"}, {"fileid", "d"}}},
      {"escapes decoded, escaped slash stays in the segment",
       "GET",
       "/site/a%2Fb%20c",
       "/site/{serviceid}",
       {{"serviceid", "a/b c"}}},
      {"route with trailing slash", "GET", "/dir/", "/dir/", {}},
  };
  for (const Case& c : cases) {
    const Match m = router_.Find(c.method, c.uri);
    // Stops the test here on a wrong kind, before Ran follows a null route.
    ASSERT_EQ(m.kind, Match::Kind::kRoute) << c.name;
    EXPECT_EQ(Ran(m), c.handler) << c.name;
    EXPECT_EQ(m.params, c.params) << c.name;
  }
}

TEST_F(RouterTable, AnswersWhatMatchesNoRoute) {
  using K = Match::Kind;
  // "//reverse-proxy/./x/../ALL?a=1" is cleaned to "/reverse-proxy/ALL", matched without regard to
  // case, spelled as the route has it, and given its query back. "/site/" loses its final slash in
  // the split and keeps one segment, so the two-segment pattern cannot fit and the answer is not
  // found.
  struct Case {
    const char* name;
    const char* method;
    const char* uri;
    K kind;
    int status;            // redirects
    const char* location;  // redirects
    const char* allow;     // 405 and OPTIONS
  } cases[] = {
      {"trailing slash removed", "GET", "/reverse-proxy/all/", K::kRedirect, 301,
       "/reverse-proxy/all", ""},
      {"trailing slash added", "GET", "/dir", K::kRedirect, 301, "/dir/", ""},
      {"non-GET redirect keeps the method", "POST", "/botnet-detector/", K::kRedirect, 308,
       "/botnet-detector", ""},
      {"letter case", "GET", "/Status", K::kRedirect, 301, "/status", ""},
      {"double slash and dots, query kept", "GET", "//reverse-proxy/./x/../ALL?a=1", K::kRedirect,
       301, "/reverse-proxy/all?a=1", ""},
      {"case fixed, parameter kept as sent", "GET", "/SITE/Ab%20c", K::kRedirect, 301,
       "/site/Ab%20c", ""},
      {"known path, other method", "POST", "/status", K::kMethodNotAllowed, 0, "", "GET, OPTIONS"},
      {"GET on a POST route", "GET", "/botnet-detector", K::kMethodNotAllowed, 0, "",
       "OPTIONS, POST"},
      {"both methods listed", "PUT", "/site/3", K::kMethodNotAllowed, 0, "", "GET, OPTIONS, POST"},
      {"OPTIONS", "OPTIONS", "/status", K::kOptions, 0, "", "GET, OPTIONS"},
      {"unknown", "GET", "/nothing/here", K::kNotFound, 0, "", ""},
      {"empty parameter", "GET", "/site/", K::kNotFound, 0, "", ""},
      {"root", "GET", "/", K::kNotFound, 0, "", ""},
      {"broken escape", "GET", "/site/%zz", K::kBadRequest, 0, "", ""},
      {"not a path", "GET", "*", K::kBadRequest, 0, "", ""},
  };
  for (const Case& c : cases) {
    const Match m = router_.Find(c.method, c.uri);
    EXPECT_EQ(m.kind, c.kind) << c.name;
    // Stays 0 for the kinds that are not redirects; their status is set later, by Answer.
    EXPECT_EQ(m.status, c.status) << c.name;
    EXPECT_EQ(m.location, c.location) << c.name;
    EXPECT_EQ(m.allow, c.allow) << c.name;
  }
}

TEST_F(RouterTable, OwnRepliesCarryStatusAndHeaders) {
  Context c;
  Router::Answer(router_.Find("POST", "/status"), c);
  EXPECT_EQ(c.status, 405);
  // Answer sets "Allow"; the lower-case name here also checks that the lookup ignores case.
  EXPECT_EQ(c.ReplyHeader("allow"), "GET, OPTIONS");
  Context r;
  Router::Answer(router_.Find("GET", "/status/"), r);
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.ReplyHeader("Location"), "/status");
  Context n;
  Router::Answer(router_.Find("GET", "/none"), n);
  EXPECT_EQ(n.status, 404);
}

TEST_F(RouterTable, RefusesConflictingAndMalformedPatterns) {
  EXPECT_FALSE(router_.GET("/status", Named("again")));
  EXPECT_FALSE(router_.GET("/site/{other}", Named("same shape"))) << "one {name} per place";
  EXPECT_FALSE(router_.GET("status", Named("no slash")));
  EXPECT_FALSE(router_.GET("/a//b", Named("empty segment")));
  EXPECT_FALSE(router_.GET("/a/{}", Named("empty name")));
  EXPECT_FALSE(router_.GET("/a/x{y}", Named("brace inside")));
  // The method is part of a route's identity. This extra route does not reach the 405 tests, as
  // each test has its own router.
  EXPECT_TRUE(router_.POST("/status", Named("other method is another route")));
}

TEST(CleanPath, ResolvesDotsAndSlashes) {
  // "/a/b/.." becomes "/a/" with a slash because it names a directory, ".." at the root is
  // dropped, and "a/b" gains its leading slash.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},          {"/", "/"},      {"//a//b", "/a/b"},   {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a/"}, {"/../a", "/a"}, {"/a/../../b", "/b"}, {"a/b", "/a/b"},
      {"/a/.", "/a/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace HTTPServ
