/*
 * Draws a set of PNG graphs from one RRD file by building an rrdtool command per period and
 * running it through the shell. SimpleGraphs is the entry: it checks the file and the load, takes
 * sizes and options from getColors, then loops over kPeriods, asking for the load again before
 * each picture. Failed commands go to the error log through ErrLogging, and one kind of failure
 * also removes the RRD file, which ends the set.
 */
#include "stats/arrd/arrd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"

namespace arrd {
namespace {

// A count in the probe wins. Otherwise the affinity mask counts the CPUs this process may run on,
// which can be fewer than the machine has; hardware_concurrency serves only when the mask cannot
// be read.
int UsableCpus(const LoadProbe& probe) {
  if (probe.cpus > 0) return probe.cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

futils::Result<double> ReadLoad(const LoadProbe& probe) {
  return probe.load ? probe.load() : getLoadAvg();
}

}  // namespace

GraphStyle getColors() {
  GraphStyle s;
  s.GridColor = "#ebebeb";
  s.LineColor = "1db496";
  s.DefaultWidth = 950;
  s.DefaultHeight = 500;
  s.FlatWidth = 1200;
  s.FlatHeight = 150;
  s.MicroWidth = 256;
  s.MicroHeight = 128;
  s.PictureDir = futils::Root(kPictureDir);
  // These options reach the shell unquoted, because "$(date -R)" must be expanded there; passing
  // them through ShellQuote would print it literally. GridColor brings its own "#", while
  // LineColor has none and gets it in the LINE3 argument.
  s.Options = fmt::format(
      "-c BACK#FFFFFF -c CANVAS#FFFFFF -c SHADEA#FFFFFF -c SHADEB#FFFFFF -c GRID{0} -c MGRID{0} "
      "-c ARROW#FFFFFF  --slope-mode --watermark \"$(date -R)\" --no-gridfit --font "
      "TITLE:13:Arial --font AXIS:8:Arial --font LEGEND:8:Courier --font UNIT:8:Arial --font "
      "DEFAULT:6:Arial",
      s.GridColor);
  return s;
}

// Other names are pasted in: "week" gives "-s -1week". For "yesterday" only the end is set, at
// midnight, and rrdtool's default start lies one day before it.
std::string getPeriod(std::string_view period) {
  if (period == "hourly") return "-s end-1h";
  if (period == "yesterday") return "--end 00:00";
  return fmt::format("-s -1{}", period);
}

// Gives 0 for one CPU, 1.5 for two and 7 for eight.
double LoadThreshold(int cpus) {
  const int threshold = cpus - 1;
  return threshold == 1 ? 1.5 : static_cast<double>(threshold);
}

futils::Result<double> getLoadAvg() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return futils::Fail(std::strerror(errno));
  // The kernel reports loads as fixed-point numbers with 16 fractional bits: 98304 / 65536 is 1.5.
  return static_cast<double>(info.loads[0]) / 65536.0;
}

bool IsOverLoaded(const LoadProbe& probe, futils::SourceLocation caller) {
  const double threshold = LoadThreshold(UsableCpus(probe));
  auto load = ReadLoad(probe);
  // An unreadable load counts as 0, so a failed reading does not stop the drawing.
  const double value = load ? *load : 0.0;
  if (value <= threshold) return false;
  rplog::Warn("{} Load {} is greater than {}, Aborting task ({}: )", futils::GetCalleRuntime(),
              value, threshold,
              futils::CallerTag(caller.file_name(), caller.function_name(), caller.line()));
  return true;
}

void ErrLogging(std::string_view text) {
  const std::string path = futils::Root(kErrorLog);
  const std::string line =
      fmt::format("{} {}\n", futils::TimeStampToDateStr(futils::TimeStamp()), text);
  // O_APPEND places each write at the current end of the file, so processes logging at once do not
  // overwrite each other.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    rplog::Error("{} {}: {}", futils::GetCalleRuntime(), path, std::strerror(errno));
    return;
  }
  if (::write(fd, line.data(), line.size()) < 0) {
    rplog::Error("{} {}: {}", futils::GetCalleRuntime(), path, std::strerror(errno));
  }
  ::close(fd);
}

void SimpleGraphs(bool flat, bool micro, const std::string& rrdPath, const std::string& pictureName,
                  const std::string& dataSource, const std::string& title,
                  const std::string& verticalLabel, bool msAxis, bool percentAxis, bool decimalAxis,
                  int width, const LoadProbe& probe) {
  const std::string tag = futils::GetCalleRuntime();
  if (!futils::FileExists(rrdPath)) {
    rplog::Debug("{} {} no such file", tag, rrdPath);
    return;
  }
  if (IsOverLoaded(probe)) return;

  const GraphStyle style = getColors();
  int w = flat ? style.FlatWidth : style.DefaultWidth;
  int h = flat ? style.FlatHeight : style.DefaultHeight;
  const std::string rrdtool = futils::FindProgram("rrdtool");
  futils::CreateDir(style.PictureDir);
  std::string suffix;
  // micro takes precedence over flat for both size and suffix. A positive width then replaces only
  // the width: micro with 300 gives 300 x 128.
  if (micro) {
    suffix = ".micro";
    h = 128;
    w = 256;
  } else if (flat) {
    suffix = ".flat";
  }
  if (width > 0) w = width;

  for (std::string_view period : kPeriods) {
    if (IsOverLoaded(probe)) break;
    // The file can vanish during the loop, as the "bad CF:" branch below deletes it; the remaining
    // periods are then skipped.
    if (!futils::FileExists(rrdPath)) continue;
    const std::string picture =
        fmt::format("{}/{}-{}{}.png", style.PictureDir, pictureName, period, suffix);
    // --lazy lets rrdtool keep a picture it considers current, so the old one is removed first to
    // force a new drawing.
    futils::DeleteFile(picture);
    rplog::Debug("{} Generate pictures for {} ({}) saving into {}", tag, rrdPath, period, picture);

    // Titles and labels carry site names: every value is one shell word.
    std::vector<std::string> parts;
    parts.push_back(fmt::format("{} graph {} {} -t {}", futils::ShellQuote(rrdtool),
                                futils::ShellQuote(picture), getPeriod(period),
                                futils::ShellQuote(fmt::format("{} - {}", title, period))));
    parts.push_back(fmt::format("--lazy -h {} -w {} -l 0 --border 0 --tabwidth 400 -a PNG -v {} {}",
                                h, w, futils::ShellQuote(verticalLabel), style.Options));
    parts.push_back(
        futils::ShellQuote(fmt::format("DEF:filed={}:{}:AVERAGE", rrdPath, dataSource)));
    // The double quotes here are meant for the shell. Inside them it leaves "\:" and "\n" alone,
    // and rrdtool reads the first as a literal colon. %S in the next two lines reuses the unit
    // that %s picked.
    parts.push_back(R"(CDEF:base=filed GPRINT:base:MAX:" Max\: %5.1lf %s")");
    parts.push_back(R"(GPRINT:base:AVERAGE:" Avg\: %5.1lf %S")");
    parts.push_back(R"(GPRINT:base:LAST:" Current\: %5.1lf %S\n")");
    if (msAxis) parts.push_back(R"(--units-exponent 0 --left-axis-format "%1.0lf ms")");
    if (percentAxis) parts.push_back(R"(--units-exponent 0 --left-axis-format "%.2lf%%")");
    if (decimalAxis) parts.push_back(R"(--units-exponent 0 --left-axis-format "%1.2lf")");
    // The label text doubles as a switch: "MB" and "Incidents" change the axis, so rewording them
    // changes the graph.
    if (verticalLabel == "MB") {
      parts.push_back(R"(--units-exponent 0 --left-axis-format "%.2lf MB")");
    }
    if (verticalLabel == "Incidents") parts.push_back("--units-exponent 0");
    parts.push_back(
        futils::ShellQuote(fmt::format("LINE3:base#{}:{}", style.LineColor, verticalLabel)));
    const std::string command = fmt::format("{}", fmt::join(parts, " "));

    futils::ExecResult run = futils::ExecCommandViaShell(command);
    if (run.ok()) {
      futils::ChownFile(picture, "www-data", "www-data");
      continue;
    }
    // A failure leaves three entries, in this order: the command, the error and rrdtool's output.
    ErrLogging(command);
    ErrLogging(run.error->text());
    ErrLogging(run.output);
    if (run.output.find("bad CF:") != std::string::npos) {
      // The file lacks an averaging archive: it can never be drawn.
      futils::DeleteFile(rrdPath);
      continue;
    }
    rplog::Error("{} {} period {} error {} {} {}", tag, title, period, run.error->text(),
                 run.output, command);
  }
}

}  // namespace arrd
