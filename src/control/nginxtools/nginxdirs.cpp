#include "control/nginxtools/nginxdirs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <limits.h>
#include <re2/re2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/nofollow.h"
#include "core/futils/oserror.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"

namespace nginxtools {
std::string DirectivePattern(std::string_view name) {
  return fmt::format(R"re((?m)^[ \t]*(?:{})[ \t]+("[^"\n]*"|'[^'\n]*'|[^\s;"']+))re", name);
}

std::vector<std::string> DirectiveArguments(const RE2& directive, const std::string& text) {
  std::vector<std::string> out;
  re2::StringPiece input(text);
  std::string arg;
  while (RE2::FindAndConsume(&input, directive, &arg)) {
    if (arg.size() >= 2 && (arg.front() == '"' || arg.front() == '\'')) {
      arg = arg.substr(1, arg.size() - 2);
    }
    out.push_back(std::move(arg));
  }
  return out;
}

namespace {

const RE2 kPathDirective(DirectivePattern("[a-z_]+_(?:temp|cache)_path"));
const RE2 kInclude(DirectivePattern("include"));

// The main configuration includes every site file; more files than this
// are not read, so a tree of any size keeps the scan bounded.
constexpr std::size_t kMaxIncludedFiles = 50000;
// Names tried for a moved entry in one second.
constexpr int kAsideTries = 16;

// The text of a configuration file, links resolved; empty for what is no
// regular file: a pipe in the tree must not hold the daemon up.
std::string ConfText(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  const std::string resolved(real);
  std::free(real);
  auto text = futils::ReadRegularFile(resolved);
  return text && *text ? std::move(**text) : std::string();
}

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// The components of `path` but the empty ones and "."; ".." is refused.
futils::Result<std::vector<std::string>> Components(std::string_view path) {
  if (("/" + std::string(path) + "/").find("/../") != std::string::npos) {
    return futils::Fail(fmt::format("{}: holds \"..\"", path));
  }
  std::vector<std::string> out;
  for (const auto& part : std::filesystem::path(futils::CleanPath(path)).relative_path()) {
    out.push_back(part.string());
  }
  return out;
}

std::string LinkTarget(int dir, const std::string& name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof(buf));
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// Renames `name` in `dir` to a free "<name>.moved-<seconds>[-n]" and makes
// a directory of `mode` in its place. Another run may have moved it first.
futils::Result<> MoveAside(const futils::SafeDir& dir, const std::string& name, bool link,
                           mode_t mode, const std::string& tag) {
  const std::string path = dir.path() + (dir.path() == "/" ? "" : "/") + name;
  const std::string what =
      link ? fmt::format("a link to {}", futils::CommentSafe(LinkTarget(dir.fd(), name)))
           : std::string("no directory");
  const std::string stem = fmt::format("{}.moved-{}", name, futils::TimeStamp());
  std::string aside;
  bool gone = false;
  for (int n = 0; n < kAsideTries && aside.empty() && !gone; ++n) {
    const std::string candidate = n == 0 ? stem : fmt::format("{}-{}", stem, n);
    if (::renameat2(dir.fd(), name.c_str(), dir.fd(), candidate.c_str(), RENAME_NOREPLACE) == 0) {
      aside = candidate;
    } else if (errno == ENOENT) {
      gone = true;
    } else if (errno != EEXIST) {
      return futils::Fail(futils::OsError("rename", path, errno));
    }
  }
  if (aside.empty() && !gone) {
    return futils::Fail(fmt::format("{}: {}, and no free name to move it aside", path, what));
  }
  if (::mkdirat(dir.fd(), name.c_str(), mode) != 0 && errno != EEXIST) {
    return futils::Fail(futils::OsError("mkdir", path, errno));
  }
  if (!aside.empty()) {
    rplog::Warn(
        "{} {} was {} where nginx makes its directory as root: moved aside to {}, a "
        "directory made in its place",
        tag, path, what, aside);
  }
  return {};
}

}  // namespace

std::vector<std::string> NginxMadeDirs(std::string_view main_conf) {
  const std::string conf(main_conf);
  const std::string text = ConfText(conf);
  std::set<std::string> dirs;
  for (auto& d : DirectiveArguments(kPathDirective, text)) dirs.insert(std::move(d));
  const std::size_t slash = conf.rfind('/');
  const std::string base = slash == std::string::npos ? "." : conf.substr(0, slash);
  std::size_t files = 0;
  for (const std::string& include : DirectiveArguments(kInclude, text)) {
    const std::string pattern = include.starts_with('/') ? include : base + "/" + include;
    for (const std::string& file : Glob(pattern)) {
      if (++files > kMaxIncludedFiles) break;
      const std::string body = ConfText(file);
      // Most included files (site servers) name no such directory.
      if (body.find("_path") == std::string::npos) continue;
      for (auto& d : DirectiveArguments(kPathDirective, body)) dirs.insert(std::move(d));
    }
  }
  return {dirs.begin(), dirs.end()};
}

futils::Result<> MakeRealDir(std::string_view path) {
  const std::string tag = futils::GetCalleRuntime();
  if (!path.starts_with('/')) return futils::Fail(fmt::format("{}: not an absolute path", path));
  const auto components = Components(path);
  if (!components) return components.error();
  const std::vector<std::string>& parts = *components;
  auto dir = futils::SafeDir::Open("/");
  if (!dir) return dir.error();
  // Below a moved entry the rest of the path is made anew.
  bool made = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    // nginx's own mode for its directory; the worker passes through those
    // above it.
    const mode_t mode = i + 1 == parts.size() ? 0700 : 0755;
    struct stat st {};
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return futils::Fail(futils::OsError("stat", path, errno));
      // nginx makes the last one itself, or names what is missing.
      if (!made) return {};
      if (::mkdirat(dir->fd(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return futils::Fail(futils::OsError("mkdir", path, errno));
      }
    } else if (!S_ISDIR(st.st_mode)) {
      const bool link = S_ISLNK(st.st_mode);
      if (dir->trusted()) {
        // Root's own entry: a link is followed as nginx will, anything else
        // is nginx's to report.
        if (!link) return {};
        auto next = futils::SafeDir::Open(dir->path() + "/" + name);
        if (!next) return next.error();
        dir = std::move(next);
        continue;
      }
      if (auto moved = MoveAside(*dir, name, link, mode, tag); !moved) return moved.error();
      made = true;
    }
    auto next = dir->Sub(name);
    if (!next) return next.error();
    dir = std::move(next);
  }
  return {};
}

void KeepNginxDirsReal(std::string_view main_conf) {
  for (const std::string& dir : NginxMadeDirs(main_conf)) {
    if (auto r = MakeRealDir(dir); !r) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
    }
  }
}

}  // namespace nginxtools
