// nginx process control: the one place where the daemon finds, starts,
// stops, restarts and reloads the nginx master. Called from REST handlers,
// rebuilds, site builds, the watchdog and the service wrapper, on their own
// threads. Start, Stop and Restart are serialised by one process-wide lock;
// each writes its steps to the progress file "nginx.restart.progress".
//
// Every command line names Root("/etc/nginx/nginx.conf") and, under a root
// prefix, its own pid file, and the master lookup only answers nginx
// masters (the program nginx, the title "nginx: master process") whose
// title names that configuration: a test root never sees or signals the
// host's nginx, and a shell running an nginx command line is no master.
#pragma once

#include <string_view>
#include <vector>

#include "core/futils/hook.h"
#include "core/futils/result.h"

namespace NginxService {

// Build of GlobalConfigs: writes and tests the main configuration, in the
// staging tree when the flag is true, else in "/etc/nginx". Off: false.
inline futils::Hook<bool(bool)> BuildMainConfig{"GlobalConfigs.Build", [](bool) { return false; }};
// SingleSecurityCenter of nginxsites: writes the security-center site.
// Off: nothing is written.
inline futils::Hook<void()> SingleSecurityCenter{"nginxsites.SingleSecurityCenter", [] {}};

// Pid of the running master, 0 when none is found.
int GetPID();
// Prints the four lookups on one line: "PID:<n>method0PID:<n>method1...".
void CMDLinePID();

// Starts nginx unless it runs; true when it runs afterwards.
bool Start();
// Runs nginx once with the global directives (pid file, error log to syslog).
[[nodiscard]] futils::Result<> RunNginx();
// What every start does before RunNginx: clears what a dead master left in
// a new one's way, its orphaned workers and cache processes (found by the
// session that the master named by the pid file opened) and the status
// sockets. False, with nothing done, when a master runs.
bool PrepareStart();
// Stops nginx, killing it when needed; true when no master runs afterwards.
bool Stop();
// Removes the per-site status sockets.
void AfterStop();
// Stop, staging build of the main configuration, start; 100 or 110 at the end.
bool Restart();

// Tests the live configuration, then reloads; failures reach the
// administrator as notifications. Only a failed test is returned.
[[nodiscard]] futils::Result<> RunReload();
// Reload (and reopen) of the running master, or a start when none runs.
// For a tree just tested: the master of the pid file, verified ours, gets
// SIGHUP and SIGUSR1; nginx's "-s reload" and "-s reopen" only when that
// fails.
[[nodiscard]] futils::Result<> reload();
// True when the live configuration loads a dynamic module that the running
// master `pid` has not loaded: a master that never ran the Lua module dies
// ("PANIC: unprotected error in call to Lua API") on the SIGHUP that brings
// it in, leaving its old workers serving the old tree. Such a tree takes a
// new master (RestartForModules); a module dropped, or one the master has
// loaded before, goes in with a reload.
bool NeedsNewMaster(int pid);
// Stop, then start, on the live tree, for a tree that NeedsNewMaster.
[[nodiscard]] futils::Result<> RestartForModules();
// nginx's test of the live configuration; an error only for an "[emerg]"
// or a test that ran out of time. A passing test of the same unchanged
// tree moments before stands for it (TestTreeOnce).
[[nodiscard]] futils::Result<> runTest();
// Sends nginx's signal command: "reload" or "reopen".
[[nodiscard]] futils::Result<> runNginxMoinS(std::string_view signal);

// Marks every site rebooted in nginx.db.
void stampRebooted();
// nginx master pids found through netstat, each once.
std::vector<int> BytNetstat();

}  // namespace NginxService
