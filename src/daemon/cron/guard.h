// The guarded runner: the scheduled tasks that must survive their own
// failures run through here. A task that throws leaves its panic file
// "/etc/zelmar-core/reverse-proxy.<name>.panic" and an error line
// "PANIC in <name>: <failure> (written to <path>)", and nothing else stops;
// its next run starts as usual. The start-up and the REST server build their
// own recoveries on futils::CatchPanic / futils::CurrentPanic
// (core/futils/panic.h) and WritePanicFile below.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace cron {

// "/etc/zelmar-core/reverse-proxy.VerdictIP.CheckBuffer.panic" for
// "VerdictIP.CheckBuffer" (under the root prefix).
std::string PanicFilePath(std::string_view name);

// Replaces the panic file at `path` with `text`, mode 0644; false (logged)
// when it cannot be written.
bool WritePanicFile(const std::string& path, std::string_view text, unsigned mode = 0644);

// Runs `fn` on the calling thread under the recovery above; true when it
// returned normally, false when it failed and was recovered.
bool SafeRun(const std::string& name, const std::function<void()>& fn);

// Starts `fn` on the background pool (futils::Background) under SafeRun and
// returns at once.
void safeGo(std::string name, std::function<void()> fn);

// Starts `fn` on the background pool and returns at once: the background
// steps of the jobs. A failure is only logged ("<name> failed: ..."), the
// job ends and nothing else stops.
void Go(std::string name, std::function<void()> fn);

}  // namespace cron
