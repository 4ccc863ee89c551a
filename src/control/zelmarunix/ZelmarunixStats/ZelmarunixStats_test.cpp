/*
 * Tests the sampling in three layers: the arithmetic and the text parsing on fixed input, the
 * /proc readers on a real shell with two children, and the graph files under a temporary root. The
 * graph tests run the real rrdtool and read its output back, so it must be installed. The process
 * tests have to wait for the children to settle, because memory figures move while a program is
 * loading.
 */
#include "control/zelmarunix/ZelmarunixStats/ZelmarunixStats.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/futils/files.h"
#include "support/support.h"

extern char** environ;

namespace ZelmarunixStats {
namespace {

TEST(ProcessTreeTest, CpuIsTheAverageMemoryAndLockedTheSum) {
  struct Case {
    const char* name;
    ProcessSample master;
    std::vector<ProcessSample> children;
    TreeStats want;
  };
  // TreeStats lists locked memory first, so {12, 20, 4} means 12 kB locked, 20 percent and 4 MiB.
  // They come from 4 + 0 + 8, (30 + 10 + 20) / 3 and 1 + 2 + 1 MiB. Alone, the master is divided
  // by 1, and 524288 bytes are 0.5 MiB.
  const std::vector<Case> cases = {
      {"MasterAndTwoChildren", {30, 1048576, 4}, {{10, 2097152, 0}, {20, 1048576, 8}}, {12, 20, 4}},
      {"MasterAlone", {7.5, 524288, 0}, {}, {0, 7.5, 0.5}},
  };
  for (const Case& c : cases) {
    const TreeStats got = CombineTree(c.master, c.children);
    EXPECT_DOUBLE_EQ(got.cpu_percent, c.want.cpu_percent) << c.name;
    EXPECT_DOUBLE_EQ(got.memory_mib, c.want.memory_mib) << c.name;
    EXPECT_EQ(got.locked_kb, c.want.locked_kb) << c.name;
  }
}

TEST(ProcessTreeTest, LockedMemoryFromStatusText) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t want;  // -1: an error
  };
  // "NotANumber" has a second field that doesn't parse, while "NoField" has no second field at
  // all; both are errors, unlike a missing line, which is 0.
  const std::vector<Case> cases = {
      {"Present", "Name:\tnginx\nVmLck:\t      12 kB\nVmPin:\t 0 kB\n", 12},
      {"FirstLineCounts", "VmLck: 3 kB\nVmLck: 9 kB\n", 3},
      {"Missing", "Name:\tnginx\nVmRSS:\t 100 kB\n", 0},
      {"NotANumber", "VmLck:\t x kB\n", -1},
      {"NoField", "VmLck:\n", -1},
  };
  for (const Case& c : cases) {
    const auto got = LockedMemoryFromStatus(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// A shell with two sleeping children, ended with the test.
class ProcessTree {
 public:
  ProcessTree() {
    // The final `wait` keeps the shell alive as the parent of both sleeps; without it the shell
    // would exit and DirectChildren would find nothing.
    const char* argv[] = {"/bin/sh", "-c", "sleep 60 & sleep 60 & wait", nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = 0;
    }
  }
  ~ProcessTree() {
    if (pid_ <= 0) return;
    // The children go first: once the shell is dead they get another parent and can't be found
    // through its pid. The waitpid afterwards reaps the shell so that no zombie stays behind.
    for (int child : DirectChildren(pid_)) ::kill(child, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

TEST(ProcessTreeTest, MeasuresAMasterWithItsChildren) {
  ProcessTree tree;
  ASSERT_GT(tree.pid(), 0);
  // Until both children have become `sleep` and sleep: a child still between
  // fork and exec shows the shell's memory, and changes it under the measure.
  const auto sleeping = [&] {
    const auto children = DirectChildren(tree.pid());
    if (children.size() != 2) return false;
    for (int child : children) {
      // The kernel ends the name in comm with a newline, hence "sleep\n".
      if (testsupport::ReadFile("/proc/" + std::to_string(child) + "/comm") != "sleep\n")
        return false;
      // Asleep, not still loading: a fresh exec grows its memory for a while.
      const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(child) + "/stat");
      const auto paren = stat.rfind(')');
      // The state letter follows the last ")" and one blank; "S" is an interruptible sleep.
      if (paren == std::string::npos || stat.compare(paren, 3, ") S") != 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(testsupport::WaitUntil(sleeping));

  const auto got = getAverageCPUAndTotalMemory(tree.pid());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // A second measurement, taken process by process after the first. Resident sizes may shift a
  // little in between, so the comparison below allows 10 percent.
  double each_mib = static_cast<double>(getProcessStats(tree.pid()).rss_bytes);
  for (int child : DirectChildren(tree.pid())) {
    each_mib += static_cast<double>(getProcessStats(child).rss_bytes);
  }
  each_mib /= 1048576.0;
  // The three processes' memory, not the master's alone.
  EXPECT_GT(each_mib, 0.0);
  EXPECT_NEAR(got->memory_mib, each_mib, 0.1 * each_mib);
  EXPECT_GE(got->cpu_percent, 0.0);
  EXPECT_EQ(got->locked_kb, 0);
}

TEST(ProcessTreeTest, MissingProcessIsAnError) {
  // Far above the highest pid Linux hands out, so no running process can have it.
  const auto got = getAverageCPUAndTotalMemory(999999999);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "process 999999999 not found");
}

class GraphTest : public ::testing::Test {
 protected:
  // The folder has to exist beforehand, as rrdtool creates the file but not its parent folder.
  void SetUp() override { std::filesystem::create_directories(root_("/home/zelmar/rrd")); }
  testsupport::TempRoot root_;
};

TEST_F(GraphTest, FirstSampleCreatesTheDatabaseWithItsLayout) {
  // The test's own pid serves as a process that surely exists while it is sampled.
  RunRRD("APP_TEST", ::getpid());
  const std::string path = root_("/home/zelmar/rrd/PPPROCESS_APP_TEST.rrd");
  ASSERT_EQ(GraphPath("APP_TEST"), path);
  ASSERT_TRUE(futils::FileExists(path));
  const std::string info = testsupport::Capture("rrdtool info " + path);
  EXPECT_NE(info.find("step = 180\n"), std::string::npos) << info;
  EXPECT_NE(info.find("ds[cpu].max = 1.0000000000e+02\n"), std::string::npos) << info;
  EXPECT_NE(info.find("ds[memory].minimal_heartbeat = 600\n"), std::string::npos) << info;
  EXPECT_NE(info.find("ds[memlock].type = \"GAUGE\"\n"), std::string::npos) << info;
  EXPECT_NE(info.find("rra[0].rows = 175200\n"), std::string::npos) << info;
  EXPECT_NE(info.find("rra[0].cf = \"AVERAGE\"\n"), std::string::npos) << info;
  // The sample itself went in: the last update is now, not the creation time.
  const std::string last = testsupport::Capture("rrdtool lastupdate " + path);
  // The header names the sources in the order of their creation, which is also the order in which
  // RunRRD passes the values.
  EXPECT_NE(last.find("cpu memory memlock"), std::string::npos) << last;
  EXPECT_EQ(last.find(": U U U"), std::string::npos) << last;
}

TEST_F(GraphTest, PidZeroAndFailedCreationLeaveNoFile) {
  RunRRD("APP_ZERO", 0);
  EXPECT_FALSE(futils::FileExists(GraphPath("APP_ZERO")));
  // What a host without rrdtool runs.
  EXPECT_FALSE(createRRD("", GraphPath("APP_NONE")).has_value());
  EXPECT_FALSE(futils::FileExists(GraphPath("APP_NONE")));
}

TEST_F(GraphTest, DelRRDRemovesOnlyWhatExists) {
  // Deleting a graph that was never made must simply return.
  DelRRD("APP_MISSING");
  testsupport::WriteFile(GraphPath("APP_X"), "x");
  DelRRD("APP_X");
  EXPECT_FALSE(futils::FileExists(GraphPath("APP_X")));
}

}  // namespace
}  // namespace ZelmarunixStats
