// The all-sites compile: refreshes the site caches, builds the main
// configuration in both trees, then every enabled site through the
// one-site build (staging, test, live), with one test of the live tree for
// all of them at the end: the sites that make it fail get their previous
// files back and are logged as failed. Progress goes to the web console's
// "nginx.reconfigure.allsites.progress". It never reloads nginx: its
// callers do. Compiles run one after another.
#pragma once

#include <cstddef>
#include <string>

namespace ClusterMode {

inline constexpr const char* kProgressFile = "nginx.reconfigure.allsites.progress";

// What a compile of all sites did.
struct CompiledAll {
  // False when the build is locked by "DisableBuildNginxConfig" or the
  // main configuration failed: nothing was compiled.
  bool built = false;
  std::size_t sites = 0;     // enabled sites tried
  std::size_t put_back = 0;  // sites whose files the live test put back
  std::string live_error;    // nginx's message of the failed live test
  // Every site tried and the live tree passed with all that were written
  // (sites that failed before the live step are only logged).
  bool went_live() const { return built && put_back == 0; }
};

CompiledAll CompileAllSites();

// The first stage: the caches and the main configuration of both trees.
bool compileAllFirst();

// Percentage shown while building site `i` (from 1) of `n`: rounded, at
// most 95.
int BuildingPercent(int i, int n);

}  // namespace ClusterMode
