/*
 * Runs IfFrontEndSSL against a real SQLite file under a temporary root. The fixture creates the
 * stream_ports table, Port inserts rows through the read-write handle, and Read passes the reader
 * handle and a record built by Site to the function. The tests cover the port rules one row at a
 * time, then counting over several rows, the interface setting, and what is left of the record
 * when a row or the whole query fails.
 */
#include "tls/Certificates/Certificates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/futils/base64.h"
#include "core/futils/serialize.h"
#include "core/sockets/settings.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace Certificates {
namespace {

using NginxStructs::NginxPorts;
using NginxStructs::NginxSingleMainConf;

// The options column as the web console writes it.
std::string Options(const std::map<std::string, std::int64_t>& flags) {
  // Two layers, PHP serialization inside base64, which IfFrontEndSSL takes off in the opposite
  // order.
  futils::PhpValue::Map map;
  for (const auto& [k, v] : flags) map.emplace(k, futils::PhpValue(v));
  return futils::Base64Encode(futils::PhpEncode(futils::PhpValue(map)));
}

class IfFrontEndSSLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    // Rows inserted by these tests leave zmd5 NULL; SQLite treats NULLs as distinct, so the UNIQUE
    // column accepts several of them.
    Exec(
        "CREATE TABLE stream_ports (ID INTEGER PRIMARY KEY AUTOINCREMENT, serviceid INTEGER, "
        "interface text, port INTEGER, options text, zmd5 text UNIQUE)");
  }
  // The pooled handles are closed while root_ still exists, so that the next test opens the
  // database of its own root.
  void TearDown() override { dbpool::CloseAll(); }

  void Exec(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }
  void Port(std::int64_t site, std::int64_t port, const std::string& options,
            const std::string& iface = "eth0") {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO stream_ports (serviceid,interface,port,options) "
                    "VALUES (?,?,?,?)",
                    site, iface, port, options));
  }
  NginxSingleMainConf Read(NginxSingleMainConf site) {
    auto db = SqliteConns::NginxConnectRO();
    EXPECT_TRUE(db);
    return IfFrontEndSSL(db ? *db : nullptr, std::move(site));
  }

  testsupport::TempRoot root_;
};

NginxSingleMainConf Site(std::int64_t id, const std::string& cert = "shop-cert") {
  NginxSingleMainConf s;
  s.ID = id;
  s.Ssl_certificate = cert;
  return s;
}

TEST_F(IfFrontEndSSLTest, PortRulesApplyInOrder) {
  struct Case {
    const char* name;
    std::int64_t port;
    std::map<std::string, std::int64_t> options;
    NginxPorts want;  // Port, Options filled below
  };
  // The wanted ports are filled by position: Ssl is the first number after the options text, Http2
  // the one before "eth0", Spdy the one after it. In Http2NeedsTLS Spdy stays 1, because Http2 is
  // already cleared when the SPDY rule runs.
  const Case cases[] = {
      {"Port443IsAlwaysTLS", 443, {{"ssl", 0}}, {0, "", 1, 0, 0, "eth0", 0, 0}},
      {"Port80NeverTLSAndLosesHttp2",
       80,
       {{"ssl", 1}, {"http2", 1}},
       {0, "", 0, 0, 0, "eth0", 0, 0}},
      {"Http2DropsSpdy",
       8443,
       {{"ssl", 1}, {"http2", 1}, {"spdy", 1}},
       {0, "", 1, 0, 1, "eth0", 0, 0}},
      {"SpdyKeptWithoutHttp2",
       8443,
       {{"ssl", 1}, {"spdy", 1}, {"udp", 1}, {"proxy_protocol", 1}},
       {0, "", 1, 1, 0, "eth0", 1, 1}},
      {"Http2NeedsTLS", 8080, {{"http2", 1}, {"spdy", 1}}, {0, "", 0, 0, 0, "eth0", 1, 0}},
  };
  // A new site ID per case keeps the rows of earlier cases out of the query, so exactly one port
  // is expected.
  std::int64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string options = Options(c.options);
    Port(id, c.port, options);
    const auto got = Read(Site(id));
    ASSERT_TRUE(got.ListentPorts);
    ASSERT_EQ(got.ListentPorts->size(), 1u);
    NginxPorts want = c.want;
    want.Port = c.port;
    want.Options = options;
    EXPECT_EQ(got.ListentPorts->front(), want);
    EXPECT_EQ(got.CountOfSSLPort, want.Ssl);
    EXPECT_EQ(got.IsFrontendSSL, want.Ssl == 1);
    ++id;
  }
}

TEST_F(IfFrontEndSSLTest, CountsTLSPortsAndKeepsTableOrder) {
  Port(7, 80, Options({}));
  Port(7, 443, Options({}));
  Port(7, 8443, Options({{"ssl", 1}}));
  Port(7, 9000, "not base64 !!");  // unreadable options: everything off
  Port(8, 443, Options({}));       // another site
  auto got = Read(Site(7));
  ASSERT_TRUE(got.ListentPorts);
  std::vector<std::int64_t> ports;
  for (const auto& p : *got.ListentPorts) ports.push_back(p.Port);
  // The query names no order, so this check is what holds the list to the order of insertion.
  EXPECT_EQ(ports, (std::vector<std::int64_t>{80, 443, 8443, 9000}));
  EXPECT_EQ(got.CountOfSSLPort, 2);
  EXPECT_TRUE(got.IsFrontendSSL);
  EXPECT_EQ(got.ListentPorts->back().Ssl, 0);

  // A name of fewer than 3 characters cannot be a certificate; the count stays.
  got = Read(Site(7, "ab"));
  EXPECT_FALSE(got.IsFrontendSSL);
  EXPECT_EQ(got.CountOfSSLPort, 2);
}

TEST_F(IfFrontEndSSLTest, InterfaceOnlyForKelvoClientTypeZero) {
  Port(3, 443, Options({}), "eth1");
  EXPECT_EQ(Read(Site(3)).ListentPorts->front().Interface, "eth1");
  // The setting is read anew on each call, so the same row now loses its interface while the port
  // itself is still listed.
  sockets::SET_INFO_INT("KelvoClientType", 1);
  EXPECT_EQ(Read(Site(3)).ListentPorts->front().Interface, "");
}

TEST_F(IfFrontEndSSLTest, FailuresKeepWhatWasRead) {
  Port(4, 443, Options({}));
  Exec("INSERT INTO stream_ports (serviceid,interface,port,options) VALUES (4,'eth0',8443,NULL)");
  Port(4, 8444, Options({{"ssl", 1}}));
  // The bad row ends the reading; the name check is skipped.
  auto got = Read(Site(4, "x"));
  ASSERT_TRUE(got.ListentPorts);
  EXPECT_EQ(got.ListentPorts->size(), 1u);
  // The one-letter name would have cleared this flag, so true shows that the name check did not
  // run. Port 8444 lies behind the NULL row and is not reached.
  EXPECT_TRUE(got.IsFrontendSSL);

  // Without the table the record comes back unchanged.
  Exec("DROP TABLE stream_ports");
  auto site = Site(4);
  // No row could produce a count of 5, so finding it again shows that the input record itself came
  // back.
  site.CountOfSSLPort = 5;
  got = Read(site);
  EXPECT_FALSE(got.ListentPorts);
  EXPECT_EQ(got.CountOfSSLPort, 5);
  EXPECT_FALSE(got.IsFrontendSSL);
}

}  // namespace
}  // namespace Certificates
