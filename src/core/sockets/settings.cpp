/*
 * Reads and writes settings held in three layers: the temp cache, the key/value server under
 * "SET:" keys, and one file per setting. A read takes the first layer that can answer, and a value
 * found in the file is copied back to the other two. A write updates the temp cache first and then
 * the file and the server, so a setting outlives the loss of its server copy. Since keys become
 * file names, each path is checked before it is used, and "!nil" stands for an empty setting.
 */
#include "core/sockets/settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <random>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/kvclient.h"
#include "core/sockets/tempcache.h"

namespace sockets {

namespace {

constexpr std::string_view kSettingsDir = "/etc/zelmar-core/settings/Daemons";
constexpr std::chrono::seconds kServerLifetime{172800};

// Keeps a key inside the settings directory: "..", or a name with a slash such as "a/b", would
// reach another place, and a NUL byte would cut the path short in the system calls.
bool ValidFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Logged once per refusal; the key may be hostile, the JSON line escapes it.
void RefuseKey(std::string_view key) {
  rplog::Error("{} refused settings key [{}]: it cannot name a settings file",
               futils::GetCalleRuntime(), key);
}

bool WwwData(uid_t& uid, gid_t& gid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[1024];
  // getpwnam_r returns 0 for an unknown user as well and then leaves `found` null, so both are
  // tested. On false, uid and gid are left unset.
  if (::getpwnam_r("www-data", &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return false;
  }
  uid = pw.pw_uid;
  gid = pw.pw_gid;
  return true;
}

void ChownWwwData(const std::string& path) {
  uid_t uid;
  gid_t gid;
  if (!WwwData(uid, gid)) return;
  // lchown changes a symbolic link itself, not its target. Only an interrupted call is repeated;
  // other errors are ignored.
  while (::lchown(path.c_str(), uid, gid) != 0 && errno == EINTR) {
  }
}

// The settings directory, readable by all and owned by the web console's
// user, made when missing.
void MakeSettingsDir() {
  const std::string dir = futils::Root(kSettingsDir);
  std::error_code ec;
  // An error is not handled here; without the directory, the open in WriteAtomically fails.
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  ChownWwwData(dir);
}

// Writes `content` to a new file beside `path` and renames it over `path`,
// so that readers see either the old or the new value, never none. The file
// is created with its final mode and owner.
bool WriteAtomically(const std::string& path, std::string_view content, mode_t mode, uid_t uid,
                     gid_t gid, bool set_owner) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto slash = path.rfind('/');
  // For "/dir/Foo" this gives "/dir/.Foo." and 16 hex digits. The temporary file must share the
  // directory because rename replaces a file atomically only within one filesystem. `path` has to
  // contain a slash, as the paths from SettingsFilePath do.
  const std::string tmp =
      fmt::format("{}/.{}.{:016x}", path.substr(0, slash), path.substr(slash + 1), rng());
  // O_EXCL refuses a name that is already taken. The umask may remove bits from `mode` at
  // creation, hence the fchmod that follows.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);
  if (set_owner) {
    while (::fchown(fd, uid, gid) != 0 && errno == EINTR) {
    }
  }
  bool ok = true;
  // write may accept only part of the data, so `done` advances by what was taken. Empty content
  // skips the loop and yields an empty file.
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the setting's
  // name on a file with missing content.
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Unlinks the entry unless it is a directory: a setting is never removed
// recursively.
void RemoveSettingsFile(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link to a directory is unlinked as a link.
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  ::unlink(path.c_str());
}

std::string ReadSettingsFile(const std::string& path, bool& exists) {
  exists = futils::FileExists(path);
  if (!exists) return "";
  return futils::FileGetContents(path);
}

// Steps 5 and 6 of a read once the file decides: remember and push.
std::string AnswerFromFile(const std::string& cache_key, const std::string& path) {
  bool exists = false;
  const std::string content = ReadSettingsFile(path, exists);
  // A missing file, an empty one and "!nil" all count as an empty setting, which is remembered
  // locally but not pushed to the server.
  if (!exists || content.empty() || content == "!nil") {
    SetTemp(cache_key, std::string());
    return "";
  }
  SetTemp(cache_key, content);
  SetCache(cache_key, content);
  return content;
}

}  // namespace

std::string sanitizeKey(std::string_view key) {
  std::string k(key);
  // Decoding comes first so that an escaped prefix is stripped too: "SET%3AFoo" becomes "SET:Foo"
  // and then "Foo". A key that cannot be decoded is kept as it is. Decoding can also bring in a
  // slash ("a%2Fb"), so the file name check has to run on the result.
  if (k.find('%') != std::string::npos) {
    if (auto u = futils::QueryUnescape(k)) k = std::move(*u);
  }
  if (k.rfind("SET:SET:", 0) == 0) k.erase(0, 8);
  if (k.rfind("SET:", 0) == 0) k.erase(0, 4);
  return k;
}

std::string SettingsFilePath(std::string_view file_name) {
  if (!ValidFileName(file_name)) return "";
  return futils::Root(kSettingsDir) + "/" + std::string(file_name);
}

std::string GET_INFO_STR(std::string_view key) {
  if (key.size() < 2) return "";
  const std::string clean = sanitizeKey(key);
  const std::string path = SettingsFilePath(clean);
  if (path.empty()) {
    RefuseKey(key);
    return "";
  }
  const std::string cache_key = "SET:" + clean;

  if (auto cached = TempCache().GetText(cache_key)) {
    if (*cached == "!nil") return "";
    return std::move(*cached);
  }

  // Passes the original key, because memcacheGet does its own cleaning and prefixing.
  auto server = memcacheGet(key);
  if (!server) return AnswerFromFile(cache_key, path);

  const std::string answer(futils::Trim(*server));
  // An empty server answer is believed only when no file exists; with a file present, the file
  // decides, just as after a server error. "!nil" is not empty, so it is accepted here, cached as
  // it stands and answered as "".
  if (!answer.empty() || !futils::FileExists(path)) {
    SetTemp(cache_key, answer);
    return answer == "!nil" ? "" : answer;
  }
  return AnswerFromFile(cache_key, path);
}

std::int64_t GET_INFO_INT(std::string_view key) {
  const std::string_view k = futils::Trim(key);
  if (k.size() < 2) {
    rplog::Error("{} sent a key name < 2 [{}]", futils::GetCalleRuntime(), k);
    return 0;
  }
  const std::string v = GET_INFO_STR(k);
  const std::string_view t = futils::Trim(v);
  if (t.empty()) return 0;
  std::int64_t n = 0;
  std::string_view digits = t;
  // from_chars does not accept a leading plus sign. The whole text must then be a number in range:
  // "+12" gives 12, while "12abc", "1.5" and an overflowing value give 0.
  if (digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

bool GET_INFO_BOOL(std::string_view key) {
  const std::string v(futils::Trim(GET_INFO_STR(key)));
  // Any other text is false, including "yes", "on" and an empty or missing setting.
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

bool SET_INFO_STR(std::string_view key, std::string_view value) {
  const std::string v(futils::Trim(value));
  if (key.size() < 2) return true;
  const std::string clean = sanitizeKey(key);
  const std::string path = SettingsFilePath(clean);
  if (path.empty()) {
    RefuseKey(key);
    return false;
  }
  const std::string cache_key = "SET:" + clean;
  // The marker "!nil" lets GET_INFO_STR answer an emptied setting from the temp cache, without
  // asking the server or looking for the file.
  SetTemp(cache_key, v.empty() ? std::string("!nil") : v);

  if (v.empty()) {
    (void)ValkeyDelKey(cache_key);
    RemoveSettingsFile(path);
    return true;
  }

  MakeSettingsDir();
  uid_t uid = 0;
  gid_t gid = 0;
  // Without a www-data user the zero ids are not applied, and the new file keeps the owner it was
  // created with.
  const bool have_owner = WwwData(uid, gid);
  // Settings hold API keys and passwords: readable by the web console's
  // user, not by everyone.
  WriteAtomically(path, v, 0640, uid, gid, have_owner);

  // False tells the caller that the server did not take the value; by then it is already in the
  // temp cache and the file write has been tried. ReportServerFailure only limits the logging, not
  // the result.
  if (auto r = ValkeySetValue(cache_key, v, kServerLifetime); !r) {
    if (ReportServerFailure(r.error())) {
      rplog::Error("{} Error setting key: {}", futils::GetCalleRuntime(), r.error().text());
    }
    return false;
  }
  return true;
}

bool SET_INFO_INT(std::string_view key, std::int64_t number) {
  if (key.size() < 2) return true;
  const std::string path = SettingsFilePath(key);
  if (path.empty()) {
    RefuseKey(key);
    return false;
  }
  const std::string text = std::to_string(number);
  const std::string cache_key = "SET:" + sanitizeKey(key);
  SetTemp(cache_key, text);
  // Unlike in SET_INFO_STR, a server failure is at most logged here and does not change the
  // result.
  if (auto r = ValkeySetValue(cache_key, text, kServerLifetime);
      !r && ReportServerFailure(r.error())) {
    rplog::Error("{} Error setting key: {}", futils::GetCalleRuntime(), r.error().text());
  }

  struct stat st;
  // Read before the write, because the rename puts a new file in place and the old mode and owner
  // would be lost. The mask 07777 keeps the permission bits and drops the file type. A new file
  // gets 0644 and no change of owner.
  const bool existed = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!existed) MakeSettingsDir();
  const mode_t mode = existed ? (st.st_mode & 07777) : 0644;
  WriteAtomically(path, text, mode, existed ? st.st_uid : 0, existed ? st.st_gid : 0, existed);
  return true;
}

bool DELETE_KEY(std::string_view key) {
  // Checked before the server call, so a refused key deletes nothing. The server's result is
  // dropped below: over memcache, deleting an absent key counts as an error.
  const std::string path = SettingsFilePath(key);
  if (path.empty()) {
    RefuseKey(key);
    return false;
  }
  (void)ValkeyDelKey("SET:" + std::string(key));
  RemoveSettingsFile(path);
  return true;
}

void ResetTempCache(futils::SourceLocation requester) {
  std::string who =
      futils::CallerTag(requester.file_name(), requester.function_name(), requester.line());
  // "file[pkg.Func:12]" -> "file.pkg.Func.12"
  std::string file(requester.file_name());
#ifdef RP_SOURCE_DIR
  if (file.rfind(RP_SOURCE_DIR, 0) == 0) file.erase(0, std::string_view(RP_SOURCE_DIR).size());
#endif
  const auto open = who.find('[');
  // The last colon is the one before the line number, so colons within the function name are kept.
  const auto colon = who.rfind(':');
  const std::string function =
      open == std::string::npos ? "" : who.substr(open + 1, colon - open - 1);
  std::string description = fmt::format("{}.{}.{}", file, function, requester.line());
  std::replace(description.begin(), description.end(), '/', '.');
  rplog::Info("{} reset parameters...by {}", futils::GetCalleRuntime(), description);
  // Clearing the server's "SET:" entries as well makes later reads fall through to the files, from
  // which AnswerFromFile fills the server again.
  ResetMemoryCache();
  (void)ValkeyResetallKeys();
}

}  // namespace sockets
