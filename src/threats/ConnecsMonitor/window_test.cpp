// The live window, its closing and hand-over, the per-site figures and the
// window store. Each test runs in a process of its own, on the fixed clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "support/support.h"
#include "threats/ConnecsMonitor/internal.h"
#include "threats/ConnecsMonitor/storekeys_testing.h"

namespace ConnecsMonitor {
namespace {

using namespace std::chrono_literals;

// Whole seconds only. A test that needs a fraction adds it to the result, as the closing test does
// with 200ms.
TimePoint At(const char* utc) {
  return TimePoint{std::chrono::seconds(futils::timestrZToInt(utc))};
}

// Feeds the live window through AddUpdate, one update per request and with no Start before it, so
// a test can read the figures on the next line.
void Count(const char* ip, std::int64_t site, std::int64_t status, int times = 1) {
  for (int i = 0; i < times; ++i) AddUpdate(connUpdate{ip, site, status});
}

// Gives a test a known window. Data and start change under one exclusive lock, so no reader sees
// the old data with the new start.
void ClearLive(TimePoint start) {
  std::unique_lock lk(Live().mu);
  Live().data.clear();
  Live().start = start;
}

// Each case fills site 4 and compares its whole aggregate. In the first, A has three 200 and B two
// 404 and one 500: six requests, two clients, one legit client. B counts in neither of the last
// two columns, as it has errors of both classes.
TEST(MonitorAggregates, StatusClassesAndClientFigures) {
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, std::int64_t, int>> requests;  // ip, status, times
    // unique and the last three count clients, the others requests: two 408 from A give server_err
    // 2 but srv_err_only 1.
    std::int64_t total, unique, legit, illegit, server_err, clients_legit, illegit_only,
        srv_err_only;
    // A status left out here is expected to be 0 in the aggregate.
    std::map<std::int64_t, std::int64_t> counts;
  };
  const Case cases[] = {
      {"legit client and a mixed one",
       {{"A", 200, 3}, {"B", 404, 2}, {"B", 500, 1}},
       6,
       2,
       3,
       2,
       1,
       1,
       0,
       0,
       {{200, 3}, {404, 2}, {500, 1}}},
      {"two 200 and a 403",
       {{"A", 200, 2}, {"B", 403, 1}},
       3,
       2,
       2,
       1,
       0,
       1,
       1,
       0,
       {{200, 2}, {403, 1}}},
      {"only 404", {{"A", 404, 1}}, 1, 1, 0, 1, 0, 0, 1, 0, {{404, 1}}},
      {"408 is a server error", {{"A", 408, 2}}, 2, 1, 0, 0, 2, 0, 0, 1, {{408, 2}}},
      {"unclassed statuses count in the total only",
       {{"A", 206, 1}, {"A", 0, 1}, {"A", 410, 1}},
       3,
       1,
       0,
       0,
       0,
       0,
       0,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the clear, the clients of the case before would add to the figures of this one.
    ClearLive(At("2025-03-01T12:00:00Z"));
    for (const auto& [ip, status, times] : c.requests) Count(ip, 4, status, times);
    Count("A", 5, 200);  // another site stays apart
    const windowSnapshot snap = takeSnapshot(At("2025-03-01T12:10:00Z"));
    auto aggs = computeServiceAggregates(snap.Start, snap.End, snap.Data);
    ASSERT_EQ(aggs.size(), 2u);
    // Sites 4 and 5 give one aggregate each. Their order is not relied on, so the site is picked
    // by its ServiceID.
    const serviceAggregate& a = aggs[0].ServiceID == 4 ? aggs[0] : aggs[1];
    EXPECT_EQ(a.TotalRequests, c.total);
    EXPECT_EQ(a.UniqueClients, c.unique);
    EXPECT_EQ(a.CountLegit, c.legit);
    EXPECT_EQ(a.CountIllegit, c.illegit);
    EXPECT_EQ(a.CountServerErr, c.server_err);
    EXPECT_EQ(a.ClientsLegit, c.clients_legit);
    EXPECT_EQ(a.ClientsIllegitOnly, c.illegit_only);
    EXPECT_EQ(a.ClientsSrvErrOnly, c.srv_err_only);
    // Counts runs parallel to kCountedStatuses, index for index, and the zeros are checked too. A
    // status outside that list, such as 206, has no slot and shows in the total alone.
    for (std::size_t i = 0; i < 22; ++i) {
      const auto it = c.counts.find(kCountedStatuses[i]);
      EXPECT_EQ(a.Counts[i], it == c.counts.end() ? 0 : it->second) << kCountedStatuses[i];
    }
  }
}

// MaybeClose takes the time as an argument, so no ticker is needed. At 12:09:59 the window is 599
// seconds old and stays open; the next call, at 600.2 seconds, closes it.
TEST(MonitorWindow, ClosesAfterTenMinutesAndCountsTheClosingUpdateInTheNext) {
  ClearLive(At("2025-03-01T12:00:00Z"));
  Count("198.51.100.1", 3, 200);
  MaybeClose(At("2025-03-01T12:09:59Z"));
  EXPECT_EQ(FlushQueue().Size(), 0u);

  // The update that closes the window belongs to the new one.
  MaybeClose(At("2025-03-01T12:10:00Z") + 200ms);
  Count("198.51.100.2", 3, 404);
  windowSnapshot snap;
  ASSERT_TRUE(FlushQueue().TryPop(snap));
  // The snapshot keeps the real closing time, 12:10:00.2, while the new window starts on the
  // boundary 12:10:00, so a late close does not shift the windows after it.
  EXPECT_EQ(snap.Start, At("2025-03-01T12:00:00Z"));
  EXPECT_EQ(snap.End, At("2025-03-01T12:10:00Z") + 200ms);
  ASSERT_EQ(snap.Data.size(), 1u);
  EXPECT_EQ(snap.Data.begin()->first.IP, "198.51.100.1");
  EXPECT_EQ(Live().start, At("2025-03-01T12:10:00Z"));
  // Only the 404 counted after the close is here; the first client went out with the snapshot.
  EXPECT_EQ(Live().data.size(), 1u);

  // A quiet window closed late by a tick: the next starts on the boundary
  // before the tick.
  ClearLive(At("2025-03-01T12:00:00Z"));
  MaybeClose(At("2025-03-01T12:17:00Z"));
  ASSERT_TRUE(FlushQueue().TryPop(snap));
  EXPECT_EQ(snap.End, At("2025-03-01T12:17:00Z"));
  // An empty window is handed over too. It is the store that leaves it out, as the pruning test
  // below shows.
  EXPECT_TRUE(snap.Data.empty());
  EXPECT_EQ(Live().start, At("2025-03-01T12:10:00Z"));
}

// Nothing takes snapshots off the queue here, so the fourth finds it full. sendFlush answers false
// and logs the loss, and the three already waiting stay.
TEST(MonitorWindow, FourthWaitingSnapshotIsDropped) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sendFlush(windowSnapshot{}));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(sendFlush(windowSnapshot{}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("flush channel full, dropping window snapshot"), std::string::npos) << err;
  EXPECT_EQ(FlushQueue().Size(), 3u);
}

TEST(MonitorWindow, StartLogsAndCountsRecordsIntoTheLiveWindow) {
  testsupport::TempRoot root;
  futils::SetNowForTest(At("2025-03-01T12:03:00Z"));
  // Captured from before Start until after Stop, so that both the started and the stopped line are
  // in the text.
  testing::internal::CaptureStderr();
  Start();
  Record("203.0.113.9", 6, 200);
  Record("203.0.113.9", 6, 200);
  // The updates are counted by the running aggregator, not by Record's caller, so the total is
  // waited for.
  EXPECT_TRUE(testsupport::WaitUntil([] {
    std::shared_lock lk(Live().mu);
    auto it = Live().data.find(metricKey{"203.0.113.9", 6});
    return it != Live().data.end() && it->second.Total == 2;
  }));
  {
    // Puts a row in the ASN table, so that the later check for an empty table proves a reset and
    // not a table never filled.
    std::unique_lock lk(ASNMetrics().mu);
    ASNMetrics().table[asnServiceKey{"7552", 6}].Total = 1;
  }
  EXPECT_EQ(ASNMetrics().start, At("2025-03-01T12:03:00Z"));

  // The tickers run on the daemon's clock: past the window's end the
  // aggregator closes it, an hour on the ASN table starts afresh.
  futils::SetNowForTest(At("2025-03-01T13:03:01Z"));
  EXPECT_TRUE(testsupport::WaitUntil([] {
    std::shared_lock lk(Live().mu);
    return Live().start == At("2025-03-01T13:00:00Z") && Live().data.empty();
  }));
  // The ASN table starts at the tick's own time, 13:03:01, an hour and a second after 12:03:00,
  // whereas the window's start goes back to the boundary 13:00:00.
  EXPECT_TRUE(testsupport::WaitUntil([] {
    std::shared_lock lk(ASNMetrics().mu);
    return ASNMetrics().table.empty() && ASNMetrics().start == At("2025-03-01T13:03:01Z");
  }));
  Stop();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ConnecsMonitor: started (channel=50000, window=10m0s)"), std::string::npos)
      << err;
  EXPECT_NE(err.find("ConnecsMonitor: stopped"), std::string::npos);
}

TEST(MonitorRoutes, ClientRepliesReadTheLiveWindow) {
  ::setenv("TZ", "UTC", 1);
  ClearLive(At("2025-03-01T12:10:00Z"));
  // The first client gets 8 + 2 = 10 requests on site 3. Its request to site 5 must not show in
  // that total.
  Count("198.51.100.1", 3, 200, 8);
  Count("198.51.100.1", 3, 404, 2);
  Count("198.51.100.2", 3, 444);
  Count("198.51.100.1", 5, 200);
  struct Case {
    const char* name;
    std::chrono::milliseconds into_window;
    const char* rate;
  };
  // Rates divide by the elapsed seconds, but by no less than one: 10 requests give 5 after two
  // seconds and 10 after 300 ms, where elapsed_sec still reads 0.
  for (const Case& c : {Case{"two seconds in", 2000ms, "5"}, Case{"under a second", 300ms, "10"}}) {
    SCOPED_TRACE(c.name);
    futils::SetNowForTest(At("2025-03-01T12:10:00Z") + c.into_window);
    const Reply r = apiRealtimeClientsByService("3");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              std::string(R"({"clients":[{"ip":"198.51.100.1","service_id":3,"total":10,)") +
                  R"("req_per_sec":)" + c.rate +
                  R"(,"status_codes":{"200":8,"404":2}},{"ip":"198.51.100.2",)" +
                  R"("service_id":3,"total":1,"req_per_sec":)" +
                  (c.into_window < 1s ? "1" : "0.5") + R"(,"status_codes":{"444":1}}],)" +
                  R"("elapsed_sec":)" + (c.into_window < 1s ? "0" : "2") +
                  R"(,"status":true,"window_duration_sec":600,)" +
                  R"("window_start":"2025-03-01T12:10:00Z"})");
  }
  // The clock still stands at the loop's last case, 300 ms into the window, hence elapsed_sec 0.
  EXPECT_EQ(apiRealtimeClientsCounts().body,
            R"({"elapsed_sec":0,"services":[{"service_id":3,"clients_count":2},)"
            R"({"service_id":5,"clients_count":1}],"status":true,"window_duration_sec":600,)"
            R"("window_start":"2025-03-01T12:10:00Z"})");
  EXPECT_NE(apiRealtimeClients().body.find(R"("service_id":5)"), std::string::npos);
  EXPECT_EQ(apiRealtimeClientsByService("x").status, 400);
  ClearLive(At("2025-03-01T12:10:00Z"));
  // "-1" is a number, so it gets an empty list and not the 400 of "x". rfind from position 0
  // compares the start of the body only.
  EXPECT_EQ(apiRealtimeClientsByService("-1").body.rfind(R"({"clients":[],)", 0), 0u);
}

// Gives each test a root of its own and a clock at 13:05:00, from which the ages of windows are
// counted. TearDown closes the store while root_ still exists, since members are destroyed after
// it.
class MonitorStore : public ::testing::Test {
 protected:
  void SetUp() override { futils::SetNowForTest(At("2025-03-01T13:05:00Z")); }
  void TearDown() override { CloseStore(); }

  // The keys of a named database, in order.
  std::vector<std::string> Keys(const char* name) {
    // The file is read by its path with the store closed, then opened again so that the test can
    // go on writing.
    CloseStore();
    std::vector<std::string> keys = StoreKeys(root_(kStorePath), name);
    openBoltDB();
    return keys;
  }

  // Window(4) gives three 200 and one 404. The second entry covers an IPv6 address and the status
  // 0.
  static WindowMap Window(std::int64_t total) {
    WindowMap w;
    w[metricKey{"198.51.100.7", 9}] = ipMetrics{total, {{200, total - 1}, {404, 1}}};
    w[metricKey{"2001:db8::1", 12}] = ipMetrics{1, {{0, 1}}};
    return w;
  }

  testsupport::TempRoot root_;
};

TEST_F(MonitorStore, FilesAreOwnerOnlyAndOldWindowsArePruned) {
  openBoltDB();
  for (const char* path : {kStorePath, "/var/db/zelmar-core/connecs-monitor.bolt-lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(root_(path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  // Each window is written with the clock at its end. At 13:05 the one started at 12:00 is 65
  // minutes old and goes; the one of 12:10, at 55 minutes, stays.
  for (const char* start : {"2025-03-01T12:00:00Z", "2025-03-01T12:10:00Z"}) {
    futils::SetNowForTest(At(start) + 10min);
    writeBoltDB(At(start), At(start) + 10min, Window(3));
  }
  // An empty window leaves no key, so 12:20 is missing from the list below.
  writeBoltDB(At("2025-03-01T12:20:00Z"), At("2025-03-01T12:30:00Z"), WindowMap{});  // empty
  futils::SetNowForTest(At("2025-03-01T13:05:00Z"));
  writeBoltDB(At("2025-03-01T13:00:00Z"), At("2025-03-01T13:05:00Z"), Window(4));
  EXPECT_EQ(Keys("windows"),
            (std::vector<std::string>{"2025-03-01T12:10:00Z", "2025-03-01T13:00:00Z"}));

  // Closed by the stop: a late flusher write fails and is logged.
  CloseStore();
  testing::internal::CaptureStderr();
  writeBoltDB(At("2025-03-01T13:00:00Z"), At("2025-03-01T13:06:00Z"), Window(5));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("BoltDB write failed"), std::string::npos);
}

TEST_F(MonitorStore, EncodingKeepsEveryFigure) {
  WindowMap out;
  ASSERT_TRUE(DecodeWindow(EncodeWindow(Window(7)), out));
  ASSERT_EQ(out.size(), 2u);
  const ipMetrics& m = out.at(metricKey{"198.51.100.7", 9});
  EXPECT_EQ(m.Total, 7);
  EXPECT_EQ(m.StatusMap, (std::map<std::int64_t, std::int64_t>{{200, 6}, {404, 1}}));
  EXPECT_EQ(out.at(metricKey{"2001:db8::1", 12}).StatusMap.at(0), 1);
}

// Age runs from the window's start to 13:05, and 20 minutes are still accepted. In the last case
// the window of 12:50 is 15 minutes old and unwritten, yet it is not restored either: only the
// newest window is considered.
TEST_F(MonitorStore, RestoresRecentUnwrittenWindowsOnly) {
  struct Case {
    const char* name;
    const char* start;
    bool written;
    bool restored;
  };
  const Case cases[] = {
      {"exactly 20 minutes old", "2025-03-01T12:45:00Z", false, true},
      {"5 minutes old", "2025-03-01T13:00:00Z", false, true},
      {"21 minutes old", "2025-03-01T12:44:00Z", false, false},
      {"already in the tables", "2025-03-01T13:00:00Z", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty database: the store is closed before its files are removed, then
    // opened on new ones.
    CloseStore();
    std::filesystem::remove_all(root_("/var/db"));
    openBoltDB();
    writeBoltDB(At(c.start) - 10min, At(c.start), Window(2));  // an older one first
    writeBoltDB(At(c.start), At("2025-03-01T13:05:00Z"), Window(9));
    if (c.written) MarkWritten(At(c.start));
    ClearLive(At("2025-03-01T13:00:00Z"));
    testing::internal::CaptureStderr();
    restoreFromBolt();
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.restored) {
      EXPECT_EQ(Live().start, At(c.start));
      ASSERT_EQ(Live().data.size(), 2u);
      // 9 is the figure of the newer window; the older one would give 2.
      EXPECT_EQ(Live().data.at(metricKey{"198.51.100.7", 9}).Total, 9);
      EXPECT_NE(err.find("restored 2 entries from BoltDB (window " + std::string(c.start) + ")"),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(Live().start, At("2025-03-01T13:00:00Z"));
      EXPECT_TRUE(Live().data.empty());
      EXPECT_NE(err.find("skipping restore"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace ConnecsMonitor
