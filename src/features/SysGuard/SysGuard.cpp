/*
 * Turns a site's load, swap and memory thresholds into nginx sysguard lines, and hands that
 * function to the hook through which it is called.
 */
#include "features/SysGuard/SysGuard.h"

#include <fmt/format.h>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "sites/sitehooks/head.h"

namespace SysGuard {

std::string Build(const NginxStructs::NginxSingleMainConf& site) {
  // Asked before the site's own switch, so a missing module is logged even for a site whose guard
  // is off.
  if (sockets::GET_INFO_INT("NgxSysguardModule") == 0) {
    rplog::Info("{} Sysguard module not supported in this version", futils::GetCalleRuntime());
    return {};
  }
  if (site.Sysguard == 0) return {};
  // Only zero means unset; other values are printed as stored.
  const std::int64_t load = site.SysguardLoad == 0 ? 5 : site.SysguardLoad;
  const std::int64_t swap = site.SysguardSwap == 0 ? 50 : site.SysguardSwap;
  const std::int64_t mem = site.SysguardMem == 0 ? 500 : site.SysguardMem;
  const std::string action = fmt::format("/loadlimit{}", site.ID);
  // The action is argument 0 and used four times; the last line is an nginx comment and ends
  // without a line break.
  return fmt::format(
      "\tsysguard on;\n"
      "\tsysguard_mode or;\n"
      "\tsysguard_load load={1} action={0};\n"
      "\tsysguard_mem swapratio={2}% action={0};\n"
      "\tsysguard_mem free={3}M action={0};\n"
      "#\tsysguard_rt rt=0.01 period=5s method=AMM:10 action={0};",
      action, load, swap, mem);
}

void RegisterHooks() { sitehooks::SysGuard.Set(&Build); }

}  // namespace SysGuard
