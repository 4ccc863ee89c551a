// Host facts for the notification footers and for sizing decisions: total
// memory, kernel release, load and a short network report. The answers are
// 0 or empty rather than failures.
#pragma once

#include <cstdint>
#include <string>

namespace zelmarsys {

// Total physical memory in MiB, rounded to 2 decimals; 0 when unknown.
double TotalMemorymb();
// BytesToMiB(8589934592) == 8192; BytesToMiB(3221230592) == 3072.
double BytesToMiB(std::uint64_t bytes);

// The third blank-separated field of "/proc/version" (the release).
std::string KernelVersion();

// The 5-minute load average; 0 (and an error log line) when unknown.
double LoadAvg5min();

// "Current Load: ...", "------ Your server Network:", then "\tNAME - ADDR"
// for every address except 127.0.*; empty when interfaces cannot be read.
std::string InterfacesReport();

}  // namespace zelmarsys
