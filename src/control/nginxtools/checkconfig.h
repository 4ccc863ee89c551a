// The nginx configuration tests: every builder tests the staging tree with
// CheckConfig before anything reaches "/etc/nginx", and the start of nginx
// runs the repairing CheckConfigT on the live tree. Both repair the few
// failures they know (missing include files, missing ban maps, vanished
// listen addresses) and test again. Callers may run them side by side: the
// nginx runs of one tree wait for each other (RunTreeTest).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/result.h"

namespace nginxtools {

// How many times one call runs nginx's test at most.
inline constexpr int kMaxConfigTests = 16;

// The log nginx writes to before a configuration's error_log takes over,
// given with -e on every nginx command line: Debian builds nginx with
// stderr there, which prints messages in the log form; with a file nginx
// prints the "nginx: [emerg] ..." lines that the repairs read.
std::string StartupErrorLog();

// The malloc settings of nginx's tests and dumps: with glibc's defaults
// the many blocks of a megabyte and more that the parse of a big tree
// allocates and frees (a hash of every map's keys) are each mapped and
// unmapped again. Not for the running master: it would keep up to the trim
// threshold of freed memory, copied into every worker.
inline constexpr std::string_view kMallocTunables =
    "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=268435456";

// The time limit of one nginx test or dump of the tree whose main
// configuration is `main_conf`: 40 seconds plus 60 ms for each site file of
// the tree ("reverse.d", "stream.d"), since nginx's test grows with the
// sites: 100 seconds at 1,000 sites (whole seconds, rounded up).
std::chrono::milliseconds TestLimit(std::string_view main_conf);

// Runs nginx with `args` (the main configuration among them) as a test or
// dump of the tree of `main_conf`, without a shell, through the command
// runner with kMallocTunables and within TestLimit. Two runs for the same
// tree never overlap: a run waits for the end of the one before (the
// tree's state is then the one the builds left, and the machine runs one
// parse of it at a time). With `output_file`, standard output goes there
// and the error output comes back alone.
futils::ExecResult RunTreeTest(std::string_view main_conf, const std::vector<std::string>& args,
                               const std::string& output_file = {},
                               futils::SourceLocation caller = futils::SourceLocation::current());

// RunTreeTest of a test ("-t" among `args`), answered by the last test of
// the tree with the same `args` when that one passed less than two minutes
// ago and the tree's files are still as they were when it began (see
// TreeState): the reload right after a build's live test parsed the whole
// tree a second time. A tree changed since is tested again.
futils::ExecResult TestTreeOnce(std::string_view main_conf, const std::vector<std::string>& args,
                                futils::SourceLocation caller = futils::SourceLocation::current());

// True when the run of RunTreeTest ended at its time limit: nginx never
// said the tree passes, so the test failed, whatever the output holds.
bool TimedOut(const futils::ExecResult& run);

// Test seam: the fixed part of TestLimit for the tree of `main_conf` (0
// restores the 40 seconds).
void SetTestLimitBaseForTest(std::string_view main_conf, std::chrono::milliseconds base);

// Tests the main configuration file `path` with "nginx -c <path> -t". On a
// failure it creates missing include files and tests again, or copies the
// staging file that nginx rejected to "/etc/nginx-failed-config" and returns
// nginx's "[emerg]" line as the error.
[[nodiscard]] futils::Result<> CheckConfig(std::string_view path);

// Tests "/etc/nginx/nginx.conf", repairing what it can; false only when the
// depth passes 15 (callers pass 0) or the test ran out of time.
bool CheckConfigT(int depth);

// Readers of nginx's test output, for the testers above: they only read
// and log, the testers act on what they answer. A path they answer for a
// file to create or copy lies inside the nginx trees of the root, without
// "..": nginx prints what the configuration names, which the console
// writes.

// The first line of a passing test that still reports a failure: an
// unknown cache zone, an SSL error or an upstream without servers.
std::optional<std::string> FailureInPassingTest(std::string_view output);

// What a failed test of CheckConfig asks for, from the first line of the
// output that asks for something; every line up to it is logged.
struct FailedTest {
  enum class Kind {
    kNone,         // nothing known: the test's own error stands
    kGeoIP,        // unknown GeoIP2 variable: the main configuration is rebuilt
    kMissingFile,  // an include that does not exist: `path` to create
    kEmerg,        // `line` is the error; `path` the staging file it names, or empty
  };
  Kind kind = Kind::kNone;
  std::string path;
  std::string line;
};
FailedTest ReadFailedTest(std::string_view output, const std::string& tag);

// What a failed test of the live tree (CheckConfigT) asks for.
struct LiveTestRepair {
  enum class Kind {
    kNone,
    kCreateFile,            // `path` with `content`, its directory first when `make_parent`
    kBanCertificates,       // the ban map of certificate `id`
    kMissingListenAddress,  // `address` is gone from the host
  };
  Kind kind = Kind::kNone;
  std::string path;
  std::string content;
  bool make_parent = false;
  std::int64_t id = 0;
  std::string address;
};
LiveTestRepair ReadLiveTest(std::string_view output, const std::string& tag);

// Rebuilds, each in its own process, every site whose live server file
// listens on `address`, which the host no longer has.
void cannotAssingRequestedAddress(std::string_view address);

}  // namespace nginxtools
