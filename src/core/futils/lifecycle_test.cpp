#include "core/futils/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace futils {
namespace {

using namespace std::chrono_literals;

// What the steps did, in order, from whichever thread did it.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void Note(std::string line) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(line));
  }
};

// The owner starts its steps in the order added and stops them in the
// reverse order; a thread it owns has ended (its body left) and is joined
// before the step added ahead of it is stopped, and a stage with only a stop
// (a save) takes its turn like the rest.
TEST(Lifecycle, StartsInOrderAndStopsInReverseJoiningItsThreads) {
  Journal journal;
  std::atomic<bool> thread_ran{false};
  std::latch thread_up(1);
  Lifecycle life;
  life.Add(
      "pool", [&] { journal.Note("start pool"); },
      [&](std::chrono::milliseconds) {
        journal.Note("stop pool");
        return true;
      },
      1s);
  life.Add(
      "save", nullptr,
      [&](std::chrono::milliseconds) {
        journal.Note("save");
        return true;
      },
      1s);
  life.AddThread(
      "drain",
      [&](std::stop_token stop) {
        journal.Note("drain runs");
        thread_ran = true;
        thread_up.count_down();
        while (!stop.stop_requested()) std::this_thread::yield();
        journal.Note("drain ends");
      },
      5s);
  life.Add(
      "scheduler",
      [&] {
        thread_up.wait();  // the thread's first line comes first
        journal.Note("start scheduler");
      },
      [&](std::chrono::milliseconds) {
        journal.Note("stop scheduler");
        return true;
      },
      1s);

  life.StartAll();
  journal.Note("running");
  EXPECT_TRUE(life.StopAll().empty());
  EXPECT_TRUE(thread_ran);
  EXPECT_EQ(journal.lines,
            (std::vector<std::string>{"start pool", "drain runs", "start scheduler", "running",
                                      "stop scheduler", "drain ends", "save", "stop pool"}));
  EXPECT_TRUE(life.StopAll().empty()) << "a second stop has nothing left to do";
  EXPECT_EQ(journal.lines.size(), 8u);
}

// A step that outlasts its bound is named, and the steps before it are
// stopped all the same; its thread stays owned and is joined once it ends.
TEST(Lifecycle, AStepPastItsBoundIsNamedAndTheRestStillStop) {
  std::latch release(1);
  std::atomic<bool> pool_stopped{false};
  auto life = std::make_unique<Lifecycle>();
  life->Add(
      "pool", nullptr,
      [&](std::chrono::milliseconds) {
        pool_stopped = true;
        return true;
      },
      1s);
  life->AddThread(
      "stuck", [&](std::stop_token) { release.wait(); }, 20ms);
  life->StartAll();
  EXPECT_EQ(life->StopAll(), std::vector<std::string>{"stuck"});
  EXPECT_TRUE(pool_stopped);
  release.count_down();
  life.reset();  // joins the thread that ended after its bound
}

}  // namespace
}  // namespace futils
