/*
 * Tests the sampling and drawing of the round-robin files with the real rrdtool, and one case with
 * a real nginx, inside a temporary root directory. MakeSiteRRD plays the outside writer of the
 * per-site files, and LastValue reads back what a sample stored. The RRDPass fixture prepares the
 * directories and a load probe that reports an idle machine, so that the drawing does not depend
 * on how busy the test host is. ParseFetch is tested on fixed text alone.
 */
#include "stats/NginxRRD/NginxRRD.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/timeutil.h"
#include "core/sockets/settings.h"
#include "stats/arrd/arrd.h"
#include "support/support.h"

namespace NginxRRD {
namespace {

namespace fs = std::filesystem;
using testsupport::Capture;
using testsupport::ReadFile;
using testsupport::TempRoot;

// A per-site file as the outside writer makes it, with the last two hours
// filled.
void MakeSiteRRD(const std::string& path, const std::string& source) {
  const std::int64_t now = futils::TimeStamp();
  const std::int64_t start = now - 7200;
  // The file starts one step before the first value, because rrdtool accepts only updates later
  // than the file's last one.
  Capture("rrdtool create '" + path + "' --start " + std::to_string(start - 300) +
          " -s 300 DS:" + source + ":GAUGE:600:U:U RRA:AVERAGE:0.5:1:576");
  std::string update = "rrdtool update '" + path + "'";
  // From 7200 seconds back to now in steps of 300 makes 25 updates. The fraction in 42.7 lets the
  // export test see that values are cut to 42.
  for (std::int64_t t = start; t <= now; t += 300) update += " " + std::to_string(t) + ":42.7";
  Capture(update);
}

// Reads the last input as it was given to rrdtool, before any averaging over time, so it can be
// compared exactly. The result is empty when the source is not in the file.
std::string LastValue(const std::string& rrd, const std::string& source) {
  std::string value;
  RE2::PartialMatch(Capture("rrdtool info '" + rrd + "'"),
                    "ds\\[" + source + "\\]\\.last_ds = \"([^\"]*)\"", &value);
  return value;
}

class RRDPass : public ::testing::Test {
 protected:
  RRDPass() {
    fs::create_directories(root_("/home/zelmar/rrd"));
    fs::create_directories(root_("/var/log"));  // the error log's directory, as on a host
  }
  std::string Picture(const std::string& name) const {
    return root_(std::string(arrd::kPictureDir) + "/" + name);
  }
  TempRoot root_;
  const arrd::LoadProbe idle_{[] { return futils::Result<double>(0.0); }, 2};
};

TEST(RRDFetch, KeepsTheIntegralPartOfFiniteValues) {
  const std::string output =
      "                        requests\n\n"
      "1700000100: 1.2500000000e+01\n"
      "1700000400: -nan\n"
      "1700000700: nan\n"
      "1700001000: inf\n"
      "1700001300: 9.9900000000e-01\n"
      "1700001600: garbage\n"
      "  \n"
      "1700001900: 3.0000000000e+00\n";
  // The kept rows are 12.5, 0.999 and 3; the unknown, infinite, unreadable and blank ones leave no
  // gap or placeholder.
  EXPECT_EQ(ParseFetch(output), (std::vector<std::int64_t>{12, 0, 3}));
  EXPECT_TRUE(ParseFetch("1700000400: -nan\n").empty());
}

TEST_F(RRDPass, SiteFilesGiveSixPicturesEachAndTheRequestsArray) {
  MakeSiteRRD(root_("/home/zelmar/rrd/nginx-sites-12.rrd"), "requests");
  MakeSiteRRD(root_("/home/zelmar/rrd/nginx-sites-12.flow.rrd"), "upload");
  // Opening this file as a round-robin file would fail and be logged, so the empty error log at
  // the end also shows that it was passed over.
  testsupport::WriteFile(root_("/home/zelmar/rrd/other.rrd"), "not an rrd");
  fs::create_directories(root_("/home/zelmar/rrd/nginx-sites-99.rrd"));  // a directory
  Graphs(idle_);
  for (const char* period : {"hourly", "yesterday", "day", "week", "month", "year"}) {
    EXPECT_TRUE(fs::exists(Picture(std::string("nginx-sites-rqs-12-") + period + ".flat.png")))
        << period;
    EXPECT_TRUE(fs::exists(Picture(std::string("nginx-sites-band-12-") + period + ".flat.png")))
        << period;
    EXPECT_FALSE(fs::exists(Picture(std::string("nginx-sites-rqs-99-") + period + ".flat.png")));
  }
  const std::string array = ReadFile(Picture("nginx-sites-rqs-12.array"));
  // The number of rows in the hour can vary with the moment of the run, so only the form is
  // checked: at least one value, each of them 42.
  EXPECT_TRUE(RE2::FullMatch(array, "42(,42)*")) << array;
  EXPECT_FALSE(fs::exists(Picture("nginx-sites-band-12.array")));
  EXPECT_TRUE(ReadFile(root_(arrd::kErrorLog)).empty()) << ReadFile(root_(arrd::kErrorLog));
}

TEST_F(RRDPass, HostileFileNameRunsNoOtherCommand) {
  // The name holds shell separators and substitutions, yet still contains the part that Graphs
  // looks for, so it ends up in the rrdtool commands.
  const std::string name = "a;touch pwned1; $(touch pwned2) `touch pwned3` nginx-sites-13.rrd";
  MakeSiteRRD(root_("/home/zelmar/rrd/") + name, "requests");
  // A trailing blank: the existence test trims paths, so it is not drawn,
  // but its export is still fetched.
  MakeSiteRRD(root_("/home/zelmar/rrd/ $(touch pwned4) nginx-sites-14.rrd "), "requests");
  const fs::path cwd = fs::current_path();
  fs::create_directories(root_("/cwd"));
  // An empty working directory makes any stray `touch` visible, since the names are relative and
  // the files would appear here.
  fs::current_path(root_("/cwd"));
  Graphs(idle_);
  // Restored before the checks, so that later tests do not run in the temporary directory.
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(root_("/cwd")));
  EXPECT_TRUE(fs::exists(Picture("nginx-sites-rqs-13-hourly.flat.png")))
      << ReadFile(root_(arrd::kErrorLog));
  EXPECT_TRUE(fs::exists(Picture("nginx-sites-rqs-13.array")));
  EXPECT_TRUE(fs::exists(Picture("nginx-sites-rqs-14.array")));
}

TEST_F(RRDPass, RequestsOfAnIntervalAndRestarts) {
  const std::string rrd = root_("/home/zelmar/rrd/nginx_requests.rrd");
  struct Step {
    std::int64_t total;
    std::string stored;
  };
  // First sample 0, then the interval, then a restart (total went down): 0.
  const Step steps[] = {{100, "0"}, {160, "60"}, {20, "0"}, {25, "5"}};
  std::int64_t when = futils::TimeStamp();
  for (const Step& s : steps) {
    rrdNginxStubStatusRqs(s.total);
    // The saved reading must follow the total down as well, or the step after the restart would be
    // measured against 160.
    EXPECT_EQ(ReadFile(root_(kOldRequests)), std::to_string(s.total));
    EXPECT_EQ(sockets::GET_INFO_INT("GLOBAL_NGINX_REQUESTS"), s.total);
    EXPECT_EQ(LastValue(rrd, "requests"), s.stored) << s.total;
    // rrdtool refuses a second update within the same second.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return futils::TimeStamp() > when; }));
    when = futils::TimeStamp();
  }
  const std::string info = Capture("rrdtool info '" + rrd + "'");
  // Step and row count show that the sampler itself created the file with its own layout; rra[3]
  // is the fourth archive, counted from zero.
  EXPECT_NE(info.find("step = 300"), std::string::npos);
  EXPECT_NE(info.find("rra[3].rows = 1460"), std::string::npos);
}

TEST(RRDStub, StubStatusOfRealNginx) {
  nginxtest::NginxRoot t;
  // Without nginx nothing is written.
  StubStatus();
  // With no server to ask, the readings are zero and StubStatus skips both samples.
  EXPECT_FALSE(fs::exists(t("/home/zelmar/rrd/nginx_requests.rrd")));
  t.WriteConf("/etc/nginx/nginx.conf",
              "  server { listen 127.0.0.1:1842; location /nginx_status/ { stub_status; } }\n");
  ASSERT_TRUE(NginxService::Start());
  StubStatus();
  NginxService::Stop();
  EXPECT_TRUE(fs::exists(t("/home/zelmar/rrd/nginx_cnx.rrd")));
  EXPECT_TRUE(fs::exists(t("/home/zelmar/rrd/nginx_requests.rrd")));
  // The leading "0" keeps stoll from throwing when the file is empty; the check then fails in the
  // normal way.
  EXPECT_GT(std::stoll("0" + ReadFile(t(kOldRequests))), 0);
  // The connection that asks for the status is itself counted, so a server with no other client
  // reports 1.
  EXPECT_EQ(LastValue(t("/home/zelmar/rrd/nginx_cnx.rrd"), "connections"), "1");
  EXPECT_EQ(sockets::GET_INFO_INT("GLOBAL_NGINX_ACNX"), 1);
}

}  // namespace
}  // namespace NginxRRD
