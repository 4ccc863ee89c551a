#include "daemon/ClusterMode/ClusterMode.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Sites per staging test of a whole rebuild: each test costs nginx's start
// plus its sites; a group that fails is built again site by site.
constexpr std::size_t kStagingGroup = 32;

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

CompiledAll CompileAllSites() {
  const std::string tag = futils::GetCalleRuntime();
  std::lock_guard lock(PackageLock());
  (void)nginxtools::CleanWebAndProxies(false);
  CompiledAll out;
  if (!compileAllFirst()) return out;
  out.built = true;

  const auto sites = DumpInfos::ListEnabledServices();
  out.sites = sites.size();
  const int n = static_cast<int>(sites.size());
  rplog::Info("{} *********************************", tag);
  rplog::Info("{} Compiling {} sites", tag, n);
  rplog::Info("{} *********************************", tag);
  // The sites are tested in the staging tree by groups (a group that fails
  // there, site by site); the live tree once, for all of them, at the end.
  nginxsites::LiveBatch live;
  // The live files of sites no longer enabled go once, before the live test.
  std::optional<CleanConfs::SweepOnce> sweep(std::in_place);
  std::vector<std::pair<std::int64_t, std::string>> group;
  int i = 0;
  const auto build_group = [&] {
    const int p = BuildingPercent(i, n);
    Progress(p, "{building} " + group.back().second);
    std::vector<std::int64_t> ids;
    for (const auto& [id, name] : group) {
      rplog::Info("{} Compiling {} {} ({}%)", tag, id, name, p);
      ids.push_back(id);
    }
    const auto built = SitesBuilder::RunGroup(ids);
    for (std::size_t k = 0; k < built.size(); ++k) {
      if (!built[k].result.ok) {
        rplog::Error("{} Building site {} {}", tag, group[k].second, built[k].result.error);
      }
    }
    group.clear();
  };
  for (const auto& [id, name] : sites) {
    ++i;
    group.emplace_back(id, name);
    if (group.size() == kStagingGroup) build_group();
  }
  if (!group.empty()) build_group();
  rplog::Info("{} *********************************", tag);
  sweep.reset();
  const auto rejected = live.Finish();
  for (const auto& r : rejected) {
    const auto site = sites.find(r.id);
    rplog::Error("{} Building site {} {}", tag,
                 site == sites.end() ? std::to_string(r.id) : site->second, r.error);
  }
  if (!rejected.empty()) {
    out.put_back = rejected.size();
    out.live_error = rejected.front().error;
    rplog::Error("{} the live test failed, {} of {} sites put back: {}", tag, out.put_back, n,
                 out.live_error);
    Progress(110, "{checking} {failed}");
    return out;
  }
  Progress(100, "{configuration} {success}");
  return out;
}

}  // namespace ClusterMode
