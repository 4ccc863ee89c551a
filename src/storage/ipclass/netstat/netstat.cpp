/*
 * Finds the processes that hold a local IPv4 TCP address by joining two views of the kernel on the
 * socket inode. WhoListens first reads the socket table, which gives address and inode, then walks
 * the descriptor links under "/proc", which give inode and pid. The two are read one after the
 * other, not as one snapshot, so a socket opened or closed in between can be left out. Nothing is
 * kept between calls, and each call scans the processes again.
 */
#include "storage/ipclass/netstat/netstat.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace netstat {

namespace {

// Runs of blanks count as one separator, which the padded columns of the table need. A blank line
// gives an empty list.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// The names in `dir`, sorted; fails when the directory cannot be listed.
futils::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return futils::Fail(fmt::format("open {}: {}", dir, std::strerror(errno)));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order. Sorting as text makes the outcome repeatable, with "10" before "9".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The kernel prints the address as one 32-bit number, so on a little-endian machine the octets
// come out reversed. "0101A8C0" is read as 1, 1, 168, 192 and printed from the back as
// 192.168.1.1.
std::string parseIPHex(std::string_view hex) {
  int bytes[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * 2;
    if (at + 2 > hex.size()) break;
    int value = 0;
    const char* first = hex.data() + at;
    const auto [end, ec] = std::from_chars(first, first + 2, value, 16);
    // Both characters must be hex digits. Without the check on the end, "1G" would pass as 1
    // instead of becoming 0.
    bytes[i] = (ec == std::errc() && end == first + 2) ? value : 0;
  }
  return fmt::format("{}.{}.{}.{}", bytes[3], bytes[2], bytes[1], bytes[0]);
}

bool isNumeric(std::string_view text) {
  // from_chars does not accept a plus sign, so a leading sign is taken off first. A sign alone
  // leaves nothing and is refused below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Skips the heading and lines with fewer than 10 fields, but one unreadable port fails the whole
// table instead of giving a partial list.
futils::Result<std::vector<TCPConnection>> parseTCPTable(std::string_view table) {
  std::vector<TCPConnection> out;
  std::size_t start = 0;
  bool heading = true;
  // The "<=" gives one more pass after a final newline. That pass sees an empty line, which the
  // field count drops.
  while (start <= table.size()) {
    std::size_t nl = table.find('\n', start);
    if (nl == std::string_view::npos) nl = table.size();
    const std::string_view line = table.substr(start, nl - start);
    start = nl + 1;
    if (heading) {
      heading = false;
      continue;
    }
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 10) continue;
    const std::string& local = f[1];
    const std::size_t colon = local.find(':');
    const std::string ip = local.substr(0, colon);
    // An address without a colon leaves the port text empty, which is reported below as invalid
    // syntax.
    const std::string port_hex = colon == std::string::npos ? "" : local.substr(colon + 1);
    std::uint32_t port = 0;
    const auto [end, ec] =
        std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
    if (port_hex.empty() || ec != std::errc() || end != port_hex.data() + port_hex.size()) {
      return futils::Fail(fmt::format(
          "strconv.ParseUint: parsing \"{}\": {}", port_hex,
          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    }
    out.push_back({fmt::format("{}:{}", parseIPHex(ip), port), f[9]});
  }
  return out;
}

futils::Result<std::vector<TCPConnection>> getListeningTCPPorts() {
  std::ifstream in("/proc/net/tcp");
  if (!in) {
    return futils::Fail(fmt::format("open /proc/net/tcp: {}", std::strerror(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return futils::Fail("read /proc/net/tcp: input/output error");
  return parseTCPTable(text.str());
}

futils::Result<std::map<std::string, std::string>> getTCPConnections() {
  auto entries = ListDir("/proc");
  if (!entries) return entries.error();
  std::map<std::string, std::string> owners;
  for (const std::string& name : *entries) {
    // Process directories are the numeric names; entries such as "self" are passed over.
    if (!isNumeric(name)) continue;
    const std::string dir = "/proc/" + name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto fds = ListDir(dir + "/fd");
    // The process may have ended, or its descriptors may not be readable by this user. It is then
    // left out, and its sockets have no owner in the map.
    if (!fds) continue;
    for (const std::string& fd : *fds) {
      char link[256];
      const ssize_t n = ::readlink((dir + "/fd/" + fd).c_str(), link, sizeof(link) - 1);
      if (n <= 0) continue;
      // readlink does not end the text with a zero byte, so the length has to come from its return
      // value.
      const std::string_view target(link, static_cast<std::size_t>(n));
      if (target.find("socket:[") == std::string_view::npos) continue;
      // "socket:[4242]" is cut after the bracket to "4242]", and the next line drops the last
      // character.
      std::string_view inode = target.substr(target.find('[') + 1);
      if (!inode.empty()) inode.remove_suffix(1);
      owners[std::string(inode)] = name;
    }
  }
  return owners;
}

std::vector<std::int64_t> WhoListens(std::string_view address, int port) {
  std::vector<std::int64_t> pids;
  auto table = getListeningTCPPorts();
  if (!table) {
    rplog::Error("{} Error getting listening TCP ports: {}", futils::GetCalleRuntime(),
                 table.error().text());
    return pids;
  }
  // The comparison is on text, so the address must be written as parseIPHex prints it and the port
  // in decimal.
  const std::string key = fmt::format("{}:{}", address, port);
  auto owners = getTCPConnections();
  if (!owners) {
    rplog::Error("{} Error getting TCP connections: {}", futils::GetCalleRuntime(),
                 owners.error().text());
    return pids;
  }
  for (const TCPConnection& c : *table) {
    const auto owner = owners->find(c.Inode);
    // The state column is not looked at. Each matching line adds a pid, so a process with a
    // listener and one accepted connection on that port appears twice.
    if (owner == owners->end() || c.LocalAddress != key) continue;
    pids.push_back(futils::StrToInt(owner->second));
  }
  return pids;
}

}  // namespace netstat
