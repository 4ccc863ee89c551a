/*
 * Exercises the load check and the drawing of graphs with real RRD files in a temporary root.
 * MakeRRD fills a file, SimpleGraphs draws from it, and PngSize reads the result's dimensions. The
 * load comes from a LoadProbe, so the real load of the test machine does not decide whether
 * pictures appear. One test replaces rrdtool with a script to get an answer the real program no
 * longer gives.
 */
#include "stats/arrd/arrd.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "support/support.h"

namespace arrd {
namespace {

namespace fs = std::filesystem;
using testsupport::Capture;
using testsupport::TempRoot;

// Width and height from a PNG's header; {0, 0} when it is no PNG.
std::pair<int, int> PngSize(const std::string& path) {
  // The first 24 bytes hold the signature, the start of the IHDR chunk, and then width and height.
  // A missing or shorter file fails the read.
  std::ifstream in(path, std::ios::binary);
  unsigned char head[24] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return {0, 0};
  // PNG stores numbers with the high byte first: 00 00 03 B6 is 3 * 256 + 182 = 950.
  auto be32 = [&](int at) {
    return (head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3];
  };
  return {be32(16), be32(20)};
}

// A gauge file with the last two hours filled, and the archive `cf`.
void MakeRRD(const std::string& path, const std::string& source, const std::string& cf) {
  const std::int64_t now = futils::TimeStamp();
  const std::int64_t start = now - 7200;
  // rrdtool accepts only updates later than the file's start, so creation is set one 300-second
  // step before the first sample.
  std::string cmd = "rrdtool create '" + path + "' --start " + std::to_string(start - 300) +
                    " -s 300 DS:" + source + ":GAUGE:600:U:U RRA:" + cf + ":0.5:1:576";
  Capture(cmd);
  std::string update = "rrdtool update '" + path + "'";
  // Two hours in steps of 300 seconds make 25 samples, with values from 10 to 16.
  for (std::int64_t t = start; t <= now; t += 300) {
    update += " " + std::to_string(t) + ":" + std::to_string(10 + (t / 300) % 7);
  }
  Capture(update);
}

// Gives a test its own root, which also holds the pictures, the RRD files and the error log.
class Graphs : public ::testing::Test {
 protected:
  Graphs() {
    fs::create_directories(root_("/home/zelmar/rrd"));
    fs::create_directories(root_("/var/log"));  // the error log's directory, as on a host
  }
  std::string Picture(const std::string& name) const {
    return root_(std::string(kPictureDir) + "/" + name);
  }
  TempRoot root_;
  // A load of 0.0 on two CPUs stays under the threshold of 1.5, so drawing is never put off.
  const LoadProbe idle_{[] { return futils::Result<double>(0.0); }, 2};
};

TEST(OverLoad, ThresholdFollowsTheCpusTheProcessMayUse) {
  struct Case {
    int cpus;
    double load;
    bool over;
  };
  // A load equal to the threshold is still accepted; only a higher one counts as overloaded. Eight
  // CPUs give 7, so 7.0 passes and 7.2 does not.
  const Case cases[] = {
      {1, 0.0, false}, {1, 0.01, true},  // one CPU: any load stops the drawing
      {2, 1.5, false}, {2, 1.51, true},  // two: 1.5, not 1
      {8, 7.0, false}, {8, 7.2, true},
  };
  for (const Case& c : cases) {
    const LoadProbe probe{[&c] { return futils::Result<double>(c.load); }, c.cpus};
    EXPECT_EQ(IsOverLoaded(probe), c.over) << c.cpus << " CPUs, load " << c.load;
  }
  // A load that cannot be read counts as 0.
  EXPECT_FALSE(
      IsOverLoaded({[] { return futils::Result<double>(futils::Fail("no sysinfo")); }, 1}));
  EXPECT_TRUE(getLoadAvg().has_value());
}

TEST_F(Graphs, SizesAndSuffixesOfTheVariants) {
  const std::string rrd = root_("/home/zelmar/rrd/x.rrd");
  MakeRRD(rrd, "latency", "AVERAGE");
  struct Case {
    bool flat, micro;
    int width;
    std::string name, suffix;
    std::pair<int, int> size;  // of the drawn area: rrdtool adds its margins
  };
  // "both" shows that micro wins over flat, and "wide" that a given width replaces 256 but leaves
  // the height at 128.
  const Case cases[] = {
      {true, true, 0, "both", ".micro", {256, 128}},
      {true, false, 900, "flat", ".flat", {900, 150}},
      {false, false, 0, "normal", "", {950, 500}},
      {false, true, 300, "wide", ".micro", {300, 128}},
  };
  for (const Case& c : cases) {
    SimpleGraphs(c.flat, c.micro, rrd, c.name, "latency", "T", "Response time", true, false, false,
                 c.width, idle_);
    for (std::string_view period : kPeriods) {
      const std::string png = Picture(c.name + "-" + std::string(period) + c.suffix + ".png");
      const auto [w, h] = PngSize(png);
      // --border 0 and the legend make the picture larger than the canvas.
      EXPECT_GE(w, c.size.first) << png;
      EXPECT_GE(h, c.size.second) << png;
      // The upper bound tells the variants apart: a flat picture drawn at its usual 1200 would
      // fail against 900 + 200 = 1100.
      EXPECT_LT(w, c.size.first + 200) << png;
    }
  }
}

TEST_F(Graphs, ShellTextInTitleAndLabelStaysText) {
  const std::string rrd = root_("/home/zelmar/rrd/x.rrd");
  MakeRRD(rrd, "latency", "AVERAGE");
  // If the shell ran any part of the title or label, touch would create this file. The title tries
  // a double quote, a single quote and a substitution, the label backticks.
  const std::string mark = root_("/pwned");
  SimpleGraphs(true, false, rrd, "q", "latency", "a\"; touch " + mark + "; $(touch " + mark + ")'",
               "`touch " + mark + "`", false, false, false, 0, idle_);
  EXPECT_FALSE(fs::exists(mark));
  // The picture must exist as well, since a command that failed outright would also leave no mark.
  EXPECT_EQ(PngSize(Picture("q-hourly.flat.png")).second > 0, true);
}

// rrdtool 1.7 falls back to another archive where older releases said
// "bad CF:"; a stand-in gives that answer.
TEST_F(Graphs, BadConsolidationDeletesTheFileAndStopsTheSet) {
  const std::string rrd = root_("/home/zelmar/rrd/max.rrd");
  MakeRRD(rrd, "requests", "AVERAGE");
  const std::string stubs = root_("/stubs");
  // The script adds one line to /runs per call, so that file counts the attempts. It fails on the
  // first period; SimpleGraphs then deletes the RRD file, and the other five periods stop at the
  // file check.
  testsupport::WriteFile(stubs + "/rrdtool", "#!/bin/sh\necho run >> " + root_("/runs") +
                                                 "\necho 'ERROR: bad CF: AVERAGE'\nexit 1\n");
  fs::permissions(stubs + "/rrdtool", fs::perms::owner_all);
  ::setenv("REVERSE_PROXY_PROGRAM_DIRS", stubs.c_str(), 1);
  SimpleGraphs(true, false, rrd, "m", "requests", "T", "Requests", false, false, false, 0, idle_);
  ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS");
  EXPECT_FALSE(fs::exists(rrd));
  EXPECT_EQ(testsupport::ReadFile(root_("/runs")), "run\n") << "no other period is drawn";
  const std::string log = testsupport::ReadFile(root_(kErrorLog));
  EXPECT_NE(log.find("bad CF"), std::string::npos) << log;
  // The log holds the failed command too, not just rrdtool's answer.
  EXPECT_NE(log.find(" graph "), std::string::npos) << log;
}

TEST_F(Graphs, OverloadedMachineDrawsNothing) {
  const std::string rrd = root_("/home/zelmar/rrd/x.rrd");
  MakeRRD(rrd, "latency", "AVERAGE");
  // 3.0 is above the 1.5 allowed for two CPUs.
  const LoadProbe busy{[] { return futils::Result<double>(3.0); }, 2};
  SimpleGraphs(true, false, rrd, "o", "latency", "T", "L", false, false, false, 0, busy);
  EXPECT_FALSE(fs::exists(Picture("o-hourly.flat.png")));
}

}  // namespace
}  // namespace arrd
