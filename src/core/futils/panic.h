// Recovery of unexpected failures: what the daemon's long-lived tasks, the
// scheduled jobs and the REST handlers run under so that one failing task
// never ends the process. A C++ "panic" is an exception nobody expected:
// anything thrown out of the task's function. Crashes (SIGSEGV and the
// like) are not recoverable and are not caught here.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace futils {

// One recovered failure: the failure value as text and the stack of the
// task at the point of recovery.
struct Panic {
  std::string value;  // e.what(), or "unknown exception of type <T>"
  std::string stack;  // one frame a line
};

// Runs `fn` on the calling thread; nothing when it returned normally, the
// recovered failure when it threw anything.
std::optional<Panic> CatchPanic(const std::function<void()>& fn);

// The failure being handled; call only inside a catch block (a catch (...)
// of the caller's own). Lets a caller that must answer (an HTTP 500) do its
// own recovery with the same texts.
Panic CurrentPanic();

// The stack of the calling thread, one frame a line ("#N name at file:line").
std::string StackTrace();

}  // namespace futils
