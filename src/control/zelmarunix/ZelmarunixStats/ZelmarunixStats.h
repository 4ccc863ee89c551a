// Per-service process graphs: one round-robin database per managed service
// ("/home/zelmar/rrd/PPPROCESS_<AppName>.rrd") with the CPU use, memory and
// locked memory of the master process and its direct children, created and
// updated with rrdtool. The service status builder calls RunRRD at every
// status build of an enabled service (one writer per file) and DelRRD when
// the service is disabled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"

namespace ZelmarunixStats {

// The graph file of a service, under the root prefix.
std::string GraphPath(std::string_view app_name);

// Creates the file when missing and adds one sample of the process tree of
// `pid`; a pid of 0 does nothing. Failures are logged and the sample lost.
void RunRRD(std::string_view app_name, int pid);
// Deletes the graph file, if any.
void DelRRD(std::string_view app_name);

// Creates the database (step 180 s, 365 days of averages) unless the file
// exists; the error of the creation otherwise.
[[nodiscard]] futils::Result<> createRRD(const std::string& rrdtool, const std::string& path);

// One process: CPU time since its start as a share of its age, in percent,
// and its resident size.
struct ProcessStats {
  double cpu_percent = 0;
  std::uint64_t rss_bytes = 0;
};
// Unreadable figures are logged at debug level and count as 0.
ProcessStats getProcessStats(int pid);

// The "VmLck:" figure of "/proc/<pid>/status" in kB; 0 without that line.
[[nodiscard]] futils::Result<std::int64_t> getLockedMemoryForProcess(int pid);
// The same from the text of such a file; "VmLck:\t  12 kB" gives 12.
[[nodiscard]] futils::Result<std::int64_t> LockedMemoryFromStatus(std::string_view status_text);

// What one sample records for a process tree.
struct TreeStats {
  std::int64_t locked_kb = 0;
  double cpu_percent = 0;  // average over the processes
  double memory_mib = 0;   // resident bytes of all of them / 1048576
};

// One process's figures, as the tree is summed.
struct ProcessSample {
  double cpu_percent = 0;
  std::uint64_t rss_bytes = 0;
  std::int64_t locked_kb = 0;
};
// Sums memory and locked memory; the CPU figure is the average over the
// master and its children: 30, 10 and 20 give 20.
TreeStats CombineTree(const ProcessSample& master, const std::vector<ProcessSample>& children);

// The tree of `pid` (the process and its direct children); an error naming
// the pid when the process does not exist.
[[nodiscard]] futils::Result<TreeStats> getAverageCPUAndTotalMemory(int pid);

// The pids whose parent is `pid`, ascending.
std::vector<int> DirectChildren(int pid);

}  // namespace ZelmarunixStats
