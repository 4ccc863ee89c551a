// The Diffie-Hellman parameters take from seconds to minutes to make: the
// job runs in the background, without the runner's time limit, into a
// temporary file that becomes dhparam.pem only once complete, so nginx
// never reads half a file and builds never wait for it.
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <string>
#include <thread>

#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "tls/nginxcert/nginxcert.h"

namespace nginxcert {

namespace {

// Set while the one background job runs; a second start is skipped.
std::atomic<bool> dh_running{false};

void MakeDHParams() {
  const std::string dir = futils::Root(kCertificatesDir);
  std::string openssl = futils::ResolveProgram("/usr/bin/openssl");
  if (!futils::FileExists(openssl)) openssl.clear();
  auto suffix = futils::RandHex32();
  const std::string tmp =
      fmt::format("{}/dhparam.pem.{}.tmp", dir, suffix ? suffix->substr(0, 16) : "0");
  futils::executeLogging(fmt::format("{} dhparam -outform PEM -out {} 2048", openssl, tmp));
  futils::RunSpec spec;
  spec.argv = {openssl, "dhparam", "-outform", "PEM", "-out", tmp, "2048"};
  const futils::RunOutcome run = futils::RunProcess(spec);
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
  if (!error.empty()) {
    futils::DeleteFile(tmp);
    rplog::Error("Error executing dhparam -outform PEM.. {} {}", error, run.output);
  }
}

}  // namespace

bool DHParamsRunning() { return dh_running.load(); }

void CheckDHParams() {
  if (futils::FileExists(DHParamsPath())) return;
  futils::CreateDir(futils::Root(kCertificatesDir));
  bool idle = false;
  if (!dh_running.compare_exchange_strong(idle, true)) return;
  try {
    std::thread([] {
      MakeDHParams();
      dh_running.store(false);
    }).detach();
  } catch (const std::system_error& e) {
    dh_running.store(false);
    rplog::Error("Error executing dhparam -outform PEM.. {} {}", e.what(), "");
  }
}

}  // namespace nginxcert
