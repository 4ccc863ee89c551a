// A temporary appliance root for tests that run the real nginx: stub
// programs for what must never touch the host (setcap, useradd, groupadd,
// the daemon's own executable), runtime directories under the root, and
// whole configurations that log and keep their temporary files there.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "control/nginxtools/modules.h"
#include "core/futils/process.h"
#include "support/support.h"

namespace nginxtest {

class NginxRoot {
 public:
  NginxRoot() {
    stubs_ = root_("/stubs");
    for (const char* dir : {"/stubs", "/etc/nginx", "/etc/nginx-temp/builder", "/var/log/nginx",
                            "/run/nginx/status-servs", "/var/lib/nginx", "/usr/local/sbin"}) {
      MakeDirs(root_(dir));
    }
    Stub("setcap", "echo \"setcap $*\" >> " + root_("/stubs.log") + "\n");
    Stub("useradd", "exit 0\n");
    Stub("groupadd", "exit 0\n");
    const char* prev = std::getenv("REVERSE_PROXY_PROGRAM_DIRS");
    if (prev != nullptr) previous_dirs_ = prev;
    had_dirs_ = prev != nullptr;
    ::setenv("REVERSE_PROXY_PROGRAM_DIRS", stubs_.c_str(), 1);
  }
  ~NginxRoot() {
    if (had_dirs_) {
      ::setenv("REVERSE_PROXY_PROGRAM_DIRS", previous_dirs_.c_str(), 1);
    } else {
      ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS");
    }
  }

  std::string operator()(std::string_view p) const { return root_(p); }
  const std::string& path() const { return root_.path(); }

  // An executable shell script in the stub directory.
  void Stub(const std::string& name, const std::string& body) const {
    const std::string p = stubs_ + "/" + name;
    testsupport::WriteFile(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
  }

  // The daemon's own executable: records its arguments, then runs `body`.
  void StubSelf(const std::string& body = "") const {
    const std::string p = root_("/usr/local/sbin/reverse-proxy");
    testsupport::WriteFile(p, "#!/bin/sh\necho \"$*\" >> " + root_("/self.log") + "\n" + body);
    ::chmod(p.c_str(), 0755);
  }

  // A whole main configuration: the module lines (Lua's with `lua`), logs
  // and temporary paths under the root, and `http` inside the http block.
  std::string Conf(std::string_view http, bool lua = true) const {
    nginxtools::ModuleSet modules = nginxtools::OnUseModules();
    if (!lua) modules.erase(nginxtools::kLuaModule);
    return Conf(http, modules);
  }
  // The same with only the `modules` of those loaded on use.
  std::string Conf(std::string_view http, const nginxtools::ModuleSet& modules) const {
    const std::string lib = root_("/var/lib/nginx");
    return nginxtools::LoadModuleLines(nginxtools::kModulesDir, modules) + "error_log " +
           root_("/var/log/nginx/error.log") +
           ";\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n" +
           "  client_body_temp_path " + lib + "/body;\n  proxy_temp_path " + lib +
           "/proxy;\n  fastcgi_temp_path " + lib + "/fastcgi;\n  uwsgi_temp_path " + lib +
           "/uwsgi;\n  scgi_temp_path " + lib + "/scgi;\n" + std::string(http) + "}\n";
  }
  void WriteConf(std::string_view where, std::string_view http) const {
    testsupport::WriteFile(root_(where), Conf(http));
  }

  static void MakeDirs(const std::string& dir) { testsupport::Capture("mkdir -p '" + dir + "'"); }

 private:
  testsupport::TempRoot root_;
  std::string stubs_;
  std::string previous_dirs_;
  bool had_dirs_ = false;
};

// Kills on the way out what is left of the session of a master that a test
// killed by signal: its workers must not outlive a failed test.
class SessionSweep {
 public:
  explicit SessionSweep(int leader) : leader_(leader) {}
  SessionSweep(const SessionSweep&) = delete;
  SessionSweep& operator=(const SessionSweep&) = delete;
  ~SessionSweep() {
    for (int pid : futils::ProcessesOfSession(leader_)) ::kill(pid, SIGKILL);
  }

 private:
  int leader_;
};

}  // namespace nginxtest
