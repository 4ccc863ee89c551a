// The daemon's scheduled jobs and their schedule table. RegisterJobs fills a
// scheduler at start-up; each job runs on the scheduler's run thread and
// starts its background steps on threads of their own (cron::Go) or under
// the guarded runner (cron::safeGo). Calls into subsystems that have not
// landed go through the hooks of daemon/cron/hooks.h.
#pragma once

#include "daemon/cron/scheduler.h"

namespace cron {

// "* * * * *": four guarded tasks (read-only SQLite handles, listen
// addresses, reputation buffer, WAF report scan).
void EachMinutes();
// "*/3 * * * *": flushes the reputation buffer.
void Each3Minutes();
// "*/5 * * * *": firewall and SLA checks, statistics, instant database copy,
// nginx watchdog.
void Each5Minutes();
// "*/10 * * * *": WAF maintenance and clean-ups, cloud monitoring,
// fingerprints, main configuration check.
void Each10Minutes();
// "*/15 * * * *": crawler and host statistics, site database backup.
void Each15Minutes();
// "*/30 * * * *": RRD graphs unless the host is loaded (GraphsAllowed).
void Each30Minutes();
// "0 * * * *": the log rotation pass.
void Each60Minutes();
// "45 4 * * *": whole-configuration snapshot, WAF rule update, user-agent
// statistics compression.
void EachDay4h45();
// "45 5 * * *": WAF rule index and WAF database clean-up.
void Each24Hours();
// The daily nginx log clean-up, only with rotation by schedule.
void EachRotation();

// Adds the schedule table to `scheduler` in its fixed order; an expression
// the scheduler refuses is logged and its job left out. The rotation job is
// added only when the rotation settings choose rotation by schedule, at
// their minute and hour, read once here.
void RegisterJobs(Scheduler& scheduler);

// The load guard of the graphs: false only when the 5-minute load average
// exceeds the number of CPUs plus 2 (4 CPUs: 6.0 still draws).
bool GraphsAllowed(double load5, int cpus);

}  // namespace cron
