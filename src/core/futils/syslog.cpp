/*
 * Builds one syslog line and sends it as a single datagram over a socket opened and closed within
 * the call, so calls share no descriptor and a failure on the way drops the line without a word.
 */
#include "core/futils/syslog.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "core/futils/root.h"

namespace futils {

void SyslogSend(SyslogFacility facility, SyslogSeverity severity, std::string_view tag,
                std::string_view text) {
  const std::string path = Root("/dev/log");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An exact fit is refused too: the zeroed address must keep a NUL after the copied path.
  if (path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.data(), path.size());

  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  // kDaemon with kWarning gives 3 * 8 + 4 = 28.
  const int pri = static_cast<int>(facility) * 8 + static_cast<int>(severity);
  std::string line = fmt::format("<{}>{} {}[{}]: {}", pri, stamp, tag, ::getpid(), text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  ::sendto(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
}

}  // namespace futils
