// The executable as the administrators' command-line tool: every flag but
// "debug", "version", "pgconns" and "systemd" names a one-shot action.
// Actions run after the logger is set up and before the single-instance
// guard, so they work while the daemon runs.
#pragma once

#include <cstdio>
#include <optional>

#include "daemon/CommandLines/flagset.h"

namespace CommandLines {

// The executable's flags, declared on first use.
FlagSet& Flags();

// Performs the first action of the table whose flag is set and answers the
// status the process must end with; nullopt when no action flag is set
// (the daemon then starts). Output goes to `out`.
std::optional<int> CommandLines(std::FILE* out = stdout);

}  // namespace CommandLines
