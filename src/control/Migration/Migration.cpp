/*
 * Moves the debug server blocks of the sites from TCP to one unix socket per site. A pass first
 * prepares the socket directory, then scans the root directives, rewrites the files that still
 * need it, and asks nginx for a single reload at the end. The helpers split and rejoin a file
 * without touching its other lines, and a block already on a socket is passed over, which is what
 * lets the pass run again.
 */
#include "control/Migration/Migration.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/nginx/nginx.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace Migration {
namespace {

// The content as it is (no trimming, so the rest of the file stays
// byte for byte); empty when it cannot be read.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in.is_open()) text << in.rdbuf();
  return text.str();
}

// Joining the result with "\n" gives the text back: "a\n" becomes {"a", ""}, and an empty text
// becomes one empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

// Searches from the start after each cut. `what` must not be empty: it would be found forever.
void RemoveAll(std::string& text, std::string_view what) {
  for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

}  // namespace

void Start() { debugServerToSockets(); }

void debugServerToSockets() {
  const std::string tag = futils::GetCalleRuntime();
  // Prepared before the early return below, so the directory is there even when no debug file
  // exists.
  const std::string sockets = futils::Root("/run/nginx/status-servs");
  if (!futils::IsDirDirectory(sockets)) futils::CreateDir(sockets);
  futils::Chmod(sockets, 0755);
  futils::ChownFolder(sockets, "www-data", "www-data");

  const std::string dir = futils::Root("/etc/nginx/root-directives");
  const std::vector<std::string> names = futils::DirectoryScan(dir);
  if (names.empty()) return;

  bool changed = false;
  for (const std::string& name : names) {
    if (!name.starts_with("ServerDebug")) continue;
    // "ServerDebug.7.conf" leaves "7"; a rest that reads as 0, such as "x", names no site and is
    // skipped.
    std::string id_text = name;
    RemoveAll(id_text, "ServerDebug.");
    RemoveAll(id_text, ".conf");
    const std::int64_t id = futils::StrToInt(id_text);
    if (id == 0) continue;

    const std::string path = dir + "/" + name;
    std::vector<std::string> lines = SplitLines(ReadAll(path));
    auto is_listen = [](const std::string& line) {
      return futils::Trim(line).starts_with("listen");
    };
    auto on_socket = [](const std::string& line) {
      return line.find("unix:") != std::string::npos;
    };
    // A block that already listens on its socket is migrated: a second
    // listener on the same socket would make nginx refuse the reload.
    const bool migrated = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return is_listen(line) && on_socket(line);
    });
    for (std::string& line : lines) {
      if (migrated) break;
      if (!is_listen(line) || on_socket(line)) continue;
      rplog::Warn("{} Service ID {}, migrate to unix configuration", tag, id);
      // The whole line is replaced, so options after the old address go with it.
      line = fmt::format("\tlisten unix:{}/{}.sock;", sockets, id);
      if (auto w = futils::ReplaceFile(path, fmt::format("{}", fmt::join(lines, "\n"))); !w) {
        rplog::Error("{} {}", tag, w.error().text());
      }
      changed = true;
      // A site has one socket, so further TCP listeners keep their ports.
      break;
    }
    rplog::Debug("Found file {} ({})", path, id);
  }
  if (!changed) return;
  rplog::Warn("{} Migration ServerDebug -> reloading", tag);
  nginx::Reload();
}

}  // namespace Migration
