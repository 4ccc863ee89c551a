// The REST server: HTTP on the unix socket "/run/reverse-proxy.sock" (always;
// a socket that cannot be bound is tried again every few seconds) and HTTPS
// on a TCP port when ReverseProxyAPI is on and
// ReverseProxyListenCertificate names a stored certificate. A small set of
// I/O threads only reads and writes requests; every handler runs on a
// bounded worker pool (kLong routes on a pool of their own). A handler that
// throws gets HTTP 500, a panic file and a log line; the server goes on.
#pragma once

#include <memory>

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// Largest request body accepted (500 MiB); a larger one gets HTTP 413.
inline constexpr std::size_t kMaxBodyBytes = 524288000;

// Builds the router with RegisterRoutes (routes.h), starts the unix listener
// and the HTTPS listener task, and returns at once. The start-up calls it
// once.
void InitHTTPRouter();

// Serves `router` on both listeners: what InitHTTPRouter does once the
// router is built. The router must not change afterwards.
void StartHTTPServer(std::shared_ptr<const Router> router);

// Closes both listeners and waits for the handlers that run. For the
// orderly stop and for tests.
void StopHTTPServer();

// Runs the route of `match` (or the router's own reply) on ctx with the
// failure recovery; on the HTTPS listener the access check comes first.
// The worker pools run it for every request.
void Serve(Context& ctx, const Match& match);

}  // namespace HTTPServ
