// The start-up pass: brings the databases and side files the daemon relies
// on into shape. The daemon runs StartUP in a background task once at start
// and again after every SIGHUP; nothing waits for it.
//
// The steps of later subsystems are reached through the hooks below, which
// the daemon fills at start-up; an empty hook logs once and does nothing.
#pragma once

#include "core/futils/hook.h"

namespace NginxSettings {

// PatchTables of nginxWatchdog: tables of the SLA watchdog.
inline futils::Hook<void()> PatchTables{"nginxWatchdog.PatchTables", [] {}};
// FixTables of nginxsites: repairs and completes the schema of nginx.db.
inline futils::Hook<void()> FixTables{"nginxsites.FixTables", [] {}};
// CheckSyslogModule of FingerPrinting: nginx's Lua syslog module.
inline futils::Hook<void()> CheckSyslogModule{"FingerPrinting.CheckSyslogModule", [] {}};
// ParseRules of ModSecParseRules: rebuilds the WAF rule index (background).
inline futils::Hook<void()> ParseRules{"ModSecParseRules.ParseRules", [] {}};
// Maintenance of ModSecurityParser: the WAF audit reports.
inline futils::Hook<void()> Maintenance{"ModSecurityParser.Maintenance", [] {}};
// RunForce of DumpInfos: rebuilds the site caches from nginx.db.
inline futils::Hook<void()> RunForce{"DumpInfos.RunForce", [] {}};
// ModSecurityRsyslog of Rsyslogs: the WAF audit feed for rsyslog (background).
inline futils::Hook<void()> ModSecurityRsyslog{"Rsyslogs.ModSecurityRsyslog", [] {}};
// Start of Migration: start-up migration of the debug listeners (background).
inline futils::Hook<void()> MigrationStart{"Migration.Start", [] {}};

// The WAF switch: the setting EnableModSecurityIngix as read by the last
// start-up pass (0 before the first one). The WAF maintenance treats every
// value but 0 as on.
int WafSwitch();

// Runs the start-up pass on the calling thread. Passes never overlap: a
// call while a pass runs returns at once and makes the running pass run
// once more when it ends (several such calls still give one rerun). The
// steps started in the background are not waited for, but each runs at
// most once at a time.
void StartUP();

// The same, but a call that finds a pass running waits for the rerun it
// asked for: on return, a whole pass has run since the call (the "/reload"
// route answers only then).
void StartUPAndWait();

// How many background steps of earlier passes still run (a step counts from
// its start until its thread lets go of it), for tests that must know
// whether the next pass will start them again.
int BackgroundStepsRunning();

}  // namespace NginxSettings
