/*
 * Runs the main configuration check against a temporary root with a real SQLite database, and
 * tests the site file detection on its own. The fixture creates the directories, the log and the
 * nginx_services table before a test calls Check, which finds the same database through the root.
 * Tests then read the outcome from three places: the rows of the table, the lines of the log and
 * the requests that a stub socket recorded. In the Check tests the nginx.conf holds both marks
 * that Check looks for, so that no test starts a real build.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace GlobalConfigs {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// The daemon's REST socket, answering 200 to every request and recording
// its request line.
class StubRestSocket {
 public:
  // Listens before the thread starts, so a client can connect as soon as the constructor returns.
  // A socket file left at the path would make bind fail, hence the unlink.
  explicit StubRestSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short of the array, so the path stays
    // null-terminated.
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes the blocked accept, which then fails and lets Serve return. Joining first
  // would wait forever.
  ~StubRestSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // Returns a copy made under the lock, since the serving thread may still be appending.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Handles one connection at a time and records the request line before it replies: a client that
  // has its answer can rely on finding its request in Requests().
  void Serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // One read may return only part of the header, so reading goes on to the blank line that
      // ends it, or until the peer closes or an error occurs.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req.substr(0, req.find("\r\n")));
      }
      // The Content-Length of 15 is the exact size of {"Status":true}; a changed body needs a
      // changed length.
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
          "15\r\nConnection: close\r\n\r\n{\"Status\":true}";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
};

// The smallest text with both marks of a complete configuration, "events {" and "access_log
// syslog".
constexpr const char* kCompleteConf =
    "user www-data;\nevents {\n    worker_connections  1024;\n}\nhttp {\n"
    "\taccess_log syslog:server=unix:/run/nginx/syslog.sock,tag=nginxaccess quorv_log;\n}\n";

class CheckTest : public ::testing::Test {
 protected:
  // The directories come first because the database and the log are opened below them. The table
  // has the columns that CreateDefaultSite reads and fills.
  void SetUp() override {
    for (const char* dir : {"/home/zelmar/SQLITE", "/etc/nginx/reverse.d", "/run"}) {
      std::filesystem::create_directories(root_(dir));
    }
    ASSERT_TRUE(rplog::Setup(false));
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    ASSERT_TRUE(db_->Exec(
        "CREATE TABLE nginx_services (ID INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER, "
        "servicename TEXT, enabled INTEGER, rebooted INTEGER, isDefault INTEGER)"));
  }
  // Runs before the members are destroyed, so the databases close while root_ still exists.
  void TearDown() override { dbpool::CloseAll(); }

  // Flushes first, so that lines still buffered by the logger are in the file when it is read.
  std::string Log() {
    rplog::Flush();
    return ReadFile(root_("/var/log/reverse-proxy.log"));
  }
  // (ID, type, servicename, enabled, isDefault) of every row.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    auto st = db_->Prepare(
        "SELECT ID, type, servicename, enabled, rebooted, isDefault "
        "FROM nginx_services ORDER BY ID");
    EXPECT_TRUE(st);
    // Ends at the first step without a row. Each row becomes one string, such as "1|14|Default
    // website|1|0|1".
    while (st && *st->Step()) {
      out.push_back(st->Text(0) + "|" + st->Text(1) + "|" + st->Text(2) + "|" + st->Text(3) + "|" +
                    st->Text(4) + "|" + st->Text(5));
    }
    return out;
  }
  // The search resumes one character after each match, so overlapping matches count too.
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  // Declared before db_, so it is destroyed after the database handle is released.
  testsupport::TempRoot root_;
  dbpool::HandlePtr db_;
};

TEST_F(CheckTest, SiteFileDetection) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    bool want;
  };
  const Case cases[] = {
      {"empty", {}, {}, false},
      {"readme and a directory named like a site", {"README"}, {"x.conf"}, false},
      {"one site file", {"README", "0-12.conf"}, {}, true},
      {"a bare .conf", {".conf"}, {}, true},
      {"other suffix", {"0-12.conf.bak"}, {}, false},
  };
  const std::string dir = root_("/etc/nginx/reverse.d");
  for (const auto& c : cases) {
    // Each case starts from an empty directory, so files of the case before cannot decide the
    // result.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& f : c.files) WriteFile(dir + "/" + f, "");
    for (const auto& d : c.dirs) std::filesystem::create_directories(dir + "/" + d);
    EXPECT_EQ(IsThereaSite(), c.want) << c.name;
  }
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(IsThereaSite()) << "missing directory";
}

// Both threads may find no site file, but the mutex lets one insert first. The other then finds
// row 1 and returns before the request, which leaves one row and one request.
TEST_F(CheckTest, ConcurrentChecksInsertOneDefaultSiteAndAskForItsBuild) {
  WriteFile(root_("/etc/nginx/nginx.conf"), kCompleteConf);
  StubRestSocket rest(futils::Root("/run/reverse-proxy.sock"));

  std::thread a([] { Check(); });
  std::thread b([] { Check(); });
  a.join();
  b.join();

  EXPECT_EQ(Rows(), std::vector<std::string>{"1|14|Default website|1|0|1"});
  EXPECT_EQ(rest.Requests(), std::vector<std::string>{"GET /reverse-proxy/singlehup/1 HTTP/1.1"});
  // Only the first lookup found nothing.
  EXPECT_EQ(Count(Log(), "Error sql: no rows in result set"), 1u) << Log();
  EXPECT_EQ(Count(Log(), "Reconfigure main configuration"), 0u);
}

// The existing row has enabled=0 and another name: the type alone decides, and the row must come
// out unchanged with no request sent.
TEST_F(CheckTest, ExistingDefaultRowIsNotInsertedAgain) {
  WriteFile(root_("/etc/nginx/nginx.conf"), kCompleteConf);
  ASSERT_TRUE(
      db_->Exec("INSERT INTO nginx_services (type,servicename,enabled,rebooted,isDefault) "
                "VALUES (14,'Old default',0,0,1)"));
  StubRestSocket rest(futils::Root("/run/reverse-proxy.sock"));
  Check();
  EXPECT_EQ(Rows(), std::vector<std::string>{"1|14|Old default|0|0|1"});
  EXPECT_TRUE(rest.Requests().empty());
}

// A single site file ends the check before the database is touched, so no stub socket is needed.
TEST_F(CheckTest, SiteFileSkipsTheDefaultSite) {
  WriteFile(root_("/etc/nginx/nginx.conf"), kCompleteConf);
  WriteFile(root_("/etc/nginx/reverse.d/0-12.conf"), "");
  Check();
  EXPECT_TRUE(Rows().empty());
}

// No stub listens here, so the request for the build fails after the insert. The row must survive
// that.
TEST_F(CheckTest, UnreachableDaemonIsLoggedAndTheSiteStays) {
  WriteFile(root_("/etc/nginx/nginx.conf"), kCompleteConf);
  Check();
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Count(Log(), "\"level\":\"error\""), 2u) << Log();  // lookup, transport
}

}  // namespace
}  // namespace GlobalConfigs
