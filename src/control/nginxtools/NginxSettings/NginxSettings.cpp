#include "control/nginxtools/NginxSettings/NginxSettings.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/jobpool.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "storage/PrepareDatabase/PrepareDatabase.h"

namespace NginxSettings {
namespace {

constexpr std::string_view kRulesDatabase = "/home/zelmar/SQLITE/modsecurity_rules.db";

// The start-up passes' state. Never destroyed: a pass may still run while
// the process exits.
struct Passes {
  std::atomic<int> waf_switch{0};

  // Guards running, rerun and passes_ended: whether a pass runs,
  // whether a call came in while it ran, and how many passes have ended.
  std::mutex mu;
  std::condition_variable ended;
  bool running = false;
  bool rerun = false;
  std::uint64_t passes_ended = 0;

  // One in-flight flag per background step: a rerun that comes while the
  // previous run of that step is still busy skips it, so two rebuilds of the
  // rule index never write the same database.
  std::atomic<bool> parse_rules_busy{false};
  std::atomic<bool> rsyslog_busy{false};
  std::atomic<bool> migration_busy{false};
};
Passes& PassState() {
  static auto* s = new Passes();
  return *s;
}

void InBackground(std::atomic<bool>& busy, const futils::Hook<void()>& step, const char* name) {
  if (busy.exchange(true)) {
    rplog::Debug("{} {} still running: not started again", futils::GetCalleRuntime(), name);
    return;
  }
  const bool posted = futils::Background().Post(name, [&busy, &step, name] {
    try {
      step();
    } catch (const std::exception& e) {
      rplog::Error("{} {}: {}", futils::GetCalleRuntime(), name, e.what());
    } catch (...) {
      rplog::Error("{} {}: unknown exception", futils::GetCalleRuntime(), name);
    }
    busy.store(false);
  });
  if (!posted) busy.store(false);
}

// A step that throws must not end the pass: each step logs its own
// failures and the pass goes on.
template <typename F>
void Step(const char* name, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    rplog::Error("{} {}: {}", futils::GetCalleRuntime(), name, e.what());
  } catch (...) {
    rplog::Error("{} {}: unknown exception", futils::GetCalleRuntime(), name);
  }
}

void RunPass() {
  PassState().waf_switch.store(static_cast<int>(sockets::GET_INFO_INT("EnableModSecurityIngix")));
  Step("PatchTables", [] { PatchTables(); });
  Step("FixTables", [] { FixTables(); });
  Step("CheckSyslogModule", [] { CheckSyslogModule(); });
  Step("PrepareDatabase", [] { PrepareDatabase::Run(); });
  if (PassState().waf_switch.load() == 1) {
    rplog::Debug("Web application firewall [OK]");
    if (!futils::FileExists(futils::Root(kRulesDatabase))) {
      InBackground(PassState().parse_rules_busy, ParseRules, "ParseRules");
    }
    Step("Maintenance", [] { Maintenance(); });
  } else {
    rplog::Debug("Web application firewall is disabled on this server");
  }
  Step("RunForce", [] { RunForce(); });
  InBackground(PassState().rsyslog_busy, ModSecurityRsyslog, "ModSecurityRsyslog");
  InBackground(PassState().migration_busy, MigrationStart, "Migration.Start");
}

// Runs passes while calls come in; `wait` makes a call that finds a pass
// running wait for the rerun it asked for.
void Pass(bool wait) {
  std::unique_lock lock(PassState().mu);
  if (PassState().running) {
    PassState().rerun = true;
    // The running pass ends first, then the rerun, which began after this call.
    const std::uint64_t wanted = PassState().passes_ended + 2;
    if (wait) PassState().ended.wait(lock, [wanted] { return PassState().passes_ended >= wanted; });
    return;
  }
  PassState().running = true;
  for (;;) {
    lock.unlock();
    RunPass();
    lock.lock();
    ++PassState().passes_ended;
    PassState().ended.notify_all();
    if (!PassState().rerun) {
      PassState().running = false;
      return;
    }
    PassState().rerun = false;
  }
}

}  // namespace

int WafSwitch() { return PassState().waf_switch.load(); }

void StartUP() { Pass(false); }

void StartUPAndWait() { Pass(true); }

int BackgroundStepsRunning() {
  int n = 0;
  for (const std::atomic<bool>* busy :
       {&PassState().parse_rules_busy, &PassState().rsyslog_busy, &PassState().migration_busy}) {
    if (busy->load()) ++n;
  }
  return n;
}

}  // namespace NginxSettings
