// The all-sites compile: refreshes the site caches, builds the main
// configuration in both trees, then every enabled site through the
// one-site build (staging, test, live), with one test of the live tree for
// all of them at the end: the sites that make it fail get their previous
// files back and are logged as failed. Progress goes to the web console's
// "nginx.reconfigure.allsites.progress". It never reloads nginx: its
// callers do. Compiles run one after another.
#pragma once

namespace ClusterMode {

inline constexpr const char* kProgressFile = "nginx.reconfigure.allsites.progress";

// False when the build is locked by "DisableBuildNginxConfig" or the
// staging main configuration failed (nothing was compiled then); true once
// every site was tried, failed sites only logged.
bool CompileAllSites();

// The first stage: the caches and the main configuration of both trees.
bool compileAllFirst();

// Percentage shown while building site `i` (from 1) of `n`: rounded, at
// most 95.
int BuildingPercent(int i, int n);

}  // namespace ClusterMode
