// The audit road of the listener. Until the WAF report queue is built, the
// hook's "off" behaviour counts each audit index line and drops it, and the
// queue's figures in the diagnostics read 0.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/futils/hook.h"

namespace SyslogUnix {

// Audit index lines that no audit road took.
std::int64_t AuditLinesDropped();
void CountDroppedAuditLine();

// The audit road for one datagram text (parseModSecAudit once it exists).
inline futils::Hook<void(std::string_view)> ModSecAuditRoad{
    "SyslogUnix.parseModSecAudit", [](std::string_view) { CountDroppedAuditLine(); }};

// What the diagnostics report of the WAF report queue.
struct ModSecQueueFigures {
  int queue_len = 0;
  std::int64_t processed = 0;
  std::int64_t dropped = 0;
};
inline futils::Hook<ModSecQueueFigures()> ModSecQueueState{"SyslogUnix.ModSecQueueState",
                                                           [] { return ModSecQueueFigures(); }};

// Starts the 30 report workers (initModSecReportWorkers once it exists).
inline futils::Hook<void()> ModSecReportWorkersStart{"SyslogUnix.initModSecReportWorkers", [] {}};

}  // namespace SyslogUnix
