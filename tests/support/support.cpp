/*
 * Gives tests a throwaway root directory, checks that the suite's servers answer, and supplies
 * small stub servers and helpers for files, processes and HTTP. The root travels through
 * REVERSE_PROXY_ROOT: TempRoot points it at a new directory and later restores the old value,
 * while SuiteRoot goes on returning the value the process started with. Each stub HTTP server runs
 * one thread that handles connections in turn, and its destructor shuts the socket down, joins the
 * thread and only then closes the descriptor. Many setup steps report trouble as a test failure
 * and carry on or return false, so callers have to look at the result.
 */
#include "support/support.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/futils/process.h"
#include "core/sockets/settings.h"

namespace testsupport {

namespace {

// The variable is read once, on the first call, and an unset one becomes the empty string, which
// Require treats as "not started through the script".
std::string& InitialRoot() {
  static std::string root = [] {
    const char* r = std::getenv("REVERSE_PROXY_ROOT");
    return std::string(r == nullptr ? "" : r);
  }();
  return root;
}

// Initialised before main so that a TempRoot cannot hide it.
const bool kRootRemembered = (InitialRoot(), true);

// Connects instead of looking for the file, because a socket file outlives the server that made
// it.
bool SocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which comes from the zeroed addr.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Adds the test failure itself, so a caller only has to return when this is false.
bool Require(const std::string& name, const std::string& socket) {
  (void)kRootRemembered;
  if (SuiteRoot().empty()) {
    ADD_FAILURE() << name << " is not running: REVERSE_PROXY_ROOT is not set; run the tests "
                  << "through scripts/test.sh, which starts " << name;
    return false;
  }
  if (!SocketAnswers(SuiteRoot() + socket)) {
    ADD_FAILURE() << name << " is not running on " << SuiteRoot() + socket
                  << "; start it with scripts/services.sh start " << SuiteRoot();
    return false;
  }
  return true;
}

}  // namespace

std::string SuiteRoot() { return InitialRoot(); }

namespace {

// Settings written by one test would otherwise reach the shared key/value
// server over TCP and be read back by another test running beside it.
void EnterPrivateNetwork() {
  // Only the calling thread and threads or processes it starts later move to the new namespace, so
  // this has to come before any thread that uses the network. Unix sockets reached by path still
  // work, which keeps the links of LinkServerSockets usable.
  if (::unshare(CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    ADD_FAILURE() << "cannot read the loopback flags";
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) ADD_FAILURE() << "cannot bring loopback up";
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

// The reason for a false result is written to `why`, which must not be null.
bool EnterPrivateMounts(std::string* why) {
  std::error_code ec;
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
                                     std::filesystem::directory_iterator());
  // unshare moves only the calling thread, so threads started earlier would go on seeing the old
  // mounts. If the task directory cannot be read the count is 0, which is refused as well.
  if (threads != 1) {
    // A fault of the test, not of the machine.
    ADD_FAILURE() << "EnterPrivateMounts after threads started (" << threads << " threads)";
    *why = "called too late";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    *why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  // A new mount namespace can still share mount events with the one it was copied from; making the
  // whole tree private keeps the test's mounts from reaching the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("making / private: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Roots may nest if they are destroyed in reverse order, since each restores the value it found.
// When mkdtemp fails path_ stays empty and the variable is left unchanged.
TempRoot::TempRoot(Network network) {
  if (network == Network::kPrivate) EnterPrivateNetwork();
  const char* prev = std::getenv("REVERSE_PROXY_ROOT");
  had_previous_ = prev != nullptr;
  // Copied before setenv below, which may invalidate the pointer getenv gave. had_previous_ keeps
  // an unset variable apart from one set to an empty value.
  if (had_previous_) previous_ = prev;
  std::string tmpl = "/tmp/rptr.XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  // mkdtemp creates the directory with mode 0700; the chmod that follows lets processes of other
  // users pass through it.
  path_ = made;
  ::chmod(path_.c_str(), 0755);
  ::setenv("REVERSE_PROXY_ROOT", path_.c_str(), 1);
}

namespace {

// The daemon leaves nginx running when it ends, as it does on an appliance;
// an nginx started under a test's root ends with the root, or it would
// outlive the test and its removed files.
void StopNginxUnder(const std::string& root) {
  const int pid = futils::GetPIDFromFile(root + "/run/nginx.pid");
  if (!futils::ProcessExists(pid)) return;
  // Not ours when the pid was reused.
  if (futils::ProcessCommandLine(pid).find(root + "/") == std::string::npos) return;
  if (::kill(pid, SIGTERM) != 0) return;
  // Waits up to 500 * 20 ms = 10 seconds for the process to go, so that the root is not normally
  // removed under a running nginx.
  for (int i = 0; i < 500 && futils::ProcessExists(pid); ++i) ::usleep(20000);
}

}  // namespace

// nginx is stopped first because its pid file lies in the directory that is removed last.
TempRoot::~TempRoot() {
  if (!path_.empty()) StopNginxUnder(path_);
  if (had_previous_) {
    ::setenv("REVERSE_PROXY_ROOT", previous_.c_str(), 1);
  } else {
    ::unsetenv("REVERSE_PROXY_ROOT");
  }
  // With an error code remove_all reports failure instead of throwing, which in a destructor would
  // end the process.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// Targets come from SuiteRoot, as REVERSE_PROXY_ROOT already names the temporary root by now.
// Errors are dropped, so a second call leaves existing links as they are.
void TempRoot::LinkServerSockets() const {
  for (const char* sock : {"/run/redis/redis.sock", "/run/zelmem.sock"}) {
    const std::filesystem::path target = SuiteRoot() + sock;
    const std::filesystem::path link = path_ + sock;
    std::error_code ec;
    std::filesystem::create_directories(link.parent_path(), ec);
    std::filesystem::create_symlink(target, link, ec);
  }
}

SyslogCatcher::SyslogCatcher(const std::string& root, std::string_view socket)
    : path_(root + std::string(socket)) {
  std::error_code ec;
  // bind creates the socket file itself: its directory has to exist, and a file left at the path
  // would make it fail.
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), std::min(path_.size(), sizeof addr.sun_path - 1));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot bind " << path_;
  }
}

SyslogCatcher::~SyslogCatcher() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

// Collects datagrams until none arrives for 100 ms, one entry for each. lines_ is kept between
// calls, so every call returns all entries since the start, not just the new ones.
std::vector<std::string> SyslogCatcher::Lines() {
  char buf[65536];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    lines_.emplace_back(buf, static_cast<size_t>(n));
  }
  return lines_;
}

bool RequireRedis() { return Require("Redis", "/run/redis/redis.sock"); }
bool RequireMemcached() { return Require("memcached", "/run/zelmem.sock"); }
bool RequirePostgres() { return Require("PostgreSQL", "/run/ZelmarStats/.s.PGSQL.5432"); }

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Overlapping matches count, since the search resumes one character further: "aa" occurs twice in
// "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int ThreadsNamed(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // comm ends in a newline, and the kernel keeps at most 15 characters of a thread name, so a
    // longer `name` never matches. A thread that ends during the loop reads as empty and is not
    // counted.
    if (ReadFile((task.path() / "comm").string()) == name + "\n") ++n;
  }
  return n;
}

// Counts lock records, so two separate locked ranges of one file give 2. These locks belong to the
// process, whichever thread took them; a file that cannot be examined gives 0.
int PosixLocksHeld(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The kernel writes the file as "%02x:%02x:%lu" (device major, minor, inode).
  char id[64];
  // Device numbers are in hexadecimal and the inode in decimal: major 253, minor 1 and inode 1234
  // give "fd:01:1234".
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  const std::string pid = std::to_string(::getpid());
  std::ifstream in("/proc/locks");
  int held = 0;
  // "1: POSIX  ADVISORY  READ 4242 fd:01:1234 128 128"; a lock still
  // waited for has "->" after the number and is not held.
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, owner, file;
    fields >> number >> kind >> mode >> access >> owner >> file;
    if (kind == "POSIX" && owner == pid && file == id) ++held;
  }
  return held;
}

// The pauses double from 1 ms up to 32 and then stay at 50, so quick conditions return quickly and
// slow ones cost little. At the limit the condition is asked once more, in case it came true
// during the last pause.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

std::string RestGet(const TempRoot& root, const std::string& path, const std::string& header) {
  const std::string out =
      Capture("curl -s --max-time 30 -w '\\n%{http_code}' " +
              (header.empty() ? std::string() : "-H '" + header + "' ") + "--unix-socket " +
              root("/run/reverse-proxy.sock") + " http://localhost" + path);
  // curl appends the status after the body, and this moves it to the front: "ok\n200" becomes
  // "200\nok". The last newline is the one to split at, as the body may hold others. Without any
  // answer curl writes 000 as the status.
  const auto nl = out.rfind('\n');
  return out.substr(nl + 1) + "\n" + out.substr(0, nl);
}

std::string HttpGet(int port, const std::string& target, const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + target + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
    }
  }
  ::close(fd);
  return answer;
}

// `max` counts bytes of the input, not of the result, and dots after the closing quote show that
// it was cut. A newline appears as \x0a.
std::string Shown(std::string_view v, std::size_t max) {
  std::string out = "\"";
  for (const char c : v.substr(0, max)) {
    // Bytes from 0x80 up are negative where char is signed; unsigned, they take the hexadecimal
    // branch with two digits.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + (v.size() > max ? "\"..." : "\"");
}

// Runs the command through the shell and returns its standard output only; a caller that wants
// errors adds 2>&1. The exit status is dropped, and a failed popen looks like a silent command.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

namespace {

// A listening TCP socket on 127.0.0.1:`port`, or -1.
int ListenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The next connection, -1 once the socket is shut down.
int AcceptOne(int fd) {
  while (true) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0 || errno != EINTR) return c;
  }
}

// What arrives up to the end of the request's head.
std::string ReadHead(int c) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  return request;
}

}  // namespace

StubHttpServer::StubHttpServer(int port) : fd_(ListenLoopback(port)) {
  if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
}

StubHttpServer::~StubHttpServer() {
  // On Linux shutdown wakes a thread blocked in accept, while close would not. The descriptor is
  // closed after the join so that its number cannot be reused while Serve still holds it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void StubHttpServer::Serve() {
  while (true) {
    const int c = AcceptOne(fd_);
    if (c < 0) return;  // shut down
    std::string request = ReadHead(c);
    std::istringstream lines(request);
    std::string method, path, line, real_ip;
    lines >> method >> path;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string lower = line;
      // Header names are case-insensitive, so the comparison uses a lower-case copy and the value
      // is taken from the original line.
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower.rfind("x-real-ip:", 0) == 0) real_ip = line.substr(line.find(':') + 1);
    }
    real_ip.erase(0, real_ip.find_first_not_of(' '));
    const std::string body = "stub " + method + " " + path + " X-Real-IP=" + real_ip + "\n";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

AnswerServer::AnswerServer(int port, int status, std::string body)
    : fd_(ListenLoopback(port)), status_(status), body_(std::move(body)) {
  // The thread starts in the constructor's body, when all members are initialised. status_ and
  // body_ do not change afterwards, so Serve reads them without the lock.
  if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
}

AnswerServer::AnswerServer(const std::string& path, int status, std::string body)
    : status_(status), body_(std::move(body)), path_(path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ::unlink(path.c_str());
  // A path too long for sun_path was cut by snprintf above; testing the length first keeps bind
  // from creating a socket under the shortened name. With fd_ at -1 no thread starts and the
  // destructor has nothing to stop.
  if (path.size() >= sizeof(addr.sun_path) ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd_, 64) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  ::chmod(path.c_str(), 0666);  // nginx's workers run as www-data
  thread_ = std::thread([this] { Serve(); });
}

AnswerServer::~AnswerServer() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Returns a copy made under the lock, because Serve may be appending at the same time.
std::vector<std::string> AnswerServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void AnswerServer::Serve() {
  while (true) {
    const int c = AcceptOne(fd_);
    if (c < 0) return;  // shut down
    std::string request = ReadHead(c);
    char buf[4096];
    // The body is read whole so that closing never resets the peer.
    std::string lower = request;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const auto head_end = request.find("\r\n\r\n");
    const auto cl = lower.find("\r\ncontent-length:");
    // A match behind the head would be body text, not a header, so it is ignored.
    if (head_end != std::string::npos && cl != std::string::npos && cl < head_end) {
      // "\r\ncontent-length:" is 17 characters long, so the number begins there; strtoul skips the
      // blank before it.
      const std::size_t want = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
      // The 4 is the blank line's "\r\n\r\n": with head_end 96 and 110 bytes read, 110 - 96 - 4 =
      // 10 bytes of body are already here.
      while (request.size() - head_end - 4 < want) {
        const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the reply is sent, so a client that has its answer finds its request line
      // in Requests().
      requests_.push_back(request.substr(0, request.find("\r\n")));
    }
    const std::string reply =
        "HTTP/1.1 " + std::to_string(status_) +
        " Answer\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
        "\r\nConnection: close\r\n\r\n" + body_;
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

void SetWafSettings(const WafSwitches& c) {
  EXPECT_TRUE(sockets::SET_INFO_INT("NginxHTTPModSecurity", c.installed));
  EXPECT_TRUE(sockets::SET_INFO_INT("EnableModSecurityIngix", c.enabled));
}

void WafOn() { SetWafSettings(kWafSwitchCases[0]); }

void PlaceRestyArchive(const std::string& root) {
  const std::string dir = root + "/usr/share/zelmar-core/bin/install";
  std::filesystem::create_directories(dir);
  const std::string src =
      (std::filesystem::path(RP_SOURCE_DIR) / "../share/lua/resty").lexically_normal().string();
  const std::string out =
      Capture("tar -czf '" + dir + "/resty.http.tar.gz' -C '" + src + "' http.lua 2>&1");
  // Capture gives no exit status, but tar is silent when it succeeds, so any output means failure.
  EXPECT_EQ(out, "") << "resty archive";
}

// The stubs do nothing and succeed, so code that finds its programs through this variable leaves
// the host's users and services alone. The variable stays set after the call.
std::string StubHostPrograms(const TempRoot& root) {
  const std::string dir = root("/stubs");
  std::filesystem::create_directories(dir);
  for (const char* name :
       {"useradd", "groupadd", "usermod", "setcap", "systemctl", "update-rc.d", "monit"}) {
    const std::string path = dir + "/" + name;
    WriteFile(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
  }
  ::setenv("REVERSE_PROXY_PROGRAM_DIRS", dir.c_str(), 1);
  return dir;
}

// A child process enters a network namespace of its own and sleeps there, which keeps the
// namespace alive. The constructor returns only after the child has reported over the pipe whether
// unshare worked.
NamespaceHolder::NamespaceHolder() {
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    const char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = '0';
  // The parent has closed its write end, so a child that dies early makes read return 0 instead of
  // blocking, and ok_ becomes false.
  ok_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
  ::close(ready[0]);
}

NamespaceHolder::~NamespaceHolder() {
  // The check matters: after a failed fork pid_ is -1, and kill with -1 signals every process it
  // may reach. waitpid then reaps the child, so no zombie remains.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace testsupport
