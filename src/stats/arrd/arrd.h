// Graphs of RRD files for the web console, drawn with rrdtool through the
// shell runner (the watermark is the shell's "$(date -R)"). Drawing gives way
// to the machine's load: every picture first asks IsOverLoaded.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/futils/caller.h"
#include "core/futils/result.h"

namespace arrd {

// Where the pictures go, under the root prefix.
inline constexpr std::string_view kPictureDir = "/usr/share/zelmar-core/img/squid";
inline constexpr std::string_view kErrorLog = "/var/log/rrd-error.log";

// The fixed graph style.
struct GraphStyle {
  std::string GridColor;
  std::string LineColor;
  int DefaultWidth = 0;
  int DefaultHeight = 0;
  int FlatWidth = 0;
  int FlatHeight = 0;
  int MicroWidth = 0;
  int MicroHeight = 0;
  std::string PictureDir;  // with the root prefix
  std::string Options;
};
GraphStyle getColors();

// rrdtool's time options of a period: "hourly", "yesterday", "day",
// "week", "month" or "year".
std::string getPeriod(std::string_view period);

// The periods in the order they are drawn.
inline constexpr std::string_view kPeriods[] = {"hourly", "yesterday", "day",
                                                "week",   "month",     "year"};

// The load reading and the CPU count IsOverLoaded uses; an empty reader or
// a count of 0 is the kernel's. Tests set them.
struct LoadProbe {
  std::function<futils::Result<double>()> load;
  int cpus = 0;
};

// One picture per period of `dataSource` in `rrdPath`. `width` > 0 replaces
// the size's width. Failures are logged and appended to the error log.
void SimpleGraphs(bool flat, bool micro, const std::string& rrdPath, const std::string& pictureName,
                  const std::string& dataSource, const std::string& title,
                  const std::string& verticalLabel, bool msAxis, bool percentAxis, bool decimalAxis,
                  int width, const LoadProbe& probe = {});

// The threshold for `cpus` usable CPUs: cpus - 1, but 1.5 for two.
double LoadThreshold(int cpus);
// True (and a warning naming the caller) when the 1-minute load is above
// the threshold of the CPUs this process may use.
bool IsOverLoaded(const LoadProbe& probe = {},
                  futils::SourceLocation caller = futils::SourceLocation::current());

// The kernel's 1-minute load average.
[[nodiscard]] futils::Result<double> getLoadAvg();

// Appends "YYYY-MM-DD hh:mm:ss <text>" to the error log (mode 0644).
void ErrLogging(std::string_view text);

}  // namespace arrd
