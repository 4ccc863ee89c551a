// The console's router with every route registered, its handlers called
// directly as the server calls them, for the route tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "daemon/HTTPServ/router.h"
#include "daemon/HTTPServ/routes.h"

namespace HTTPServ {

class RouteCaller {
 public:
  RouteCaller() { RegisterRoutes(router_); }
  // The GET as the handler answered it; fails the test when no route matches.
  Context Get(const std::string& path) {
    Context c;
    c.method = "GET";
    c.uri = path;
    const Match m = router_.Find("GET", path);
    EXPECT_EQ(m.kind, Match::Kind::kRoute) << path;
    c.params = m.params;
    if (m.route != nullptr) m.route->handler(c);
    return c;
  }
  nlohmann::ordered_json GetJSON(const std::string& path) {
    return nlohmann::ordered_json::parse(Get(path).reply);
  }

 private:
  Router router_;
};

}  // namespace HTTPServ
