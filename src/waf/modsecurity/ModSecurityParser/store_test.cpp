// Storing WAF events in real PostgreSQL: the report step through the batch
// writer, records that must wait, a refused row inside a batch, and a
// server that is down while a record is loaded.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/sockets/tempcache.h"
#include "stats/HostToID/HostToID.h"
#include "storage/PrepareDatabase/PrepareDatabase.h"
#include "storage/apostgres/apostgres.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"
#include "waf/modsecurity/ModSecSyslogParser/ModSecSyslogParser.h"
#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"
#include "waf/modsecurity/ModSecurityParser/internal.h"

namespace ModSecurityParser {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Follows a WAF event from a report in the audit directory, through the parser and then the batch
// queue or a JSON file, to rows found again by mainurl. StoreSerial uses the suite's shared
// database, so its tests make host names of their own and query by them; StoppedServerTest runs a
// server under its own root. Hooks supplies the site table and collects reputation hits for code
// running in this process. Loading in process may only queue a row, so tests call Drain or
// StopBatchProcessor before querying; the command-line tests run the binary on the same root and
// check its exit status first.
constexpr auto kDrain = std::chrono::seconds(60);

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(RP_FIXTURES_DIR) + "/modsecurity/" + name);
}

// A host name no other test process uses: the database is shared.
std::string UniqueHost() {
  // The pid separates processes running at once, the counter separates calls within one process,
  // and the clock remainder helps when a later run gets the same pid. A result looks like
  // w4211-0-123456789.test.
  static std::atomic<int> n{0};
  return "w" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" +
         std::to_string(futils::Now().time_since_epoch().count() % 1000000000) + ".test";
}

// Lists full paths, one level deep and in no fixed order. A missing directory gives an empty list,
// so an "is empty" check also passes when the directory was never made.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

// The reputation hits, the site table and its hooks, as the log road fills
// them in the daemon.
class Hooks {
 public:
  using Hit = std::tuple<std::string, std::string, std::string, int>;
  // Two of these callbacks capture this, so the object has to outlive their registration. The
  // mutex lets a callback on another thread meet a read or a SetSiteHost from the test.
  Hooks() {
    // Site 7 belongs to the one host set by SetSiteHost; another host gets 0, which the loader
    // treats as unknown. Until SetSiteHost runs, site_host_ is empty and no real host name
    // matches.
    ModSecSyslogParser::HostToSiteID.Set([this](std::string_view host) -> std::int64_t {
      std::lock_guard lock(mu_);
      return host == site_host_ ? 7 : 0;
    });
    ModSecSyslogParser::HostTableGetCached.Set([]() -> std::size_t { return 3; });
    ModSecSyslogParser::AddBuffer.Set(
        [this](std::string_view ip, std::string_view cat, std::string_view ua, int report) {
          std::lock_guard lock(mu_);
          // The views are copied into strings because the hits are read long after the call has
          // returned.
          hits_.emplace_back(std::string(ip), std::string(cat), std::string(ua), report);
        });
  }
  // Unhooks the callbacks before the mutex and the vector they use are destroyed.
  ~Hooks() {
    ModSecSyslogParser::HostToSiteID.Reset();
    ModSecSyslogParser::HostTableGetCached.Reset();
    ModSecSyslogParser::AddBuffer.Reset();
  }
  void SetSiteHost(std::string host) {
    std::lock_guard lock(mu_);
    site_host_ = std::move(host);
  }
  // Returns a copy taken under the lock, so a test can compare it while callbacks may still be
  // adding hits.
  std::vector<Hit> Hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

 private:
  std::mutex mu_;
  std::string site_host_;
  std::vector<Hit> hits_;
};

gid_t WebGid() {
  const group* g = ::getgrnam("www-data");
  // Without a www-data group the result is gid_t(-1), which stands for no real group.
  return g ? g->gr_gid : static_cast<gid_t>(-1);
}

// The captured XSS report under a host of its own, placed where the engine
// writes reports.
std::string PlaceReport(const std::string& host) {
  std::string text = Fixture("report-xss-utc");
  const std::string from = "Host: waf.test";
  // Only the first Host line is changed. The fixture must contain that text: if find returned
  // npos, replace would throw std::out_of_range. The stored row then has the mainurl host +
  // ":18777/", which is what the queries look for.
  text.replace(text.find(from), from.size(), "Host: " + host);
  // The host is part of the file name, so reports of different hosts can lie side by side in the
  // same dated directory.
  const std::string path = AuditDir() + "/20261215/20261215-075547-" + host;
  WriteFile(path, text);
  return path;
}

// Both fixtures call this before PrepareDatabase::Run and before the first connection.
void StatisticsServerOn() {
  sockets::SetTemp("SET:PgBouncerEnabled", std::string("!nil"));
  sockets::SetTemp("SET:DisablePostGres", std::string("!nil"));
  sockets::SetTemp("SET:EnableNginx", std::string("1"));
}

// A private root that reaches the suite's PostgreSQL. Serial: the schema
// tests drop the tables of the one shared database.
class StoreSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body but not TearDown, so TearDown must work even
    // when db_ was never set.
    ASSERT_TRUE(testsupport::RequirePostgres());
    root_.LinkServerSockets();
    // The parent directories come first, since create_directory_symlink does not make them. The
    // links then lead from the private root to the suite's directories, while reports and JSON
    // files stay private to the test.
    fs::create_directories(root_("/run"));
    fs::create_directories(root_("/home"));
    for (const char* dir : {"/run/ZelmarStats", "/home/ZelmarStatsDB"}) {
      fs::create_directory_symlink(testsupport::SuiteRoot() + dir, root_(dir));
    }
    StatisticsServerOn();
    PrepareDatabase::Run();
    auto db = apostgres::SQLConnect();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
  }
  // Runs before the fixture's members are destroyed, so the pool is closed while root_ and its
  // links still exist.
  void TearDown() override { dbpool::CloseAll(); }

  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. A
  // failed query is reported and gives empty Rows, so tests that expect a plain row assert the
  // size before reading cells. The argument is bound to $1, not pasted into the SQL.
  pgpool::Rows Query(const std::string& sql, const std::string& arg) {
    auto rows = db_->Query(sql, arg);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : pgpool::Rows();
  }

  // Members are destroyed in reverse order: the connection handle goes first, then the hooks, and
  // the root directory last.
  testsupport::TempRoot root_;
  Hooks hooks_;
  HandlePtr db_;
};

TEST_F(StoreSerial, ReportBecomesOneEventWithItsReportAndReputationHit) {
  const std::string host = UniqueHost();
  // The site must be known before the report is parsed. Otherwise the event stays behind as a JSON
  // file, as UnknownSiteWaitsForTheMaintenancePass shows.
  hooks_.SetSiteHost(host);
  const std::string report = PlaceReport(host);
  ParseModSecurityReport(db_, report, MoSecHeader());
  // The row may still be in the batch queue here; without this wait the query could run before the
  // insert.
  Drain(kDrain);

  auto rows = Query(
      "SELECT ruleid, serviceid, host(ipaddr), reportid, severity, created::text "
      "FROM modsecurity_audit WHERE mainurl=$1",
      host + ":18777/");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.Int64(0, 0), 941100);
  EXPECT_EQ(rows.Int64(0, 1), 7);
  EXPECT_EQ(rows.Text(0, 2), "127.0.0.1");
  EXPECT_EQ(rows.Int64(0, 4), 2);
  EXPECT_EQ(rows.Text(0, 5), "2026-12-15 07:55:47");
  // The reportid read from the audit row is bound as text and cast back, which proves that the row
  // points to a report that exists.
  EXPECT_EQ(Query("SELECT count(*) FROM modsecurity_reports WHERE id=$1::bigint", rows.Text(0, 3))
                .Int64(0, 0),
            1);
  EXPECT_EQ(Query("SELECT count(*) FROM useragents WHERE zmd5=$1", futils::Md5String("curl/7.88.1"))
                .Int64(0, 0),
            1);
  // Nothing may be left on disk once the event is stored: not the report, not a waiting JSON
  // record, not the report copy.
  EXPECT_FALSE(fs::exists(report));
  EXPECT_TRUE(Entries(JsonDir()).empty());
  EXPECT_TRUE(Entries(CopyDir()).empty());
  // Exactly one hit: the client address, "WAF-" joined to rule id 941100, the user agent and a
  // count of 1. A second hit for the same event would fail the comparison.
  EXPECT_EQ(hooks_.Hits(),
            (std::vector<Hooks::Hit>{{"127.0.0.1", "WAF-941100", "curl/7.88.1", 1}}));
}

// The orderly stop stores the rows that wait, then ends the writer: a row
// that comes later is stored by its loader, never left in a queue that no
// one reads.
TEST_F(StoreSerial, StopStoresWhatWaitsAndLaterRowsAreStoredDirectly) {
  const std::string host = UniqueHost();
  hooks_.SetSiteHost(host);
  ParseModSecurityReport(db_, PlaceReport(host), MoSecHeader());
  // True means the queue was emptied within kDrain, so the row can be queried without a Drain.
  EXPECT_TRUE(StopBatchProcessor(kDrain));
  const std::string count = "SELECT count(*) FROM modsecurity_audit WHERE mainurl=$1";
  EXPECT_EQ(Query(count, host + ":18777/").Int64(0, 0), 1);

  const std::string later = UniqueHost();
  hooks_.SetSiteHost(later);
  // No Drain follows on purpose: with the writer ended, the row has to be in the database when
  // this call returns.
  ParseModSecurityReport(db_, PlaceReport(later), MoSecHeader());
  EXPECT_EQ(BatchQueueLen(), 0);
  EXPECT_EQ(Query(count, later + ":18777/").Int64(0, 0), 1);
}

TEST_F(StoreSerial, UnknownSiteWaitsForTheMaintenancePass) {
  const std::string host = UniqueHost();
  // No site host was set, so the hook answers 0 and the event must stay as a file instead of being
  // queued.
  ParseModSecurityReport(db_, PlaceReport(host), MoSecHeader());
  const auto waiting = Entries(JsonDir());
  ASSERT_EQ(waiting.size(), 1u);
  const std::string bytes = ReadFile(waiting[0]);
  // The file name is the MD5 of the file's own bytes, so the same record written twice lands on
  // the same name.
  EXPECT_EQ(waiting[0], JsonDir() + "/" + futils::Md5String(bytes) + ".json");
  // Draining first gives the zero below its meaning: a row queued by mistake would have been
  // stored by now.
  Drain(kDrain);
  EXPECT_EQ(Query("SELECT count(*) FROM modsecurity_audit WHERE mainurl=$1", host + ":18777/")
                .Int64(0, 0),
            0);

  // The pass stores what still has no site under site 0.
  BackgroundToDatabase();
  Drain(kDrain);
  auto rows = Query("SELECT serviceid FROM modsecurity_audit WHERE mainurl=$1", host + ":18777/");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.Int64(0, 0), 0);
  EXPECT_TRUE(Entries(JsonDir()).empty());
}

TEST_F(StoreSerial, RefusedRowCostsOnlyItself) {
  const std::string base = UniqueHost();
  // Makes 300 letters followed by the unique host. The cut at 254 characters falls inside the
  // letters, so what is kept is 254 times "a" and the host part is lost.
  const std::string agent = std::string(300, 'a') + base;
  std::vector<internal::BatchRecord> rows = {
      {base + ":1/", "2026-12-15 07:55:47", 1, 941100, 0, 7, 2, "192.0.2.1", 1, "curl/7.88.1"},
      {base + ":2/", "2026-12-15 07:55:48", 1, 941100, 0, 7, 2, "not-an-address", 1, ""},
      {base + ":3/", "2026-12-15 07:55:49", 1, 941100, 0, 7, 2, "2001:db8::1", 1, agent},
  };
  // Three rows go in and two are stored: PostgreSQL refuses the second because its text is no
  // valid address. The rows before and after it must survive, so the failure may not undo the
  // whole batch.
  EXPECT_EQ(internal::flushBatch(rows), 2);
  for (const char* url : {":1/", ":3/"}) {
    EXPECT_EQ(
        Query("SELECT count(*) FROM modsecurity_audit WHERE mainurl=$1", base + url).Int64(0, 0), 1)
        << url;
  }
  EXPECT_EQ(
      Query("SELECT count(*) FROM modsecurity_audit WHERE mainurl=$1", base + ":2/").Int64(0, 0),
      0);
  // A long user agent is kept cut, under the digest of what is kept.
  auto agents = Query("SELECT useragent FROM useragents WHERE zmd5=$1",
                      futils::Md5String(agent.substr(0, 254)));
  // The kept text is the same on each run against the shared database, so exactly one row also
  // shows that a repeated agent is not stored twice.
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents.Text(0, 0), agent.substr(0, 254));
}

// The one-shot action ends the process at once: the rows it queued must be
// in the database by then, long before the writer's 5-second period.
TEST_F(StoreSerial, CommandLinePassStoresWhatItQueuedBeforeExiting) {
  const std::string host = UniqueHost();
  // The waiting record is built by hand from a parsed report, under the name the loader itself
  // would give it, so that only the command-line pass is left to store it.
  auto read = internal::ReadReport(PlaceReport(host), MoSecHeader(), 65536);
  ASSERT_EQ(read.records.size(), 1u);
  const std::string bytes = *EncodeTags(read.records[0]);
  ASSERT_TRUE(internal::EnsureProtectedDir(JsonDir()));
  ASSERT_TRUE(
      internal::WriteProtectedFile(JsonDir() + "/" + futils::Md5String(bytes) + ".json", bytes));
  testsupport::StubHostPrograms(root_);
  // The program's own output is thrown away and the shell prints its exit status, so the captured
  // text is exactly "rc=0" on success. The hooks of this process do not exist in the child.
  const std::string out = testsupport::Capture("REVERSE_PROXY_ROOT=" + root_.path() +
                                               " " RP_BINARY_DIR
                                               "/reverse-proxy -waf-to-db "
                                               ">/dev/null 2>&1; echo rc=$?");
  EXPECT_EQ(out, "rc=0\n");
  auto rows = Query("SELECT serviceid FROM modsecurity_audit WHERE mainurl=$1", host + ":18777/");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.Int64(0, 0), 0);  // no site table here: stored under site 0
  EXPECT_TRUE(Entries(JsonDir()).empty());
}

// Records the loader settles without the database.
TEST(StoreFiles, RecordsSettledBeforeTheDictionaries) {
  testsupport::TempRoot root;
  Hooks hooks;
  MoSecTags local;
  local.Id = 941100;
  local.WebHost = "127.0.0.1";
  local.SourceIP = "192.0.2.5";
  local.Timestamp = "2026-12-15 07:55:47";
  local.ReportBase64 = CopyDir() + "/abc";
  // The web host changes so that the local-host rule no longer applies, leaving the 4-character
  // report reference to decide the case.
  MoSecTags short_report = local;
  short_report.WebHost = "waf.test";
  short_report.ReportBase64 = "abcd";
  // Keeps the 4-character reference but has no time. Its file is kept while short_report's is
  // deleted, so the missing time must be decided before the short reference.
  MoSecTags no_time = short_report;
  no_time.Timestamp = "";
  struct Case {
    const char* name;
    std::string bytes;
    bool kept;
    std::size_t hits;
  } cases[] = {
      {"empty file", "", false, 0},
      {"cut short", R"({"RuleID":941100,"Msg":"x)", false, 0},
      {"not a record", R"({"RuleID":"941100"})", true, 0},
      {"local host", *EncodeTags(local), false, 1},
      {"report of 4 characters", *EncodeTags(short_report), false, 1},
      {"no time anywhere", *EncodeTags(no_time), true, 1},
  };
  ASSERT_TRUE(internal::EnsureProtectedDir(JsonDir()));
  for (const auto& c : cases) {
    const std::string path = JsonDir() + "/case.json";
    ASSERT_TRUE(internal::WriteProtectedFile(path, c.bytes));
    // Hits pile up over the cases, so only the difference across one load counts.
    const std::size_t before = hooks.Hits().size();
    // The null handle shows that these cases end before a query is needed. The result is success
    // for kept files too; only a look at the disk tells the two outcomes apart.
    EXPECT_TRUE(ParseModSecurityJsonFileBatched(nullptr, path, true)) << c.name;
    EXPECT_EQ(fs::exists(path), c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(ReadFile(path), c.bytes) << c.name;
    }
    EXPECT_EQ(hooks.Hits().size() - before, c.hits) << c.name;
    // The next case uses the same name, so a kept file has to go. Removing one that is already
    // gone is no error.
    fs::remove(path);
  }
}

// PostgreSQL of its own, stopped and started again under the test.
class StoppedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StatisticsServerOn();
    ASSERT_TRUE(Services("start")) << "PostgreSQL of the test root did not start";
  }
  void TearDown() override {
    // Connections are closed before their server is stopped.
    dbpool::CloseAll();
    Services("stop");
  }
  // True only when the script exits with 0. Its normal output is dropped, while its error output
  // still reaches the test log.
  bool Services(const std::string& action) {
    const std::string script = std::string(RP_FIXTURES_DIR) + "/../../scripts/services.sh";
    return std::system(
               (script + " " + action + " " + root_.path() + " --unix-only >/dev/null").c_str()) ==
           0;
  }

  testsupport::TempRoot root_;
  Hooks hooks_;
};

TEST_F(StoppedServerTest, RecordWaitsUnchangedUntilTheServerIsBack) {
  PrepareDatabase::Run();
  auto db = apostgres::SQLConnect();
  ASSERT_TRUE(db) << db.error().text();
  // The fixture's own host name can stay as it is, because no other test writes to this server's
  // database.
  hooks_.SetSiteHost("waf.test");

  fs::create_directories(AuditDir() + "/20261215");
  const std::string report = AuditDir() + "/20261215/r";
  WriteFile(report, Fixture("report-xss-utc"));
  auto read = internal::ReadReport(report, MoSecHeader(), 65536);
  ASSERT_EQ(read.records.size(), 1u);
  const std::string bytes = *EncodeTags(read.records[0]);
  ASSERT_TRUE(internal::EnsureProtectedDir(JsonDir()));
  const std::string path = JsonDir() + "/" + futils::Md5String(bytes) + ".json";
  ASSERT_TRUE(internal::WriteProtectedFile(path, bytes));

  // Stopped only after the connection was opened, so the loader is handed a handle whose server
  // has gone away.
  ASSERT_TRUE(Services("stop"));
  // A lost server must be reported as a failure, unlike the settled cases in StoreFiles, and the
  // record must stay byte for byte as it was.
  EXPECT_FALSE(ParseModSecurityJsonFileBatched(*db, path, false));
  EXPECT_EQ(ReadFile(path), bytes);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so an extra special bit would
  // fail the check as well.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, WebGid());
  ASSERT_EQ(::lstat(JsonDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, WebGid());

  ASSERT_TRUE(Services("start"));
  internal::maintenance(true);
  Drain(kDrain);
  // Uses the handle opened before the stop. A server connection does not survive a restart, so a
  // result here means that the handle works over a new one.
  auto rows =
      (*db)->Query("SELECT ruleid, serviceid, host(ipaddr) FROM modsecurity_audit WHERE mainurl=$1",
                   std::string("waf.test:18777/"));
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->Int64(0, 0), 941100);
  EXPECT_EQ(rows->Int64(0, 1), 7);
  EXPECT_EQ(rows->Text(0, 2), "127.0.0.1");
  EXPECT_TRUE(Entries(JsonDir()).empty());
  EXPECT_TRUE(Entries(CopyDir()).empty());
}

std::string TodayDir() {
  const std::time_t now = std::chrono::system_clock::to_time_t(futils::Now());
  std::tm local{};
  ::localtime_r(&now, &local);
  // The text needs 8 digits and a terminating zero, as in 20261215. The day is taken in local
  // time.
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &local);
  return AuditDir() + "/" + day;
}

// Reports of one host that differ in their text, in today's directory (the
// source pass removes every other dated directory first).
std::vector<std::string> PlaceReportsToday(const std::string& host, int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    // PlaceReport writes to its fixed date directory, so the file serves only as a source: its
    // text is copied under today's date with a numbered end line, then it is removed before the
    // next round writes the same path.
    const std::string placed = PlaceReport(host);
    const std::string path = TodayDir() + "/" + std::to_string(i) + "-" + host;
    fs::create_directories(TodayDir());
    WriteFile(path, ReadFile(placed) + "\n--end-" + std::to_string(i) + "--\n");
    fs::remove(placed);
    paths.push_back(path);
  }
  return paths;
}

TEST_F(StoreSerial, CommandLineScanStoresEveryReportOfAKnownSite) {
  const std::string host = UniqueHost();
  // The child process cannot see Hooks, so the site number 7 reaches it through the host table
  // file in the private root.
  WriteFile(futils::Root(HostToID::kWebHostToIDFile), "{\"" + host + "\":7}");
  const auto reports = PlaceReportsToday(host, 3);
  testsupport::StubHostPrograms(root_);
  const std::string out = testsupport::Capture("REVERSE_PROXY_ROOT=" + root_.path() +
                                               " " RP_BINARY_DIR
                                               "/reverse-proxy -waf-scan "
                                               ">/dev/null 2>&1; echo rc=$?");
  EXPECT_EQ(out, "rc=0\n");
  auto rows = Query("SELECT serviceid FROM modsecurity_audit WHERE mainurl=$1", host + ":18777/");
  // One row for each of the three reports: texts that differ only in the end line must not be
  // merged into one event.
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows.Int64(i, 0), 7);
  for (const auto& report : reports) EXPECT_FALSE(fs::exists(report)) << report;
  EXPECT_TRUE(Entries(JsonDir()).empty());
}

// The dry run shows what a report would give and leaves it in place.
TEST_F(StoreSerial, CommandLineDryRunKeepsTheReport) {
  const std::string host = UniqueHost();
  const std::string report = PlaceReportsToday(host, 1)[0];
  const std::string before = ReadFile(report);
  testsupport::StubHostPrograms(root_);
  const std::string out = testsupport::Capture("REVERSE_PROXY_ROOT=" + root_.path() +
                                               " " RP_BINARY_DIR "/reverse-proxy -waf-report " +
                                               report + " >/dev/null 2>&1; echo rc=$?");
  EXPECT_EQ(out, "rc=0\n");
  // Comparing the bytes catches a rewritten report as well as a deleted one.
  EXPECT_EQ(ReadFile(report), before);
  EXPECT_TRUE(Entries(JsonDir()).empty());
  auto rows = Query("SELECT count(*) FROM modsecurity_audit WHERE mainurl=$1", host + ":18777/");
  EXPECT_EQ(rows.Int64(0, 0), 0);
}

}  // namespace
}  // namespace ModSecurityParser
