// The REST API's request context and its path router. Routes are
// "/segment/{name}/..." patterns per method; the router also answers the
// requests that match no route: trailing-slash and clean-path redirects,
// OPTIONS, 405 with Allow, and 404. No HTTP library here: the server
// (server.cpp) turns wire requests into a Context and back.
//
//   Router r;
//   (void)r.Handle("GET", "/site/{serviceid}", [](Context& c) { OutTrue(c); });
//   r.Find("GET", "/site/12").route->handler runs with Param("serviceid") == "12".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/futils/result.h"

namespace HTTPServ {

// Which listener a request came through.
enum class Listener { kUnix, kTLS };

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One request and the reply its handler writes. A handler runs on a loop or
// a worker thread (see Cost) and owns its Context for the whole call.
struct Context {
  // The request.
  Listener listener = Listener::kUnix;
  std::string method;
  std::string uri;   // request URI as sent: path and query
  std::string path;  // the decoded path the router matched
  Pairs headers;     // in arrival order, names as sent
  std::string body;
  // TCP: "ip:port" of the peer ("[::1]:5000" for IPv6); unix socket: the
  // client's socket name, which local clients leave empty.
  std::string peer;
  Pairs params;  // the route's {name} segments

  // First value of the header, names compared without regard to case; ""
  // when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Value of the path parameter; "" when the route has none of that name.
  std::string Param(std::string_view name) const;

  // The reply.
  int status = 0;  // 0: never set, sent as 200
  Pairs reply_headers;
  std::string reply;
  // Replaces the reply header of that name (case-insensitive).
  void SetHeader(std::string_view name, std::string value);
  std::string ReplyHeader(std::string_view name) const;
};

using Handler = std::function<void(Context&)>;

// Where a route's handler runs. kInline: the handler answers from memory
// (no disk, database, command or peer to wait for) on the loop thread that
// read the request, with no hand-off; a handler that waited there would
// hold up every connection of its loop. kQuick: it waits briefly (settings,
// a local database, a small file, nginx's status page) on the quick worker
// pool. kLong: site builds, reloads, rebuilds, searches, copies and outside
// services, on a pool of their own so that they never hold up the quick
// routes that nginx and the console wait on.
enum class Cost { kInline, kQuick, kLong };

// A route's answer from memory, tried on the loop thread before its
// handler: true once it wrote the reply; false, having written nothing,
// when the answer is not in memory; the handler then runs as its Cost says.
// Only requests over the unix socket take it.
using Shortcut = std::function<bool(Context&)>;

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  Cost cost = Cost::kQuick;
  Shortcut shortcut;
  // Largest request body the handler reads; the server reads the request
  // head first and refuses a longer body with 413 before reading it. 0: the
  // handler reads none, and a body sent anyway is dropped as it arrives.
  std::size_t max_body = 0;

  // The pattern cut at "/": static text or a {name}.
  struct Segment {
    std::string text;
    bool param = false;
  };
  std::vector<Segment> segments;
  bool trailing_slash = false;
};

// What the router makes of a request.
struct Match {
  enum class Kind { kRoute, kRedirect, kOptions, kMethodNotAllowed, kNotFound, kBadRequest };
  Kind kind = Kind::kNotFound;
  const Route* route = nullptr;  // kRoute
  Pairs params;                  // kRoute
  std::string path;              // the decoded path
  std::string location;          // kRedirect: target with the query kept
  int status = 0;                // kRedirect: 301 for GET, 308 for other methods
  std::string allow;             // kOptions, kMethodNotAllowed: "GET, OPTIONS"
};

class Router {
 public:
  // Registers a route. Patterns begin with "/"; a "{name}" segment matches
  // one non-empty segment. Fails on a malformed pattern or a route that
  // exists already for the method.
  [[nodiscard]] futils::Result<> Handle(std::string_view method, std::string_view pattern,
                                        Handler handler, Cost cost = Cost::kQuick,
                                        std::size_t max_body = 0, Shortcut shortcut = {});
  [[nodiscard]] futils::Result<> GET(std::string_view pattern, Handler handler,
                                     Cost cost = Cost::kQuick) {
    return Handle("GET", pattern, std::move(handler), cost);
  }
  [[nodiscard]] futils::Result<> POST(std::string_view pattern, Handler handler,
                                      Cost cost = Cost::kQuick, std::size_t max_body = 0,
                                      Shortcut shortcut = {}) {
    return Handle("POST", pattern, std::move(handler), cost, max_body, std::move(shortcut));
  }

  // `uri` is the request target: path and optional query. Static segments
  // win over {name} segments at the same place.
  Match Find(std::string_view method, std::string_view uri) const;

  // Writes the router's own reply for every kind but kRoute.
  static void Answer(const Match& match, Context& ctx);

  std::size_t size() const { return routes_.size(); }

 private:
  std::deque<Route> routes_;  // deque: a Match keeps pointers to its routes
};

// The path with "." and ".." resolved and repeated slashes joined; a
// trailing slash stays. CleanPath("//a/./b/../c/") == "/a/c/".
std::string CleanPath(std::string_view path);

// Logs a registration that the router refused (a pattern clash): the
// daemon serves the other routes all the same.
void AddRoute(futils::Result<> added);

}  // namespace HTTPServ
