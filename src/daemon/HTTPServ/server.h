// The REST server: HTTP on the unix socket "/run/reverse-proxy.sock" (always;
// a socket that cannot be bound is tried again every few seconds) and HTTPS
// on a TCP port when ReverseProxyAPI is on and
// ReverseProxyListenCertificate names a stored certificate, both on the
// process's HTTP server (core/futils/httpserver.h). A route that answers
// from memory (Cost::kInline, or a shortcut that finds its answer) is
// answered on the loop thread that read the request; the others run on a
// bounded worker pool (kLong routes on a pool of their own). A handler that
// throws gets HTTP 500, a panic file and a log line; the server goes on.
// The route, and on HTTPS the caller's access, are settled from the request
// head: an unknown route or a refused caller is answered before any of the
// body is read.
#pragma once

#include <chrono>
#include <memory>

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// Largest request body accepted (500 MiB); a larger one gets HTTP 413. A
// route reads at most its own limit (Route::max_body) and keeps nothing of
// a body it does not read.
inline constexpr std::size_t kMaxBodyBytes = 524288000;

// Time limits of a connection. A request head (request line and headers)
// must be complete within `head` of the connection's start, or of the first
// byte of a later request on it; between requests a kept-alive connection
// may stay silent for `idle`; the body must be complete within `body` of
// the head's end. Past a limit the connection is closed. The handler has no
// limit of its own here.
struct ReadLimits {
  std::chrono::milliseconds head = std::chrono::seconds(30);
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  std::chrono::milliseconds body = std::chrono::seconds(60);
};

// The REST server, serving a router on both listeners from its construction
// (the router must not change afterwards; tests shorten the limits) until
// its stop. Its owner is the daemon's Lifecycle, or a test.
class RestServer {
 public:
  RestServer(std::shared_ptr<const Router> router, ReadLimits limits = {});
  // Stops without a bound: closes both listeners and waits for the
  // handlers that run.
  ~RestServer();
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  // Closes both listeners and waits up to `limit` for the handlers that
  // run; false when one still ran then (its threads are left running, still
  // owned, and the destructor waits for them).
  bool Stop(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds the router with RegisterRoutes (routes.h) and starts the server
// on it: the unix listener at once, the HTTPS listener as a task. The
// start-up calls it once.
std::unique_ptr<RestServer> InitHTTPRouter();

// Runs the route of `match` (or the router's own reply) on ctx with the
// failure recovery; on the HTTPS listener the access check comes first
// unless the caller was `admitted` from the request's head. The loops and
// the worker pools run it for every request.
void Serve(Context& ctx, const Match& match, bool admitted = false);

}  // namespace HTTPServ
