// The process: what src/main.cpp runs. Reads the key/value protocol switch,
// parses the flags, sets up the logger and performs the requested action.
#pragma once

#include <string>

namespace cron {
struct JobCalls;
class Scheduler;
}  // namespace cron
namespace futils {
class Lifecycle;
}  // namespace futils

namespace startup {

// Returns the process exit status.
int Main(int argc, char** argv);

// The upward calls of the lower packages (site writers, hooks), filled once
// by Main; tests that build sites as the daemon does call it too.
void RegisterHooks();

// What the daemon's scheduled jobs call: every entry the package function
// itself (cron/jobs.h).
cron::JobCalls DaemonJobCalls();

// Adds the daemon's long-lived work to `life`, in the order of the start;
// the orderly stop (Lifecycle::StopAll) goes in the reverse order. `tag`
// opens the log lines of the steps.
void AddDaemonSteps(futils::Lifecycle& life, cron::Scheduler& scheduler, const std::string& tag);

// The first step of the orderly stop: writes the memory caches, with the
// hit maps taken under both hit locks, and the client-address statistics.
void SaveCaches();

}  // namespace startup
