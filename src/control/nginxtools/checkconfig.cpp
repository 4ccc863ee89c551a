/*
 * Runs nginx's own configuration test on a tree, reads the messages and repairs what they name,
 * then tests again up to a bound. CheckConfig goes through CheckConfigRun and ReadFailedTest,
 * while CheckConfigT tests the live tree and acts on ReadLiveTest. Each nginx test here passes
 * through RunLocked while the lock of its tree is held, so two of them on one tree don't overlap.
 * A passing test is kept with the state of the tree, which lets TestTreeOnce answer without a new
 * run.
 */
#include "control/nginxtools/checkconfig.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/nginxtools/nginxdirs.h"
#include "control/nginxtools/nginxtools.h"
#include "control/nginxtools/treestate.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/execargv.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace nginxtools {

namespace {

// Patterns of nginx's messages, compiled once.
const RE2 kWarnMarker(R"re(\[warn]\s+(.+))re");
const RE2 kNginxPrefix(R"re(nginx:\s+(.+))re");
const RE2 kUnknownCacheZone(R"re(emerg.*?proxy_cache.*?zone.*?is unknown)re");
const RE2 kEmptyUpstream(R"re(emerg.*?no servers are inside upstream in (.+?):)re");
const RE2 kGeoipVariable(R"re(unknown.*?geoip2_data_country_code.*?variable)re");
const RE2 kOpenFailed(R"re(\[emerg\] open\(\)\s+"(.+?)" failed.*?No such file)re");
// Takes directory and number apart for files named by digits alone, such as
// "/etc/nginx/x/12.conf"; "0-12.conf" does not fit, because the slash must stand right before the
// digits.
const RE2 kOpenSiteFile(R"re(open.*?"(.+?)\/([0-9]+)\.conf".*?No such file or directory)re");
// The same expression as kInFile, kept as text for the log message. It captures the file between "
// in " and the next colon: "... in /etc/nginx/nginx.conf:12" gives "/etc/nginx/nginx.conf".
constexpr std::string_view kInFileText = " in (.+?):";
const RE2 kInFile(" in (.+?):");
const RE2 kTOpenFailed(R"re(emerg.*?open.*?"(.+)".*?failed.*?No such file or directory)re");
const RE2 kTBanCert(R"re(unknown "deny_client_cert([0-9]+)" variable)re");
const RE2 kTFailedToOpen(R"re(\[emerg\].*?directive Failed to open the file:\s+(.+))re");
const RE2 kTCannotAssign(
    R"re(emerg.*?bind.*?to\s+(.+?):[0-9]+ failed.*?Cannot assign requested address)re");
const RE2 kSiteFileName(R"re([0-9]+-([0-9]+)\.conf$)re");

constexpr std::string_view kStaging = "/etc/nginx-temp/builder";

constexpr std::chrono::milliseconds kTestLimitBase{40000};
constexpr std::chrono::milliseconds kTestLimitPerSite{60};

// A passing test stands for this long at most, even over an unchanged
// tree: nginx's test also resolves the upstreams' host names.
constexpr std::chrono::minutes kPassStandsFor{2};

// The nginx runs of one tree.
struct Tree {
  std::mutex mu;  // held across each run; guards `passed`
  struct Passed {
    std::vector<std::string> args;
    TreeState before;  // the tree as the run began
    std::string output;
    std::chrono::steady_clock::time_point began;
  };
  std::optional<Passed> passed;  // the last test run, when it passed
  // The fixed part of TestLimit.
  std::atomic<std::chrono::milliseconds::rep> limit_base{kTestLimitBase.count()};
};

// Each tree by main configuration; never freed (a daemon knows two trees,
// tests a few more).
Tree& TreeOf(const std::string& main_conf) {
  struct Trees {
    std::mutex mu;  // guards by_conf
    std::map<std::string, std::unique_ptr<Tree>> by_conf;
  };
  static auto* trees = new Trees;
  std::lock_guard lock(trees->mu);
  auto& slot = trees->by_conf[main_conf];
  // A Tree holds a mutex and cannot move, so the map owns it by pointer; as no entry is removed,
  // the reference stays valid after this lock is released.
  if (!slot) slot = std::make_unique<Tree>();
  return *slot;
}

bool IsTest(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "-t") != args.end();
}
constexpr std::string_view kFailedConfig = "/etc/nginx-failed-config";

std::optional<std::string> Capture1(const RE2& re, std::string_view text) {
  std::string c;
  if (!RE2::PartialMatch(text, re, &c)) return std::nullopt;
  return c;
}

std::string ParentDir(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Compares whole path components: "/a/../b" is caught, "/a/b..c" is not.
bool HasDotDot(std::string_view path) {
  for (std::string_view rest = path; !rest.empty();) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

// The character after dir must be a slash, so "/etc/nginx-temp/a" does not count as under
// "/etc/nginx". The directory itself, with or without a final slash, is not under itself, and dir
// must come without one.
bool IsUnder(std::string_view path, const std::string& dir) {
  return path.size() > dir.size() + 1 && path.substr(0, dir.size()) == dir &&
         path[dir.size()] == '/';
}

// Names taken from nginx's output decide which file a repair writes: only
// absolute paths without ".." inside the nginx trees of this root.
bool InsideNginxTrees(std::string_view path) {
  if (path.empty() || path.front() != '/' || HasDotDot(path)) return false;
  return IsUnder(path, futils::Root("/etc/nginx")) ||
         IsUnder(path, futils::Root("/etc/nginx-temp"));
}

// Returns true when the path must not be written, and logs it; callers then try their remaining
// readings of the message.
bool RefuseOutside(std::string_view path, const std::string& tag) {
  if (InsideNginxTrees(path)) return false;
  rplog::Warn("{} {} is outside the nginx directories, not created", tag, path);
  return true;
}

// A failed write is only logged, because the test that follows reports the file as missing again
// and the count of tests ends the loop.
void WriteMissing(const std::string& path, const std::string& tag) {
  futils::CreateDir(ParentDir(path));
  if (auto r = futils::FilePutContents(path, fmt::format("# Missing file ({})", tag)); !r) {
    rplog::Error("{} {}", tag, r.error().text());
  }
}

void EnsureRuleFiles() {
  for (const char* dir :
       {"/etc/nginx/owasp-modsecurity-crs", "/etc/nginx-temp/builder/owasp-modsecurity-crs"}) {
    const std::string d = futils::Root(dir);
    if (!futils::IsDirDirectory(d)) futils::CreateDir(d);
    const std::string file = d + "/ZELMAR-RULES.conf";
    if (futils::FileExists(file)) continue;
    if (auto r = futils::FilePutContents(file, "\n"); !r) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
    }
    rplog::Warn("Creating missing file {}", file);
  }
}

// Copies the staging file that nginx rejected under the failed-config
// tree, for the administrator to look at.
void KeepRejectedFile(const std::string& file, const std::string& tag) {
  // The file must lie under the staging tree, as ReadFailedTest makes sure, since its prefix is
  // cut off by length: "/etc/nginx-temp/builder/reverse.d/0-5.conf" goes to
  // "/etc/nginx-failed-config/reverse.d/0-5.conf".
  const std::string staging = futils::Root(kStaging);
  const std::string target = futils::Root(kFailedConfig) + file.substr(staging.size());
  const std::string parent = ParentDir(target);
  futils::CreateDir(parent);
  if (!futils::IsDirDirectory(parent)) {
    rplog::Error("{} Unable to create directory {}", tag, parent);
  }
  rplog::Warn("{} Copy {} -> {}", tag, file, target);
  if (auto r = futils::CopyFile(file, target); !r) {
    rplog::Error("{} {}", tag, r.error().text());
  }
}

// Goes through RunTreeTest and so runs nginx each time; a repair is judged by a new test, not by a
// remembered pass.
futils::ExecResult TestOf(std::string_view path, futils::SourceLocation caller) {
  return RunTreeTest(path, {"-c", std::string(path), "-e", StartupErrorLog(), "-t"}, {}, caller);
}

// tests_done counts the tests before this call. After writing a missing file it calls itself with
// the raised count, so one missing file is repaired per test and kMaxConfigTests bounds the runs.
futils::Result<> CheckConfigRun(std::string_view path, int tests_done) {
  const std::string tag = futils::GetCalleRuntime();
  EnsureRuleFiles();
  rplog::Debug("{} Checking {}...", tag, path);
  futils::ExecResult run = TestOf(path, futils::SourceLocation::current());
  ++tests_done;

  if (run.ok()) {
    // nginx can accept the configuration and still print messages that matter here, so the output
    // of a passing test is searched as well.
    if (auto failure = FailureInPassingTest(run.output)) return futils::Fail(*failure);
    return {};
  }

  rplog::Error("{} Check reverse Proxy failed with error {}", tag, run.error->text());
  // A repair is followed by a new test until the bound; then the test's
  // own error stands.
  const bool may_retest = tests_done < kMaxConfigTests;
  const FailedTest failed = ReadFailedTest(run.output, tag);
  switch (failed.kind) {
    case FailedTest::Kind::kGeoIP:
      if (nginxtools::IsModuleGeoIP()) (void)futils::ExecuteMe("-nginx-reconfigure");
      return {};
    case FailedTest::Kind::kMissingFile:
      if (!may_retest) return *run.error;
      rplog::Warn("{} {} missing, create it", tag, failed.path);
      WriteMissing(failed.path, tag);
      return CheckConfigRun(path, tests_done);
    case FailedTest::Kind::kEmerg:
      if (!failed.path.empty()) KeepRejectedFile(failed.path, tag);
      return futils::Fail(failed.line);
    case FailedTest::Kind::kNone:
      break;
  }
  return *run.error;
}

}  // namespace

// Strips the markers before looking, so "nginx: [warn] abc" is judged as "abc", and a failure is
// returned in that shortened form. The first line that counts as a failure ends the search, and
// nullopt means the pass stands.
std::optional<std::string> FailureInPassingTest(std::string_view output) {
  for (std::string_view line : futils::SplitLines(output)) {
    std::string text(line);
    if (auto c = Capture1(kWarnMarker, text); c && c->size() >= 3) text = *c;
    if (auto c = Capture1(kNginxPrefix, text); c && c->size() >= 3) text = *c;
    if (RE2::PartialMatch(text, kUnknownCacheZone) ||
        text.find("SSL: error:") != std::string::npos) {
      return text;
    }
    if (auto c = Capture1(kEmptyUpstream, text); c && c->size() >= 3) return text;
  }
  return std::nullopt;
}

// The first line that fits a known message decides the result and later lines are not read. Lines
// that fit nothing are logged and passed over; when no line fits, the result keeps its defaults.
FailedTest ReadFailedTest(std::string_view output, const std::string& tag) {
  FailedTest out;
  for (std::string_view raw : futils::SplitLines(output)) {
    const std::string line(futils::Trim(raw));
    if (line.size() < 2) continue;
    rplog::Warn("{} [{}]", tag, line);

    if (RE2::PartialMatch(line, kGeoipVariable)) {
      out.kind = FailedTest::Kind::kGeoIP;
      return out;
    }
    // A refused path does not end the reading: the line falls through to the checks below and,
    // holding [emerg], comes back as kEmerg, so nothing outside the trees is created.
    if (auto missing = Capture1(kOpenFailed, line);
        missing && missing->size() >= 6 && !RefuseOutside(*missing, tag)) {
      out.kind = FailedTest::Kind::kMissingFile;
      out.path = std::move(*missing);
      return out;
    }
    std::string dir, number;
    if (RE2::PartialMatch(line, kOpenSiteFile, &dir, &number) && dir.size() >= 4) {
      std::string file = fmt::format("{}/{}.conf", dir, number);
      if (!RefuseOutside(file, tag)) {
        out.kind = FailedTest::Kind::kMissingFile;
        out.path = std::move(file);
        return out;
      }
    }
    if (line.find("[emerg]") != std::string::npos) {
      out.kind = FailedTest::Kind::kEmerg;
      out.line = line;
      auto file = Capture1(kInFile, line);
      if (!file || file->size() < 6) {
        rplog::Warn("{} Unable to find filepath in [{}] using {}", tag, line, kInFileText);
      } else if (IsUnder(*file, futils::Root(kStaging)) && !HasDotDot(*file)) {
        out.path = std::move(*file);
      }
      return out;
    }
    rplog::Error("{} [{}]", tag, line);
  }
  return out;
}

// Unlike ReadFailedTest it matches against the whole output, so the order of the checks decides,
// not the order of the lines. When nothing fits, the result keeps its defaults.
LiveTestRepair ReadLiveTest(std::string_view output, const std::string& tag) {
  LiveTestRepair out;
  const std::string out_text(output);
  if (auto path = Capture1(kTOpenFailed, out_text);
      path && path->size() >= 4 && !RefuseOutside(*path, tag)) {
    out.kind = LiveTestRepair::Kind::kCreateFile;
    out.path = std::move(*path);
    out.content = "\n";
    out.make_parent = true;
    return out;
  }
  // Site 0 is matched by its exact text, because the numeric pattern below takes only ids above 0.
  if (output.find("unknown \"deny_client_cert0\" variable") != std::string_view::npos) {
    out.kind = LiveTestRepair::Kind::kBanCertificates;
    out.id = 0;
    return out;
  }
  if (auto id = Capture1(kTBanCert, out_text); id && futils::StrToInt(*id) > 0) {
    out.kind = LiveTestRepair::Kind::kBanCertificates;
    out.id = futils::StrToInt(*id);
    return out;
  }
  if (auto path = Capture1(kTFailedToOpen, out_text);
      path && path->size() >= 4 && !RefuseOutside(*path, tag)) {
    out.kind = LiveTestRepair::Kind::kCreateFile;
    out.path = std::move(*path);
    out.content = "\n#\tThis file was missing";
    return out;
  }
  if (auto address = Capture1(kTCannotAssign, out_text); address && address->size() >= 4) {
    out.kind = LiveTestRepair::Kind::kMissingListenAddress;
    out.address = std::move(*address);
  }
  return out;
}

std::string StartupErrorLog() { return futils::Root("/var/log/nginx/error.log"); }

// Grows with the number of .conf files in the two site directories beside the main configuration.
// With the base of 40 s, 10 sites give 40.6 s, rounded up to 41 s. It does not take the tree's own
// lock, so RunLocked can call it while that lock is held.
std::chrono::milliseconds TestLimit(std::string_view main_conf) {
  const std::string tree = ParentDir(main_conf);
  std::size_t sites = 0;
  for (const char* dir : {"/reverse.d", "/stream.d"}) {
    for (const std::string& name : futils::DirectoryScan(tree + dir)) {
      if (name.ends_with(".conf")) ++sites;
    }
  }
  // Whole seconds, as the error of a run past the limit names them.
  return std::chrono::ceil<std::chrono::seconds>(
      std::chrono::milliseconds(TreeOf(std::string(main_conf)).limit_base.load()) +
      kTestLimitPerSite * static_cast<std::int64_t>(sites));
}

void SetTestLimitBaseForTest(std::string_view main_conf, std::chrono::milliseconds base) {
  TreeOf(std::string(main_conf)).limit_base =
      base.count() > 0 ? base.count() : kTestLimitBase.count();
}

namespace {

// One run of RunTreeTest, under the tree's lock; a test keeps the state of
// the tree it read when it passes.
futils::ExecResult RunLocked(Tree& tree, const std::string& conf,
                             const std::vector<std::string>& args, const std::string& output_file,
                             futils::SourceLocation caller) {
  std::vector<std::string> argv{futils::FindProgram("nginx")};
  argv.insert(argv.end(), args.begin(), args.end());
  KeepNginxDirsReal(conf);
  const bool test = IsTest(args);
  std::optional<TreeState> before;
  const auto began = std::chrono::steady_clock::now();
  // The state is taken before nginx starts, so a file changed during the run differs from it and
  // the pass is not reused for that content.
  if (test) before = TreeState::Of(ParentDir(conf), {argv.front()});
  futils::ExecResult run = futils::ExecArgvWith(argv,
                                                {.timeout = TestLimit(conf),
                                                 .extra_env = {std::string(kMallocTunables)},
                                                 .output_file = output_file,
                                                 .stderr_too = output_file.empty()},
                                                caller);
  if (test) {
    // A test drops the earlier pass first, so a failure leaves none behind; runs without "-t"
    // leave the remembered pass alone.
    tree.passed.reset();
    if (run.ok()) tree.passed = Tree::Passed{args, std::move(*before), run.output, began};
  }
  return run;
}

}  // namespace

futils::ExecResult RunTreeTest(std::string_view main_conf, const std::vector<std::string>& args,
                               const std::string& output_file, futils::SourceLocation caller) {
  const std::string conf(main_conf);
  Tree& tree = TreeOf(conf);
  std::lock_guard lock(tree.mu);
  return RunLocked(tree, conf, args, output_file, caller);
}

// Reuses a remembered pass only when the arguments are equal, it began less than two minutes ago
// and the tree is unchanged. The check is made under the tree's lock, so a caller that waited for
// another's test can use its result.
futils::ExecResult TestTreeOnce(std::string_view main_conf, const std::vector<std::string>& args,
                                futils::SourceLocation caller) {
  const std::string conf(main_conf);
  Tree& tree = TreeOf(conf);
  std::lock_guard lock(tree.mu);
  if (tree.passed && tree.passed->args == args &&
      std::chrono::steady_clock::now() - tree.passed->began < kPassStandsFor &&
      tree.passed->before.Unchanged()) {
    rplog::Info("{} {} unchanged since its test passed: not tested again",
                futils::GetCalleRuntime(caller), conf);
    return {tree.passed->output, std::nullopt};
  }
  return RunLocked(tree, conf, args, {}, caller);
}

bool TimedOut(const futils::ExecResult& run) {
  // The runner's own words for its limit (execargv.cpp), never nginx's.
  return run.error && run.error->cause() == nullptr &&
         run.error->text().find("] timed out after ") != std::string::npos;
}

futils::Result<> CheckConfig(std::string_view path) { return CheckConfigRun(path, 0); }

// Tests the live tree, repairs one problem per round and tests again one level deeper; started at
// depth 0, it makes at most 16 tests. False comes from that bound or from a timeout, while true is
// also returned after the listen-address repair and for a failure no repair fits, so it does not
// prove a passed test.
bool CheckConfigT(int depth) {
  if (depth > 15) return false;
  rplog::Debug("Checking Configuration before");
  futils::ExecResult run =
      TestOf(futils::Root("/etc/nginx/nginx.conf"), futils::SourceLocation::current());
  if (run.ok()) return true;
  rplog::Debug("Checking Configuration failed [{}]", run.error->text());
  // A run cut off by the time limit says nothing reliable about the configuration, so its output
  // is not read for repairs.
  if (TimedOut(run)) return false;
  const std::string tag = futils::GetCalleRuntime();
  const LiveTestRepair repair = ReadLiveTest(run.output, tag);
  switch (repair.kind) {
    case LiveTestRepair::Kind::kCreateFile:
      if (repair.make_parent) {
        rplog::Warn("CheckConfigT(): File: {} no created, creating it", repair.path);
        futils::CreateDir(ParentDir(repair.path));
      } else {
        rplog::Warn("CheckConfigT(): Create missing file {}", run.output);
      }
      if (auto r = futils::FilePutContents(repair.path, repair.content); !r) {
        rplog::Error("{} {}", tag, r.error().text());
      }
      return CheckConfigT(depth + 1);
    case LiveTestRepair::Kind::kBanCertificates:
      if (repair.id == 0) rplog::Warn("CheckConfigT(): deny_client_cert0, creating it");
      // The live map file of that site defines the variable nginx did not know, so it is written
      // before the next test.
      nginxtools::BanCertificates(repair.id, false);
      return CheckConfigT(depth + 1);
    case LiveTestRepair::Kind::kMissingListenAddress:
      rplog::Warn("CheckConfigT(): Interface: {} doesn't exits, patching Hosts", repair.address);
      cannotAssingRequestedAddress(repair.address);
      return true;
    case LiveTestRepair::Kind::kNone:
      break;
  }
  return true;
}

// Finds the sites in reverse.d whose files listen on the address and rebuilds each through the
// reverse-proxy command. The site id comes from the file name, 12 for "0-12.conf". The ids are
// gathered first, so the rebuilds start only after the directory has been read.
void cannotAssingRequestedAddress(std::string_view address) {
  // The address comes from nginx's output: quoted, so it matches only itself.
  const RE2 listen(fmt::format(R"re(listen\s+{}:)re", RE2::QuoteMeta(address)));
  const std::string dir = futils::Root("/etc/nginx/reverse.d");
  std::vector<std::int64_t> ids;
  for (const std::string& name : futils::DirectoryScan(dir)) {
    std::int64_t id = 0;
    if (auto c = Capture1(kSiteFileName, name)) id = futils::StrToInt(*c);
    // Covers both a name without a site number and the number 0.
    if (id == 0) {
      rplog::Debug("cannotAssingRequestedAddress(): Skipping file name {} [Illegal rule]", name);
      continue;
    }
    const std::string text = futils::FileGetContents(dir + "/" + name);
    for (std::string_view line : futils::SplitLines(text)) {
      if (RE2::PartialMatch(futils::Trim(line), listen)) {
        rplog::Debug("cannotAssingRequestedAddress(): {} found Must reconfigure ServiceID {}",
                     address, id);
        ids.push_back(id);
        break;
      }
    }
  }
  // The path goes into a shell command and is quoted for it; the id is a number and needs no
  // quoting.
  const std::string me = futils::ShellQuote(futils::Root("/usr/local/sbin/reverse-proxy"));
  for (std::int64_t id : ids) {
    rplog::Warn("Rebuilding site ID {}", id);
    (void)futils::ExecuteShell(fmt::format("{} -nginx-single {}", me, id));
  }
}

}  // namespace nginxtools
