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
#include "core/futils/nofollow.h"
#include "core/futils/oserror.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace futils {

namespace {

// Any lstat failure but ENOENT counts as existing, so a path that cannot be examined still goes on
// to the real change. A dangling link exists too.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The strings in pw point into buf, which ends with this call, so just the two numeric ids leave
// it.
Result<User> LookupUser(const std::string& name) {
  std::array<char, 16384> buf;
  passwd pw{};
  passwd* out = nullptr;
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out);
  // getpwnam_r reports an unknown name as rc 0 with a null out; a nonzero rc is a failed lookup,
  // such as ERANGE when the entry outgrows buf.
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

// A link refused on the way is worth a warning: someone put it there.
void WarnRefused(const Error& e) {
  if (IsLinkRefused(e)) rplog::Warn("{} {}", GetCalleRuntime(), e.text());
}
void WarnRefused(const Result<>& r) {
  if (!r) WarnRefused(r.error());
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
  if (!fileExists(path)) return;
  WarnRefused(ChmodNoFollow(path, mode));
}

void ChmodFolder(std::string_view dir, mode_t mode) {
  if (dir.size() < 3) return;
  std::string path(dir);
  // The result is unused because the files get the mode with or without a star, unlike in
  // ChownFolder.
  StripStar(path);
  if (!IsDirDirectory(path)) return;
  auto opened = SafeDir::Open(path);
  if (!opened) return WarnRefused(opened.error());
  ::fchmod(opened->fd(), mode);
  auto entries = opened->List();
  if (!entries) return;
  for (const auto& e : *entries) {
    // Links are left alone: the target is never changed.
    if (!S_ISDIR(e.st.st_mode) && !S_ISLNK(e.st.st_mode)) {
      // Covers one level: subdirectories keep their mode, and a failed entry does not stop the
      // rest.
      WarnRefused(opened->Chmod(e.name, mode));
    }
  }
}

void ChownFile(const std::string& path, const std::string& user, const std::string& group) {
  if (!fileExists(path)) return;
  auto u = LookupUser(user);
  if (!u) return;
  auto gid = getGroupIDByName(group);
  // An unknown group ends the call here, whereas ChownFolder falls back to the user's primary
  // group.
  if (!gid) {
    rplog::Error("{} chowning group {} failed with {} {}", GetCalleRuntime(), path, -1,
                 gid.error().text());
    return;
  }
  WarnRefused(ChownNoFollow(path, u->uid, static_cast<gid_t>(*gid)));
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
  auto opened = SafeDir::Open(path);
  if (!opened) return WarnRefused(opened.error());
  // A directory has no other hard links: its descriptor is the directory.
  if (::fchown(opened->fd(), u->uid, gid) != 0) return;
  if (!with_files) return;
  auto entries = opened->List();
  if (!entries) return;
  for (const auto& e : *entries) {
    if (S_ISDIR(e.st.st_mode)) continue;
    // The first failure ends the loop, and entries changed before it keep their new owner.
    if (auto r = opened->Chown(e.name, u->uid, gid); !r) {
      WarnRefused(r);
      // WarnRefused has already logged a refused link, so the error line is for other causes.
      if (!IsLinkRefused(r.error())) {
        rplog::Error("{} chowning {} failed with {}", tag, EntryPath(path, e.name),
                     r.error().text());
      }
      return;
    }
  }
}

// Unlike ChownFolder, this hands failures to the caller. Both ids are resolved before anything is
// opened, so an unknown user or group leaves the tree untouched.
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
  auto top = OpenParent(dir);
  if (!top) {
    WarnRefused(top.error());
    return top.error();
  }
  // Walked through descriptors: no link on the way is ever followed.
  auto done = top->dir.ChownTree(top->name, u->uid, *gid);
  WarnRefused(done);
  return done;
}

// Asks the system's group database through getgrnam_r, while getGroupIDByName reads /etc/group
// itself, so a group supplied by another source can be found here and not there.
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

// Takes the first matching line: "www-data:x:33:" splits into "www-data", "x", "33" and "", and
// the digit loop makes 3, then 3 * 10 + 3 = 33.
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
      // The last field has no colon after it. Without this break npos + 1 would wrap to 0, nothing
      // would be removed and the loop would not end.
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
  // Running out of lines is the normal end; bad() tells a read error from it.
  if (in.bad()) return Fail(OsError("read", "/etc/group", errno));
  return Fail(fmt::format("group {} not found", group));
}

}  // namespace futils
