#include "support/support.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

std::string& InitialRoot() {
  static std::string root = [] {
    const char* r = std::getenv("REVERSE_PROXY_ROOT");
    return std::string(r == nullptr ? "" : r);
  }();
  return root;
}

// Initialised before main so that a TempRoot cannot hide it.
const bool kRootRemembered = (InitialRoot(), true);

bool SocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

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

TempRoot::TempRoot() {
  const char* prev = std::getenv("REVERSE_PROXY_ROOT");
  had_previous_ = prev != nullptr;
  if (had_previous_) previous_ = prev;
  std::string tmpl = "/tmp/rptr.XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = made;
  ::chmod(path_.c_str(), 0755);
  ::setenv("REVERSE_PROXY_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (had_previous_) {
    ::setenv("REVERSE_PROXY_ROOT", previous_.c_str(), 1);
  } else {
    ::unsetenv("REVERSE_PROXY_ROOT");
  }
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool RequireRedis() { return Require("Redis", "/run/redis/redis.sock"); }
bool RequireMemcached() { return Require("memcached", "/run/zelmem.sock"); }
bool RequirePostgres() { return Require("PostgreSQL", "/run/ZelmarStats/.s.PGSQL.5432"); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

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

}  // namespace testsupport
