/*
 * Runs functions so that an exception ends in the log instead of spreading to the caller. SafeRun
 * works on the calling thread and also leaves a panic file; safeGo posts SafeRun to the background
 * pool, while Go posts the function with a log line as its only trace.
 */
#include "daemon/cron/guard.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/jobpool.h"
#include "core/futils/panic.h"
#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"

namespace cron {

std::string PanicFilePath(std::string_view name) {
  return futils::Root(fmt::format("/etc/zelmar-core/reverse-proxy.{}.panic", name));
}

bool WritePanicFile(const std::string& path, std::string_view text, unsigned mode) {
  futils::CreateDir(std::filesystem::path(path).parent_path().string());
  auto written = futils::ReplaceFile(path, text, static_cast<mode_t>(mode));
  if (!written) {
    rplog::Error("{} {}: {}", futils::GetCalleRuntime(), path, written.error().text());
    return false;
  }
  return true;
}

bool SafeRun(const std::string& name, const std::function<void()>& fn) {
  // Empty when `fn` returned normally; otherwise it holds the text of the failure and its stack.
  const auto panic = futils::CatchPanic(fn);
  if (!panic) return true;
  const std::string path = PanicFilePath(name);
  WritePanicFile(path, fmt::format("Panic in {} at {}\nError: {}\n\nStack trace:\n{}", name,
                                   futils::TimeStampToString(), panic->value, panic->stack));
  rplog::Error("PANIC in {}: {} (written to {})", name, panic->value, path);
  return false;
}

// The task owns its name and function because this call returns before the task has to run.
// Whatever `fn` refers to must live until it ends.
void safeGo(std::string name, std::function<void()> fn) {
  (void)futils::Background().Post(name, [name, fn = std::move(fn)] { SafeRun(name, fn); });
}

void Go(std::string name, std::function<void()> fn) {
  (void)futils::Background().Post(name, [name, fn = std::move(fn)] {
    if (auto panic = futils::CatchPanic(fn)) {
      rplog::Error("{} {} failed: {}", futils::GetCalleRuntime(), name, panic->value);
    }
  });
}

}  // namespace cron
