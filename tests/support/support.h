// Helpers shared by the tests: private roots, running servers, fixtures.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// The root that scripts/test.sh exported, where the servers run; empty when
// the tests run outside it.
std::string SuiteRoot();

// Whether a TempRoot also gives the test a network of its own.
enum class Network {
  // A new network namespace with only loopback up: the suite's servers are
  // out of reach over TCP (their unix sockets stay reachable, see
  // LinkServerSockets), and fixed ports never meet another test's.
  kPrivate,
  // The suite's network, where Redis and memcached answer on their TCP ports.
  kSuite,
};

// A fresh directory made the root prefix for the life of the object; the
// previous REVERSE_PROXY_ROOT comes back afterwards. Use it in every test
// that writes files. Each test case runs as a process of its own, so the
// private network lasts until the process ends.
class TempRoot {
 public:
  explicit TempRoot(Network network = Network::kPrivate);
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // path() + p, for a path given as the daemon sees it ("/etc/nginx").
  std::string operator()(std::string_view p) const { return path_ + std::string(p); }
  // Links the suite root's Redis and memcached unix sockets into this root,
  // so the daemon's clients reach them at their usual paths.
  void LinkServerSockets() const;

 private:
  std::string path_;
  std::string previous_;
  bool had_previous_ = false;
};

// Gives the test process a mount namespace of its own (mounts made after it
// stay private and end with the process), so that a test can mount a small
// file system under its root. Call it before the test starts any thread
// (only the calling thread would change namespace; a later call fails the
// test). Returns false with the reason when mount namespaces are not
// available here.
bool EnterPrivateMounts(std::string* why);

// Fails the current test with a message naming the server when the unix
// socket (under the suite root) does not answer. Use as
//   if (!RequireRedis()) return;
bool RequireRedis();
bool RequireMemcached();
bool RequirePostgres();

// Receives what the daemon sends to Root("/dev/log") while it lives (or
// what nginx sends to another socket of the root).
class SyslogCatcher {
 public:
  // Binds the datagram socket at root + `socket`.
  explicit SyslogCatcher(const std::string& root, std::string_view socket = "/dev/log");
  ~SyslogCatcher();
  SyslogCatcher(const SyslogCatcher&) = delete;
  SyslogCatcher& operator=(const SyslogCatcher&) = delete;
  // Every datagram received so far (waits briefly for late ones).
  std::vector<std::string> Lines();

 private:
  int fd_ = -1;
  std::string path_;
  std::vector<std::string> lines_;
};

// A plain HTTP/1.1 backend on 127.0.0.1:`port` for requests through nginx:
// every request is answered 200 with the body
//   "stub <method> <path> X-Real-IP=<value of that header>\n".
// Stops with the object.
class StubHttpServer {
 public:
  explicit StubHttpServer(int port);
  ~StubHttpServer();
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  void Serve();
  int fd_ = -1;
  std::thread thread_;
};

// A one-answer HTTP/1.1 server for the services nginx's Lua asks: on
// 127.0.0.1:`port`, or on the unix socket `path` when given. Every request
// gets `status` with `body` and "Connection: close"; the request lines
// (method and target) are kept in order of arrival.
class AnswerServer {
 public:
  AnswerServer(int port, int status, std::string body = "");
  AnswerServer(const std::string& path, int status, std::string body = "");
  ~AnswerServer();
  AnswerServer(const AnswerServer&) = delete;
  AnswerServer& operator=(const AnswerServer&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::vector<std::string> Requests();

 private:
  void Serve();
  int fd_ = -1;
  int status_;
  std::string body_;
  std::string path_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Places our Lua HTTP client as the appliance ships it: the archive
// root + "/usr/share/zelmar-core/bin/install/resty.http.tar.gz" holding
// "http.lua".
void PlaceRestyArchive(const std::string& root);

// Settings of a WAF installed and enabled (NginxHTTPModSecurity and
// EnableModSecurityIngix 1): ModSecurity can be on in the texts built after.
void WafOn();

// The switches ModSecurity depends on, one row per way of being on or off.
struct WafSwitches {
  const char* name;
  bool module;             // ModSecurity's module in nginx
  std::int64_t installed;  // NginxHTTPModSecurity
  std::int64_t enabled;    // EnableModSecurityIngix
  bool waf;                // ModSecurity can be on
};
inline constexpr WafSwitches kWafSwitchCases[] = {
    {"module present, WAF on", true, 1, 1, true},
    {"module absent", false, 1, 1, false},
    {"WAF not installed", true, 0, 1, false},
    {"WAF globally disabled", true, 1, 0, false},
};
// Stores the two settings of `c`.
void SetWafSettings(const WafSwitches& c);

// How long a test waits for something that is bound to happen: long enough
// for a machine busy with builds, and still well inside CTest's limit.
inline constexpr std::chrono::seconds kWaitLimit{60};

// Polls `done` (every few milliseconds, then less often) until it holds or
// `limit` has passed; returns its last answer. Wait on the condition itself,
// never on a fixed sleep: under load anything may take seconds.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit);

// Whole content of a file, untrimmed; empty when missing.
std::string ReadFile(const std::string& path);

// How many times `part` stands in `text`, overlaps counted.
std::size_t Count(const std::string& text, const std::string& part);
void WriteFile(const std::string& path, std::string_view content);

// The POSIX locks this process holds on the file at `path` (its inode now),
// as /proc/locks lists them; 0 when the file is missing. SQLite's
// connections hold them, and any close of another descriptor of the file
// drops them all.
int PosixLocksHeld(const std::string& path);

// The threads of this process whose name (pthread_setname_np) is `name`.
int ThreadsNamed(const std::string& name);

// One row of a table test of the site caches: a statement run on nginx.db
// (nullptr: the database stays as it is), then the cache work for `site`.
struct SiteStep {
  const char* name;
  const char* sql;
  std::int64_t site;
};

// One HTTP/1.0 GET of `target` with Host `host` on 127.0.0.1:`port`: the
// whole answer, empty when none came (only a hang meets the 60 s limit).
// The request side stays open: a half-close reads to nginx as a client that
// left, and it drops a proxied request.
std::string HttpGet(int port, const std::string& target, const std::string& host);

// "<status code>\n<body>" of a GET of `path` on the daemon's REST socket
// under `root` (curl), with one extra "Name: value" header when given.
std::string RestGet(const TempRoot& root, const std::string& path, const std::string& header = "");

// A byte string as a C string literal for failure messages: quotes and
// backslashes escaped, bytes outside printable ASCII as \xHH, cut after
// `max` bytes.
std::string Shown(std::string_view v, std::size_t max = 120);

// Runs a shell line and returns its standard output (test helper only).
std::string Capture(const std::string& command);

// A child that holds a network namespace of its own until the object goes:
// the far ends of veth links move there, so that the test's namespace shows
// only the links a test makes. Fork it before the test starts any thread.
class NamespaceHolder {
 public:
  NamespaceHolder();
  ~NamespaceHolder();
  NamespaceHolder(const NamespaceHolder&) = delete;
  NamespaceHolder& operator=(const NamespaceHolder&) = delete;

  // False when the child could not be started or has no namespace of its own.
  bool ok() const { return ok_; }
  // The child's pid as text, for "ip link set ... netns" and "nsenter -t".
  std::string pid() const { return std::to_string(pid_); }

 private:
  int pid_ = -1;
  bool ok_ = false;
};

// Stubs (exit 0) under <root>/stubs for the programs with which the daemon
// changes the host (users, groups, capabilities, services), and
// REVERSE_PROXY_PROGRAM_DIRS pointing there, for tests that run the whole
// executable. Returns the directory.
std::string StubHostPrograms(const TempRoot& root);

}  // namespace testsupport
