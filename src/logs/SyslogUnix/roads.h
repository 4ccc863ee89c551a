// Calls of the listener into the roads and consumers it feeds, owned by
// other packages (access fan-out, error-line dispatch, statistics and
// crawler-check aggregators, log writer). The daemon fills them at start-up
// (RegisterRoadHooks); until then each does what the feature being off does.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/futils/hook.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"

namespace SyslogUnix {

// parseNginxAccess.
inline futils::Hook<void(std::string_view)> AccessRoad{"SyslogUnix.parseNginxAccess",
                                                       [](std::string_view) {}};
// parseNginxError.
inline futils::Hook<void(std::string_view)> ErrorRoad{"SyslogUnix.parseNginxError",
                                                      [](std::string_view) {}};
// InitStatsAggregator, InitHostStatsAggregator, InitBotCheckAggregator and
// InitLogWriter, in this order.
inline futils::Hook<void()> RoadConsumersStart{"SyslogUnix.RoadConsumersStart", [] {}};
// FlushLogWriter for the orderly stop.
inline futils::Hook<bool()> LogWriterFlush{"NginxLogging.FlushLogWriter", [] { return true; }};

// The drop counters and the log writer's document for the diagnostics.
struct RoadCounters {
  std::int64_t dropped_stats = 0;
  std::int64_t dropped_host_stats = 0;
  std::int64_t dropped_bot_checks = 0;
  std::int64_t dropped_logs = 0;
  NginxLogging::LogWriterDiagnostics log_writer;
};
inline futils::Hook<RoadCounters()> RoadFigures{"SyslogUnix.RoadFigures",
                                                [] { return RoadCounters(); }};

}  // namespace SyslogUnix
