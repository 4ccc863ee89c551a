/*
 * Runs one systemctl command and turns its outcome into output plus an optional error, looking at
 * the start failure first, then the timeout, then the exit status.
 */
#include "core/GlobalsValues/GlobalsValues.h"

#include <fmt/format.h>

namespace GlobalsValues {

futils::ExecResult RunDaemonReload() {
  constexpr std::chrono::seconds kLimit{10};
  futils::RunOutcome run = futils::RunProcess(
      {.argv = {futils::FindProgram("systemctl"), "daemon-reload"}, .timeout = kLimit});
  if (run.start_error) return {"", std::move(run.start_error)};
  // Tested before wait_error, so a run that hit the limit is always reported as a timeout.
  if (run.timed_out) {
    return {std::move(run.output), futils::Fail(fmt::format("timed out after {}", kLimit.count()))};
  }
  if (run.wait_error) {
    return {std::move(run.output),
            futils::Wrap("systemctl failed: " + run.wait_error->text(), *run.wait_error)};
  }
  return {std::move(run.output), std::nullopt};
}

}  // namespace GlobalsValues
