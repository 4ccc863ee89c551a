// Asks systemd to reread its unit files after the service registration has
// written one.
#pragma once

#include "core/futils/exec.h"

namespace GlobalsValues {

// "systemctl daemon-reload" without a shell, 10 seconds, the fixed child
// environment. The output comes back with the error: the start error,
// "timed out after 10" or "systemctl failed: exit status N".
futils::ExecResult RunDaemonReload();

}  // namespace GlobalsValues
