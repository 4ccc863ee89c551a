#include "core/futils/syslog.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/futils/caller.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/ipclass/interfaces.h"
#include "storage/notifs/notifs.h"

namespace notifs {

namespace {

constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// A datagram socket connected to the unix socket at `path`, or -1.
int ConnectDatagram(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the local syslog takes datagrams, as opening it would tell.
bool SyslogReachable() {
  const int fd = ConnectDatagram(futils::Root("/dev/log"));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// One field of the journal's native protocol; a value holding a newline
// goes in the length-prefixed form.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out += value;
  } else {
    out += '\n';
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
    out += value;
  }
  out += '\n';
}

}  // namespace

bool TosyslogGen(std::string_view text_in, std::string_view tag) {
  std::string text(text_in);
  if (tag == "network") Journal(text, futils::GetCalleRuntime(), "network");
  if (tag == "hacluster-client") {
    std::string iface = sockets::GET_INFO_STR("HaClusterClientInterface");
    if (iface.empty()) iface = ipclass::DefaultInterface();
    if (iface.size() > 1) {
      const std::string address = ipclass::InterfaceToIPv4(iface);
      if (address.size() > 3) text = fmt::format("({}) {}", address, text);
    }
  }
  if (!SyslogReachable()) return false;
  rplog::Debug("{}", text);
  futils::SyslogSend(futils::SyslogFacility::kKern, futils::SyslogSeverity::kNotice, tag, text);
  return true;
}

void MonitSyslog(std::string_view message, std::string_view application, std::string_view name) {
  if (!SyslogReachable()) return;
  futils::SyslogSend(futils::SyslogFacility::kKern, futils::SyslogSeverity::kInfo, "monit",
                     fmt::format("'{}' {}: {}", application, message, name));
}

void Journal(std::string_view text_in, std::string_view tag, std::string_view identifier) {
  const std::string_view text = futils::Trim(text_in);
  if (text.empty()) return;
  // The journal's own socket under the root prefix, written in its native
  // protocol, so that tests can stand in for journald.
  const int fd = ConnectDatagram(futils::Root(kJournalSocket));
  if (fd >= 0) {
    std::string message;
    AppendField(message, "MESSAGE", fmt::format("[{}] {}", tag, text));
    AppendField(message, "PRIORITY", "6");
    AppendField(message, "SYSLOG_IDENTIFIER", identifier);
    const ssize_t sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::close(fd);
    if (sent == static_cast<ssize_t>(message.size())) return;
  }
  rplog::Debug("{}  {}\n", tag, text);
}

}  // namespace notifs
