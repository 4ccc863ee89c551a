/*
 * Wraps a handler so that its run is timed and then written as one line to the query log;
 * RequestLogLine builds the text from the context the handler leaves behind.
 */
#include "daemon/HTTPServ/querylog.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <chrono>

#include "core/futils/root.h"
#include "storage/ipclass/addresses.h"

namespace HTTPServ {

std::string RequestLogLine(const Context& ctx, double seconds) {
  const std::string ip =
      ctx.listener == Listener::kTLS ? ipclass::ExtractIPFromIpPort(ctx.peer) : "0.0.0.0";
  // Empty fields are written as their defaults, and a status of 0, meaning none was set, as 200.
  // Exactly one second is not yet slow.
  return fmt::format("[{}] {} {} - {} ({:.6f}s) {}\n", ip, ctx.method.empty() ? "GET" : ctx.method,
                     ctx.uri.empty() ? "/" : ctx.uri, ctx.status == 0 ? 200 : ctx.status, seconds,
                     seconds > 1.0 ? " [WARN !] " : "");
}

Handler logRequest(Handler handler) {
  return [handler = std::move(handler)](Context& ctx) {
    const auto start = std::chrono::steady_clock::now();
    // Runs before the line is built, because the status is known only afterwards. A handler that
    // throws leaves no line.
    handler(ctx);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string line = RequestLogLine(ctx, seconds);
    const std::string path = futils::Root("/var/log/reverse-proxy.query.log");
    // Opened anew for each request, so a log that was renamed or removed is created again by the
    // next one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write in append mode: lines of simultaneous requests never mix.
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
  };
}

}  // namespace HTTPServ
