/*
 * Checks the host queries against the running system, with /proc/meminfo, uname and a private
 * network namespace as the reference. The network test needs root and the `ip` command. Its
 * unshare moves the calling thread and nothing moves it back, so whatever runs later in that
 * thread sees the new namespace too.
 */
#include "core/zelmarsys/zelmarsys.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sched.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>

namespace zelmarsys {
namespace {

TEST(Zelmarsys, MemoryInMiBRoundedToTwoDecimals) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    double want;
  } cases[] = {{"8 GiB", 8ull << 30, 8192},
               {"3 GiB and 5 KiB", (3ull << 30) + 5 * 1024, 3072},
               {"1.5 MiB", 1572864, 1.5},
               {"just above a hundredth", 1048576 + 10486, 1.01},
               {"nothing", 0, 0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(BytesToMiB(c.bytes), c.want) << c.name;

  std::ifstream in("/proc/meminfo");
  std::string label;
  unsigned long long kib = 0;
  in >> label >> kib;
  // MemTotal has to be the first line here, while TotalMemorymb searches for it.
  ASSERT_EQ(label, "MemTotal:");
  EXPECT_DOUBLE_EQ(TotalMemorymb(), BytesToMiB(kib * 1024));
}

TEST(Zelmarsys, KernelAndLoad) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(KernelVersion(), u.release);
  EXPECT_GE(LoadAvg5min(), 0);
}

TEST(Zelmarsys, InterfacesReportListsAddressesPerInterface) {
  // A network namespace of our own; its loopback gets one more address of
  // each family (no dummy interfaces on every kernel).
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root";
  const char* setup =
      "ip link set lo up && ip addr add 192.0.2.5/32 dev lo && "
      "ip -6 addr add 2001:db8::5/128 dev lo nodad";
  // The child process inherits the new namespace, so the host's own loopback is left alone.
  ASSERT_EQ(std::system(setup), 0);
  const std::string report = InterfacesReport();
  EXPECT_TRUE(RE2::FullMatch(report,
                             R"(Current Load: [0-9.]+  [0-9.]+ \(5Min\) [0-9.]+ \(15Mins\)\n)"
                             "------ Your server Network:\n"
                             "\tlo - 192\\.0\\.2\\.5\n"
                             "\tlo - 2001:db8::5\n"
                             "\tlo - ::1"))
      << report;
}

}  // namespace
}  // namespace zelmarsys
