#include "storage/ipclass/netstat/netstat.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/futils/text.h"
#include "core/log/log.h"

namespace netstat {

namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

futils::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return futils::Fail(fmt::format("open {}: {}", dir, std::strerror(errno)));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string parseIPHex(std::string_view hex) {
  int bytes[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * 2;
    if (at + 2 > hex.size()) continue;
    int v = 0;
    auto [p, ec] = std::from_chars(hex.data() + at, hex.data() + at + 2, v, 16);
    bytes[i] = (ec == std::errc() && p == hex.data() + at + 2) ? v : 0;
  }
  return fmt::format("{}.{}.{}.{}", bytes[3], bytes[2], bytes[1], bytes[0]);
}

bool isNumeric(std::string_view text) {
  if (text.empty()) return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size();
}

futils::Result<std::vector<TCPConnection>> getListeningTCPPorts() {
  std::ifstream in("/proc/net/tcp");
  if (!in) return futils::Fail(fmt::format("open /proc/net/tcp: {}", std::strerror(errno)));
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();

  std::vector<TCPConnection> out;
  std::string_view rest(text);
  bool heading = true;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (heading) {
      heading = false;
      continue;
    }
    if (futils::Trim(line).empty()) continue;
    const auto f = Fields(line);
    if (f.size() < 10) continue;
    const auto colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view port_hex = f[1].substr(colon + 1);
    std::uint32_t port = 0;
    auto [p, ec] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
    if (ec != std::errc() || p != port_hex.data() + port_hex.size()) {
      return futils::Fail(
          fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", port_hex));
    }
    out.push_back(
        {fmt::format("{}:{}", parseIPHex(f[1].substr(0, colon)), port), std::string(f[9])});
  }
  return out;
}

futils::Result<std::map<std::string, std::string>> getTCPConnections() {
  auto entries = ListDir("/proc");
  if (!entries) return entries.error();
  std::map<std::string, std::string> owners;
  for (const std::string& name : *entries) {
    if (!isNumeric(name)) continue;
    const std::string fd_dir = fmt::format("/proc/{}/fd", name);
    auto fds = ListDir(fd_dir);
    if (!fds) continue;
    for (const std::string& fd : *fds) {
      char target[256];
      const std::string link = fmt::format("{}/{}", fd_dir, fd);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<std::size_t>(n));
      if (t.find("socket:[") == std::string_view::npos) continue;
      std::string_view inode = t.substr(t.find('[') + 1);
      if (!inode.empty()) inode.remove_suffix(1);
      owners[std::string(inode)] = name;
    }
  }
  return owners;
}

std::vector<int> WhoListens(std::string_view address, int port, futils::SourceLocation caller) {
  auto table = getListeningTCPPorts();
  if (!table) {
    rplog::Error("{} Error getting listening TCP ports: {}", futils::GetCalleRuntime(caller),
                 table.error().text());
    return {};
  }
  const std::string key = fmt::format("{}:{}", address, port);
  auto owners = getTCPConnections();
  if (!owners) {
    rplog::Error("{} Error getting TCP connections: {}", futils::GetCalleRuntime(caller),
                 owners.error().text());
    return {};
  }
  std::vector<int> pids;
  for (const TCPConnection& c : *table) {
    if (c.LocalAddress != key) continue;
    auto it = owners->find(c.Inode);
    if (it == owners->end()) continue;
    pids.push_back(static_cast<int>(futils::StrToInt(it->second)));
  }
  return pids;
}

}  // namespace netstat
