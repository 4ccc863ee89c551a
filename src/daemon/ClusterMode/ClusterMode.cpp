#include "daemon/ClusterMode/ClusterMode.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "control/nginxtools/housekeeping.h"
#include "core/futils/caller.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/nginxsites/livebatch.h"
#include "sites/CleanConfs/CleanConfs.h"
#include "sites/DumpInfos/DumpInfos.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "storage/notifs/notifs.h"

namespace ClusterMode {

namespace {

std::mutex& PackageLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

void Progress(int percent, const std::string& text) {
  notifs::BuildProgress(percent, text, kProgressFile);
}

}  // namespace

int BuildingPercent(int i, int n) {
  const double p = std::round(static_cast<double>(i) / static_cast<double>(n) * 100.0);
  return std::min(95, static_cast<int>(p));
}

bool compileAllFirst() {
  const std::string tag = futils::GetCalleRuntime();
  rplog::Warn("{} Force to clean memory", tag);
  if (sockets::GET_INFO_INT("DisableBuildNginxConfig") == 1) {
    Progress(110, "{configuration} {locked}");
    return false;
  }
  DumpInfos::RunForce();
  if (!GlobalConfigs::Build(true) || !GlobalConfigs::Build(false)) {
    Progress(110, "{configuration} {failed}");
    return false;
  }
  nginxtools::CleanTempDirs();
  return true;
}

bool CompileAllSites() {
  const std::string tag = futils::GetCalleRuntime();
  std::lock_guard lock(PackageLock());
  (void)nginxtools::CleanWebAndProxies(false);
  if (!compileAllFirst()) return false;

  const auto sites = DumpInfos::ListEnabledServices();
  const int n = static_cast<int>(sites.size());
  rplog::Info("{} *********************************", tag);
  rplog::Info("{} Compiling {} sites", tag, n);
  rplog::Info("{} *********************************", tag);
  int i = 0;
  // Each site is tested alone in the staging tree; the live tree once, for
  // all of them, at the end.
  nginxsites::LiveBatch live;
  // The live files of sites no longer enabled go once, before the live test.
  std::optional<CleanConfs::SweepOnce> sweep(std::in_place);
  for (const auto& [id, name] : sites) {
    ++i;
    const int p = BuildingPercent(i, n);
    Progress(p, "{building} " + name);
    rplog::Info(
        "{} ********************************* {} {}/{} {}% *********************************", tag,
        name, i, n, p);
    rplog::Info("{} Compiling {} {}", tag, id, name);
    const auto built = SitesBuilder::Run(id, false, false, false);
    if (!built.result.ok) rplog::Error("{} Building site {} {}", tag, name, built.result.error);
    rplog::Info("{} *********************************", tag);
  }
  sweep.reset();
  for (const auto& rejected : live.Finish()) {
    const auto site = sites.find(rejected.id);
    rplog::Error("{} Building site {} {}", tag,
                 site == sites.end() ? std::to_string(rejected.id) : site->second, rejected.error);
  }
  Progress(100, "{configuration} {success}");
  return true;
}

}  // namespace ClusterMode
