// The Diffie-Hellman parameters take from seconds to minutes to make: the
// job runs in the background, without the runner's time limit, into a
// temporary file that becomes dhparam.pem only once complete, so nginx
// never reads half a file and builds never wait for it. The job never
// outlives the process that started it.
#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/jobpool.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "tls/nginxcert/nginxcert.h"

namespace nginxcert {

namespace {

constexpr std::string_view kTempPrefix = "dhparam.pem.";
constexpr std::string_view kTempSuffix = ".tmp";
// How long the stop waits for the killed job to be reaped and cleaned up.
constexpr std::chrono::seconds kStopWait{10};

// The one background job of the process. Never destroyed: the job's thread may
// still end while the process exits.
struct DHJob {
  std::mutex mu;
  std::condition_variable ended;
  bool running = false;   // under mu; a second start is skipped
  bool stopping = false;  // under mu; set by the stop, no job starts after it
  pid_t pid = 0;          // under mu; the running openssl
};
DHJob& DHJobState() {
  static auto* s = new DHJob();
  return *s;
}

bool IsTempName(const std::string& name) {
  return name.size() > kTempPrefix.size() + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix);
}

void MakeDHParams() {
  const std::string dir = futils::Root(kCertificatesDir);
  std::string openssl = futils::ResolveProgram("/usr/bin/openssl");
  if (!futils::FileExists(openssl)) openssl.clear();
  auto suffix = futils::RandHex32();
  const std::string tmp =
      fmt::format("{}/{}{}{}", dir, kTempPrefix, suffix ? suffix->substr(0, 16) : "0", kTempSuffix);
  futils::executeLogging(fmt::format("{} dhparam -outform PEM -out {} 2048", openssl, tmp));
  futils::RunSpec spec;
  spec.argv = {openssl, "dhparam", "-outform", "PEM", "-out", tmp, "2048"};
  spec.end_with_caller = true;
  spec.started = [](pid_t pid) {
    std::lock_guard lock(DHJobState().mu);
    DHJobState().pid = pid;
    if (DHJobState().stopping) ::kill(-pid, SIGKILL);
  };
  const futils::RunOutcome run = futils::RunProcess(spec);
  bool stopped;
  {
    std::lock_guard lock(DHJobState().mu);
    DHJobState().pid = 0;
    stopped = DHJobState().stopping;
  }
  std::string error;
  if (run.start_error) {
    error = run.start_error->text();
  } else if (run.wait_error) {
    error = run.wait_error->text();
  } else if (futils::FileGetContents(tmp).empty()) {
    error = "no parameters written";
  } else if (std::rename(tmp.c_str(), DHParamsPath().c_str()) != 0) {
    error = fmt::format("rename {}: {}", tmp, std::strerror(errno));
  }
  if (error.empty()) return;
  futils::DeleteFile(tmp);
  if (stopped) {
    rplog::Info("dhparam -outform PEM ended by the stop; the next start makes it again");
  } else {
    rplog::Error("Error executing dhparam -outform PEM.. {} {}", error, run.output);
  }
}

// Ends the running openssl, and every later start; called under DHJobState().mu.
void KillJob() {
  DHJobState().stopping = true;
  if (DHJobState().pid > 0) {
    ::kill(-DHJobState().pid, SIGKILL);
    ::kill(DHJobState().pid, SIGKILL);
  }
}

void JobEnded() {
  std::lock_guard lock(DHJobState().mu);
  DHJobState().running = false;
  DHJobState().ended.notify_all();
}

}  // namespace

bool DHParamsRunning() {
  std::lock_guard lock(DHJobState().mu);
  return DHJobState().running;
}

void CheckDHParams() {
  if (futils::FileExists(DHParamsPath())) return;
  futils::CreateDir(futils::Root(kCertificatesDir));
  {
    std::lock_guard lock(DHJobState().mu);
    if (DHJobState().running || DHJobState().stopping) return;
    DHJobState().running = true;
  }
  const bool posted =
      futils::Background().Post("nginxcert.DHParams", [](const std::stop_token& stop) {
        // The pool's stop ends the job as StopDHParams does.
        std::stop_callback end(stop, [] {
          std::lock_guard lock(DHJobState().mu);
          KillJob();
        });
        MakeDHParams();
        JobEnded();
      });
  if (!posted) JobEnded();
}

void ResumeDHParams() {
  const std::string dir = futils::Root(kCertificatesDir);
  if (!futils::IsDirDirectory(dir) || futils::FileExists(DHParamsPath())) return;
  // Left by a process that was killed outright.
  for (const std::string& name : futils::DirectoryScan(dir)) {
    if (IsTempName(name)) futils::DeleteFile(dir + "/" + name);
  }
  CheckDHParams();
}

void StopDHParams() {
  std::unique_lock lock(DHJobState().mu);
  KillJob();
  DHJobState().ended.wait_for(lock, kStopWait, [] { return !DHJobState().running; });
}

}  // namespace nginxcert
