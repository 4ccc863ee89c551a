#include "control/nginxtools/NginxSettings/NginxSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sockets/settings.h"
#include "support/support.h"

namespace NginxSettings {
namespace {

using namespace std::chrono_literals;

// Records which hooks ran, in order; a step can be held open to keep a pass
// (or a background step) running while the test acts.
class Recorder {
 public:
  void Add(const std::string& name) {
    std::lock_guard lock(mu_);
    calls_.push_back(name);
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), name));
  }
  // Waits until `name` was recorded `n` times; false after the wait limit.
  bool WaitFor(const std::string& name, int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kWaitLimit,
                        [&] { return std::count(calls_.begin(), calls_.end(), name) >= n; });
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void BlockWhileHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool held_ = false;
};

class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_("/etc/zelmar-core/settings/Daemons"));
    // The statistics schema step is real; with PostgreSQL disabled it
    // returns at once.
    Setting("DisablePostGres", "1");
    auto fill = [this](futils::Hook<void()>& hook, std::string name) {
      hook.Set([this, name] { rec_.Add(name); });
    };
    fill(PatchTables, "PatchTables");
    fill(FixTables, "FixTables");
    fill(CheckSyslogModule, "CheckSyslogModule");
    fill(ParseRules, "ParseRules");
    fill(Maintenance, "Maintenance");
    fill(ModSecurityRsyslog, "ModSecurityRsyslog");
    fill(MigrationStart, "Migration.Start");
  }
  void TearDown() override {
    // A failed assertion must not leave a step blocked on the recorder that
    // is about to be destroyed.
    rec_.Release();
    EXPECT_TRUE(testsupport::WaitUntil([] { return BackgroundStepsRunning() == 0; }));
    for (auto* h : {&PatchTables, &FixTables, &CheckSyslogModule, &ParseRules, &Maintenance,
                    &RunForce, &ModSecurityRsyslog, &MigrationStart}) {
      h->Reset();
    }
  }
  void Setting(const std::string& key, const std::string& value) {
    testsupport::WriteFile(root_("/etc/zelmar-core/settings/Daemons/" + key), value);
  }
  // RunForce is the last step in the foreground: holding it holds the pass.
  void FillRunForce(bool hold) {
    if (hold) rec_.Hold();
    RunForce.Set([this] {
      rec_.Add("RunForce");
      rec_.BlockWhileHeld();
    });
  }

  testsupport::TempRoot root_;
  Recorder rec_;
};

TEST_F(StartUpTest, StepsRunInOrderForEachWafState) {
  struct Case {
    const char* name;
    const char* waf;  // EnableModSecurityIngix; nullptr: unset
    bool rules_db;    // the rule index database exists
    int want_switch;
    std::vector<std::string> foreground;
  };
  const std::vector<std::string> off = {"PatchTables", "FixTables", "CheckSyslogModule",
                                        "RunForce"};
  const std::vector<Case> cases = {
      {"Unset", nullptr, false, 0, off},
      {"Off", "0", false, 0, off},
      {"Two is not on", "2", false, 2, off},
      {"OnNoIndex",
       "1",
       false,
       1,
       {"PatchTables", "FixTables", "CheckSyslogModule", "Maintenance", "RunForce"}},
      {"OnWithIndex",
       "1",
       true,
       1,
       {"PatchTables", "FixTables", "CheckSyslogModule", "Maintenance", "RunForce"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    sockets::ResetTempCache();  // settings are cached per process, not per root
    std::filesystem::create_directories(root("/etc/zelmar-core/settings/Daemons"));
    testsupport::WriteFile(root("/etc/zelmar-core/settings/Daemons/DisablePostGres"), "1");
    if (c.waf) {
      testsupport::WriteFile(root("/etc/zelmar-core/settings/Daemons/EnableModSecurityIngix"),
                             c.waf);
    }
    if (c.rules_db) testsupport::WriteFile(root("/home/zelmar/SQLITE/modsecurity_rules.db"), "");
    Recorder rec;
    for (auto [hook, name] : std::vector<std::pair<futils::Hook<void()>*, std::string>>{
             {&PatchTables, "PatchTables"},
             {&FixTables, "FixTables"},
             {&CheckSyslogModule, "CheckSyslogModule"},
             {&ParseRules, "ParseRules"},
             {&Maintenance, "Maintenance"},
             {&RunForce, "RunForce"},
             {&ModSecurityRsyslog, "ModSecurityRsyslog"},
             {&MigrationStart, "Migration.Start"}}) {
      hook->Set([&rec, name = name] { rec.Add(name); });
    }

    StartUP();
    EXPECT_EQ(WafSwitch(), c.want_switch);
    ASSERT_TRUE(rec.WaitFor("ModSecurityRsyslog"));
    ASSERT_TRUE(rec.WaitFor("Migration.Start"));
    const bool want_rules = c.want_switch == 1 && !c.rules_db;
    if (want_rules) {
      ASSERT_TRUE(rec.WaitFor("ParseRules"));
    }
    std::this_thread::sleep_for(100ms);  // a wrongly started step would show by now

    std::vector<std::string> foreground;
    for (const std::string& call : rec.Calls()) {
      if (call != "ParseRules" && call != "ModSecurityRsyslog" && call != "Migration.Start") {
        foreground.push_back(call);
      }
    }
    EXPECT_EQ(foreground, c.foreground);
    EXPECT_EQ(rec.Count("ParseRules"), want_rules ? 1 : 0);
    EXPECT_EQ(rec.Count("ModSecurityRsyslog"), 1);
    EXPECT_EQ(rec.Count("Migration.Start"), 1);
    // The background steps start only after the last foreground step.
    const auto calls = rec.Calls();
    const auto run_force = std::find(calls.begin(), calls.end(), "RunForce");
    EXPECT_LT(run_force - calls.begin(),
              std::find(calls.begin(), calls.end(), "ModSecurityRsyslog") - calls.begin());
    // The next case's pass must find them idle (and `rec` outlives them).
    EXPECT_TRUE(testsupport::WaitUntil([] { return BackgroundStepsRunning() == 0; }));
  }
}

TEST_F(StartUpTest, CallsDuringAPassQueueOneRerun) {
  FillRunForce(/*hold=*/true);
  std::thread first([] { StartUP(); });
  ASSERT_TRUE(rec_.WaitFor("RunForce"));

  // Three SIGHUPs while the pass is held: each returns at once.
  for (int i = 0; i < 3; ++i) StartUP();
  EXPECT_EQ(rec_.Count("PatchTables"), 1) << "a second pass overlapped the first";

  rec_.Release();
  first.join();  // the held pass and its one rerun
  EXPECT_EQ(rec_.Count("PatchTables"), 2);
  EXPECT_EQ(rec_.Count("RunForce"), 2);

  // Once idle, a call runs a pass of its own again.
  StartUP();
  EXPECT_EQ(rec_.Count("PatchTables"), 3);
}

TEST_F(StartUpTest, AWaitingCallReturnsAfterAPassThatBeganAfterIt) {
  FillRunForce(/*hold=*/true);
  std::thread first([] { StartUP(); });
  ASSERT_TRUE(rec_.WaitFor("RunForce"));

  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    StartUPAndWait();
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned) << "returned while the pass it came during still ran";
  rec_.Release();
  waiter.join();
  // The rerun, which began after the call, has ended whole.
  EXPECT_EQ(rec_.Count("RunForce"), 2);
  EXPECT_EQ(rec_.Count("PatchTables"), 2);
  first.join();

  // Once idle, a waiting call runs a pass of its own.
  StartUPAndWait();
  EXPECT_EQ(rec_.Count("RunForce"), 3);
}

TEST_F(StartUpTest, BusyBackgroundStepIsNotStartedTwice) {
  Setting("EnableModSecurityIngix", "1");
  rec_.Hold();
  ParseRules.Set([this] {
    rec_.Add("ParseRules");
    rec_.BlockWhileHeld();
  });
  StartUP();
  ASSERT_TRUE(rec_.WaitFor("ParseRules"));
  // The other background steps of the first pass must have ended, so that
  // only the held rebuild is busy when the second pass comes.
  ASSERT_TRUE(rec_.WaitFor("Migration.Start"));
  ASSERT_TRUE(rec_.WaitFor("ModSecurityRsyslog"));
  ASSERT_TRUE(testsupport::WaitUntil([] { return BackgroundStepsRunning() == 1; }));
  StartUP();  // the first rebuild is still writing the index
  ASSERT_TRUE(rec_.WaitFor("Migration.Start", 2));
  EXPECT_EQ(rec_.Count("ParseRules"), 1);
  EXPECT_EQ(rec_.Count("Maintenance"), 2);
  rec_.Release();
  EXPECT_TRUE(testsupport::WaitUntil([] { return BackgroundStepsRunning() == 0; }));
}

TEST_F(StartUpTest, ThrowingStepDoesNotEndThePass) {
  FixTables.Set([] { throw std::runtime_error("database is locked"); });
  FillRunForce(/*hold=*/false);
  StartUP();
  ASSERT_TRUE(rec_.WaitFor("Migration.Start"));
  EXPECT_EQ(rec_.Count("CheckSyslogModule"), 1);
  EXPECT_EQ(rec_.Count("RunForce"), 1);
}

}  // namespace
}  // namespace NginxSettings
