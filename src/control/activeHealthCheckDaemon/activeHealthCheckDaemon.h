// Installs, configures, starts and stops the appliance's active health-check
// daemon ("/opt/nginx-healthcheck/bin/healthcheck"), which runs as www-data.
// Called by the command-line flags -start/-stop/-restart-active-health-check
// (a process of their own) and by the REST routes of the daemon (Restart on
// a background task). Start, Stop and Restart run one at a time: a
// process-wide lock, and a lock file beside the pid file between processes.
#pragma once

#include <string>
#include <string_view>

#include "control/zelmarunix/zelmarunix.h"
#include "core/futils/result.h"

namespace activeHealthCheckDaemon {

inline constexpr std::string_view kSourceDir =
    "/usr/share/zelmar-core/bin/nginx-active-health-check";
inline constexpr std::string_view kProgram = "/opt/nginx-healthcheck/bin/healthcheck";
inline constexpr std::string_view kConfigFile = "/opt/nginx-healthcheck/config.yaml";
inline constexpr std::string_view kPidFile = "/var/run/nginx-healthcheck/healthcheck.pid";
inline constexpr std::string_view kLockFile = "/var/run/nginx-healthcheck/healthcheck.lock";
inline constexpr std::string_view kStartupLog = "/var/log/nginx-active-health-check/startup.log";
inline constexpr std::string_view kMonitFile = "/etc/monit/conf.d/APP_ACTIVE_HEALTH_CHECK.monitrc";
inline constexpr std::string_view kInitPath = "/etc/init.d/nginx-healthcheck";

enum StartResult { StartedOk = 0, AlreadyRunning = 1, StartFailed = 2 };
enum StopResult { StoppedOk = 0, AlreadyStopped = 1, StopFailed = 2 };

// "StartedOk", "AlreadyRunning", "StartFailed"; "Unknown" for other values.
std::string StartResultName(int result);
// "StoppedOk", "AlreadyStopped", "StopFailed"; "Unknown" for other values.
std::string StopResultName(int result);

// Installs or repairs everything, rewrites the configuration and starts the
// daemon unless it runs. The outcome goes to the log and to the progress
// file "nginx.restart.progress".
void Start();
// Stops the daemon; with the feature switched off also uninstalls it.
void Stop();
// Stop, then Start, under one hold of the lock.
void Restart();

// The status INI text of the service for the web console; `watchdog` lets
// the status builder answer from its cache and restart a daemon that is gone.
std::string Status(bool watchdog);

// The service record of the init script and systemd unit.
zelmarunix::ServiceDefinition ServiceConfig();
// Removes the service, the program, the monitoring rule and the nginx
// include files; true when the program or an include file was removed.
bool Uninstall();
// True when the feature's settings file holds exactly "1" (trimmed), read
// from disk, never from the settings cache.
bool IsDaemonEnabled();

// --- pieces, exposed for the command line and tests ----------------------

// The configuration file's text from the settings.
std::string ConfigText();
// True when `name` may be written as the outgoing interface:
// ^[A-Za-z0-9_.:@-]{1,15}$ ("eth0", "eth0:1", "br-lan").
bool ValidInterfaceName(std::string_view name);
// True when `pid` is a live process of www-data running the installed
// program: only such a process is ever signalled.
bool IsOurDaemon(int pid);

}  // namespace activeHealthCheckDaemon
