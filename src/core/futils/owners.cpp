// Owners and modes of the file helpers. Nothing here follows a symbolic
// link to change an entry: a link planted in a directory the daemon hands to
// www-data must not give away the file it points to.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <functional>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/oserror.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace futils {

namespace {

bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
};

Result<User> LookupUser(const std::string& name) {
  std::array<char, 16384> buf;
  passwd pw{};
  passwd* out = nullptr;
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out);
  if (out == nullptr) {
    if (rc != 0) return Fail(fmt::format("user: lookup username {}: {}", name, ErrnoText(rc)));
    return Fail(fmt::format("user: unknown user {}", name));
  }
  return User{pw.pw_uid, pw.pw_gid};
}

// "/dir/" + name with "//" folded, as the callers have always written it.
std::string EntryPath(const std::string& dir, const std::string& name) {
  std::string p = dir + "/" + name;
  std::size_t at;
  while ((at = p.find("//")) != std::string::npos) p.replace(at, 2, "/");
  return p;
}

// Strips a trailing "*"; true when there was one.
bool StripStar(std::string& path) {
  if (!path.empty() && path.back() == '*') {
    path.pop_back();
    return true;
  }
  return false;
}

}  // namespace

void Chmod(const std::string& path, mode_t mode) {
  if (fileExists(path)) ::chmod(path.c_str(), mode);
}

void ChmodFolder(std::string_view dir, mode_t mode) {
  if (dir.size() < 3) return;
  std::string path(dir);
  StripStar(path);
  if (!IsDirDirectory(path)) return;
  ::chmod(path.c_str(), mode);
  for (const auto& name : DirectoryScan(path)) {
    // The kernel refuses modes on links themselves, which is what we want:
    // the target is never changed.
    ::fchmodat(AT_FDCWD, EntryPath(path, name).c_str(), mode, AT_SYMLINK_NOFOLLOW);
  }
}

void ChownFile(const std::string& path, const std::string& user, const std::string& group) {
  if (!fileExists(path)) return;
  auto u = LookupUser(user);
  if (!u) return;
  auto gid = getGroupIDByName(group);
  if (!gid) {
    rplog::Error("{} chowning group {} failed with {} {}", GetCalleRuntime(), path, -1,
                 gid.error().text());
    return;
  }
  ::lchown(path.c_str(), u->uid, static_cast<gid_t>(*gid));
}

void ChownFolder(std::string_view dir, const std::string& user, const std::string& group) {
  if (dir.size() < 3) return;
  std::string path(dir);
  const bool with_files = StripStar(path);
  if (!IsDirDirectory(path)) return;
  auto u = LookupUser(user);
  if (!u) return;
  auto gid_result = getGroupIDByName(group);
  const gid_t gid = gid_result ? static_cast<gid_t>(*gid_result) : u->gid;
  std::size_t at;
  while ((at = path.find("//")) != std::string::npos) path.replace(at, 2, "/");
  const std::string tag = GetCalleRuntime();
  rplog::Debug("{} chown {} {}:{}", tag, path, u->uid, gid);
  if (::lchown(path.c_str(), u->uid, gid) != 0) return;
  if (!with_files) return;
  for (const auto& name : DirectoryScan(path)) {
    const std::string entry = EntryPath(path, name);
    if (::lchown(entry.c_str(), u->uid, gid) != 0) {
      rplog::Error("{} chowning {} failed with {}", tag, entry, OsError("lchown", entry, errno));
      return;
    }
  }
}

Result<> ChownRecursive(const std::string& dir, const std::string& user, const std::string& group) {
  auto u = LookupUser(user);
  if (!u) {
    rplog::Error("ChownFolder({}) Error looking up user: {} {}", dir, user, u.error().text());
    return u.error();
  }
  auto gid = GidFromGroupName(group);
  if (!gid) {
    rplog::Error("ChownFolder({}) Error looking up Group: {} {}", dir, group, gid.error().text());
    return gid.error();
  }
  std::function<Result<>(const std::string&)> walk = [&](const std::string& path) -> Result<> {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Fail(OsError("lstat", path, errno));
    if (S_ISLNK(st.st_mode)) return {};
    if (::lchown(path.c_str(), u->uid, *gid) != 0) return Fail(OsError("lchown", path, errno));
    if (!S_ISDIR(st.st_mode)) return {};
    std::vector<std::string> names;
    for (const auto& n : DirectoryScan(path)) names.push_back(n);
    for (const auto& n : DirDirs(path)) names.push_back(n);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto r = walk(path == "/" ? "/" + n : path + "/" + n); !r) return r;
    }
    return {};
  };
  return walk(dir);
}

Result<gid_t> GidFromGroupName(const std::string& group) {
  std::array<char, 16384> buf;
  struct group gr {};
  struct group* out = nullptr;
  const int rc = ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &out);
  if (out != nullptr) return gr.gr_gid;
  const Error err = rc != 0
                        ? Fail(fmt::format("group: lookup groupname {}: {}", group, ErrnoText(rc)))
                        : Fail(fmt::format("group: unknown group {}", group));
  rplog::Error("GidFromGroupName({}) Error looking up Group:{}", group, err.text());
  return err;
}

Result<std::int64_t> getGroupIDByName(const std::string& group) {
  if (group == "root") return 0;
  std::ifstream in("/etc/group");
  if (!in) return Fail(OsError("open", "/etc/group", errno));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    for (;;) {
      const auto colon = rest.find(':');
      fields.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (fields.size() < 3 || fields[0] != group) continue;
    std::int64_t id = 0;
    for (char c : fields[2]) {
      if (c < '0' || c > '9') break;
      id = id * 10 + (c - '0');
    }
    return id;
  }
  if (in.bad()) return Fail(OsError("read", "/etc/group", errno));
  return Fail(fmt::format("group {} not found", group));
}

}  // namespace futils
