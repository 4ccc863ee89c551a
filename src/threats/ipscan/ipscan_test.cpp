/*
 * Tests the scan set and its dump, the local database lookup, the fallback to the remote service
 * and the table-backed lookup. The lookup fixtures build on each other: IPInfoLookup supplies a
 * temporary root and a fake HTTPS service, and IPInfoTable adds PostgreSQL and a clock the tests
 * can move. Which source answers is steered by the database files present under the root, and
 * Targets() shows whether the service was asked at all.
 */
#include "threats/ipscan/ipscan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/root.h"
#include "core/sockets/settings.h"
#include "storage/apostgres/apostgres.h"
#include "storage/httpclient/fake_servers_test.h"
#include "support/pgroot.h"
#include "support/support.h"
#include "threats/geoip/fixtures_testing.h"
#include "threats/geoip/geoip.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test runs in a process of its own: the set starts absent.

TEST(ScanSet, KeepsEachAddressOnceFromManyWriters) {
  // Reading does not create the set, so this also covers the case where it is still null.
  EXPECT_THAT(ipscan::ScanTheseIPs(), IsEmpty());
  std::vector<std::jthread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 500; ++i) {
        // 8 writers make 500 adds each, 4000 in all, but i % 3 and w % 2 leave only 3 x 2 = 6
        // different addresses.
        ipscan::AddToQueue("10.0." + std::to_string(i % 3) + "." + std::to_string(w % 2));
      }
    });
  }
  // Destroying the jthreads joins them; without this the check could run before the writers are
  // done.
  writers.clear();
  EXPECT_THAT(ipscan::ScanTheseIPs(),
              ElementsAre("10.0.0.0", "10.0.0.1", "10.0.1.0", "10.0.1.1", "10.0.2.0", "10.0.2.1"));
}

TEST(ScanSet, EnsureQueueCreatesAnEmptySetOnce) {
  ipscan::AddToQueue("192.0.2.1");
  // The set exists and holds an address by now: a second creation would lose it.
  ipscan::ensureQueue();
  EXPECT_THAT(ipscan::ScanTheseIPs(), ElementsAre("192.0.2.1"));
}

TEST(ScanSet, FullSetDropsAndCountsNewAddressesOnly) {
  // Fills the set exactly to its limit with "0" to "999999". The set takes any text, so these need
  // not be addresses.
  for (std::size_t i = 0; i < ipscan::kScanSetLimit; ++i) {
    ipscan::AddToQueue(std::to_string(i));
  }
  EXPECT_EQ(ipscan::DroppedScanAdds(), 0u);
  ipscan::AddToQueue("0");  // already there: no drop
  ipscan::AddToQueue("198.51.100.1");
  ipscan::AddToQueue("198.51.100.2");
  EXPECT_EQ(ipscan::DroppedScanAdds(), 2u);
  // The refused addresses did not push anything else out.
  EXPECT_EQ(ipscan::ScanTheseIPs().size(), ipscan::kScanSetLimit);
}

TEST(ScanSetDump, WritesEveryAddressAsTrue) {
  testsupport::TempRoot root;
  // The last address repeats the first, so the dump must hold three keys, not four.
  for (const char* a : {"198.51.100.1", "198.51.100.2", "2001:db8::1", "198.51.100.1"}) {
    ipscan::AddToQueue(a);
  }
  ipscan::DumpMemoryToDisk();
  const std::string path = root(ipscan::kScanFile);
  const std::string bytes = testsupport::ReadFile(path);
  const nlohmann::json set = nlohmann::json::from_cbor(bytes);
  EXPECT_EQ(
      set, (nlohmann::json{{"198.51.100.1", true}, {"198.51.100.2", true}, {"2001:db8::1", true}}));
  // The mask strips the file type bits and leaves the permissions that DumpMemoryToDisk asks for.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ScanSetDump, EmptyOrAbsentSetRemovesTheFile) {
  testsupport::TempRoot root;
  const std::string path = root(ipscan::kScanFile);
  // The test writes the file itself, before any dump could have created the directory.
  fs::create_directories(fs::path(path).parent_path());
  testsupport::WriteFile(path, "old");
  ipscan::DumpMemoryToDisk();  // never created
  EXPECT_FALSE(fs::exists(path));
  // Written anew because a null set and an empty one are separate conditions in DumpMemoryToDisk.
  testsupport::WriteFile(path, "old");
  ipscan::ensureQueue();  // created, empty
  ipscan::DumpMemoryToDisk();
  EXPECT_FALSE(fs::exists(path));
}

TEST(GeoIPCheckCountry, ReadsCityAndASNAndReportsMissingFiles) {
  testsupport::TempRoot root;
  // The root holds no databases yet.
  geoip::GeoipJson g = geoip::CheckCountry("198.51.100.7");
  EXPECT_FALSE(g.Status);
  EXPECT_EQ(g.Error, "GeoLite2-City.mmdb, no such file");

  geoiptesting::WriteDatabases(root);
  g = geoip::CheckCountry("198.51.100.7");
  ASSERT_TRUE(g.Status) << g.Error;
  EXPECT_EQ(geoip::EnglishName(g.Info["country"]), "France");
  EXPECT_EQ(g.ASN.AutonomousSystemNumber, 64500u);
  EXPECT_EQ(g.ASN.AutonomousSystemOrganization, "Test One");

  g = geoip::CheckCountry("203.0.113.1");  // not in the database
  EXPECT_TRUE(g.Status);
  EXPECT_TRUE(g.Info.empty());
  EXPECT_EQ(g.ASN.AutonomousSystemNumber, 0u);

  // The databases are fine here; it is the address that cannot be parsed, which must end in the
  // lookup error.
  g = geoip::CheckCountry("not an address");
  EXPECT_FALSE(g.Status);
  EXPECT_TRUE(g.Error.starts_with("Error Lookup GeoLite2-City.mmdb database: ")) << g.Error;

  // The file exists but is no database, so the existence check passes and opening fails, with its
  // own error text.
  testsupport::WriteFile(root(geoip::kCityDatabase), "not a database");
  g = geoip::CheckCountry("198.51.100.7");
  EXPECT_FALSE(g.Status);
  EXPECT_TRUE(g.Error.starts_with("Error openning GeoLite2-City.mmdb database: ")) << g.Error;
}

// The IP-information service: a loopback HTTPS fake that only the test CA
// vouches for.
class IPInfoLookup : public ::testing::Test {
 protected:
  // The order matters: the certificate files must exist before the server is given them, and the
  // setting needs the port of the running server.
  void SetUp() override {
    httpfakes::MakeCertificate(root_.path());
    ::setenv("REVERSE_PROXY_CA_FILE", root_("/cert.pem").c_str(), 1);
    server_ = httpfakes::Server::Https(root_("/cert.pem"), root_("/key.pem"),
                                       [this](const httpfakes::SeenRequest&) {
                                         // status_ and body_ are read at each request, so a test
                                         // can change the reply after the server has started.
                                         httpfakes::Reply r;
                                         r.status = status_;
                                         r.body = body_;
                                         return r;
                                       });
    sockets::SET_INFO_STR("IPInfoHost", "127.0.0.1:" + std::to_string(server_->port()));
  }
  void TearDown() override {
    // Ends the server while status_ and body_, which its handler reads, still exist. They are
    // declared after it and would otherwise be destroyed first.
    server_.reset();
    ::unsetenv("REVERSE_PROXY_CA_FILE");
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_->seen()) out.push_back(r.method + " " + r.target);
    return out;
  }

  testsupport::TempRoot root_;
  std::unique_ptr<httpfakes::Server> server_;
  int status_ = 200;
  std::string body_ =
      R"({"COUNTRY":"DE","countryname":"Germany","hton":3405803777,"subdivisions":["Berlin"],)"
      R"("latitude":52.5,"unknown":1})";
};

TEST_F(IPInfoLookup, LocalDatabasesAnswerFirstEvenForUnknownAddresses) {
  geoiptesting::WriteDatabases(root_);
  ipscan::IPLocationInfo r = ipscan::IpInfos("198.51.100.7");
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.IP, "198.51.100.7");
  EXPECT_EQ(r.Continent, "Europe");
  EXPECT_EQ(r.ContinentCode, "EU");
  EXPECT_EQ(r.Country, "FR");
  EXPECT_EQ(r.CountryName, "France");
  EXPECT_EQ(r.City, "L'Isle");
  EXPECT_EQ(r.Timezone, "Europe/Paris");
  EXPECT_EQ(r.ASNNumber, 64500);
  EXPECT_EQ(r.ISP, "Test One");

  // An address the databases do not hold is still a local answer: IP is filled in, the facts stay
  // empty and the service is not asked.
  r = ipscan::IpInfos("203.0.113.1");
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.IP, "203.0.113.1");
  EXPECT_EQ(r.Country, "");
  EXPECT_THAT(Targets(), IsEmpty());
}

TEST_F(IPInfoLookup, WithoutTheCountryFileTheServiceIsAskedWithAnEscapedAddress) {
  // City and ASN files are present, yet LocalGeoIP gives up without the Country file, which sends
  // the lookup to the service.
  geoiptesting::WriteDatabases(root_, /*country=*/false);
  ipscan::IPLocationInfo r = ipscan::IpInfos("198.51.100.7");
  EXPECT_FALSE(r.Error) << r.RemoteError;
  EXPECT_EQ(r.Country, "DE");
  EXPECT_EQ(r.CountryName, "Germany");
  EXPECT_EQ(r.Hton, 3405803777);
  EXPECT_THAT(r.Subdivisions, ElementsAre("Berlin"));
  EXPECT_EQ(r.Latitude, 52.5);
  // The reason for leaving the local road is kept even when the service then answers well.
  EXPECT_TRUE(r.LocalError.starts_with("GeoIP IP Location not found in ")) << r.LocalError;

  (void)ipscan::IpInfos("2001:db8::1");
  EXPECT_THAT(Targets(),
              ElementsAre("GET /v2/info?ip=198.51.100.7", "GET /v2/info?ip=2001%3Adb8%3A%3A1"));
}

TEST_F(IPInfoLookup, FailedRemoteLookupsAnswerError) {
  struct Case {
    const char* name;
    int status;
    const char* body;
  };
  // Each case fails at a different step: the request, the JSON parsing, the decoding into the
  // record. The body "{}" would decode without error, so the first case can only fail through its
  // status.
  const Case cases[] = {
      {"status not 200", 500, "{}"},
      {"not JSON", 200, "<html>"},
      {"wrong member type", 200, R"({"country":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    body_ = c.body;
    const ipscan::IPLocationInfo r = ipscan::IpInfos("198.51.100.7");
    EXPECT_TRUE(r.Error);
    EXPECT_FALSE(r.RemoteError.empty());
  }
  // One request for each case: none was stopped before the service, and none was repeated.
  EXPECT_EQ(Targets().size(), 3u);
}

TEST_F(IPInfoLookup, WithoutHostNoRequestIsMade) {
  sockets::SET_INFO_STR("IPInfoHost", "");
  const ipscan::IPLocationInfo r = ipscan::IpInfos("198.51.100.7");
  EXPECT_TRUE(r.Error);
  EXPECT_EQ(r.RemoteError, "IP information host not set");
  EXPECT_THAT(Targets(), IsEmpty());
}

// The table-backed lookup against the suite's PostgreSQL.
class IPInfoTable : public IPInfoLookup {
 protected:
  // A failed query gives -1, so it cannot pass for an address without rows.
  std::int64_t Rows(const std::string& address) {
    auto r = (*db_)->Query("SELECT count(*) FROM hotstinfos WHERE ipaddr=$1", address);
    return r && !r->empty() ? r->Int64(0, 0) : -1;
  }
  // A failed query gives no rows. Columns are read by position: 0 hton, 1 country, 2 city, 3
  // asn_number, 4 is_private.
  pgpool::Rows Row(const std::string& address) {
    auto r = (*db_)->Query(
        "SELECT hton,country,city,asn_number,is_private FROM hotstinfos WHERE ipaddr=$1", address);
    return r ? *r : pgpool::Rows{};
  }
  void SetUp() override {
    IPInfoLookup::SetUp();
    // A set clock lets the tests pass the 60-second cache lifetime by advancing it instead of
    // waiting.
    futils::SetNowForTest(std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)));
    ASSERT_TRUE(testsupport::UseSuitePostgres(root_));
    // Now that the key/value server answers, it holds the setting too.
    sockets::SET_INFO_STR("IPInfoHost", "127.0.0.1:" + std::to_string(server_->port()));
    db_ = apostgres::SQLConnect();
    ASSERT_TRUE(db_) << db_.error().text();
  }
  void TearDown() override {
    futils::ResetNowForTest();
    IPInfoLookup::TearDown();
  }
  futils::Result<pgpool::HandlePtr> db_ = futils::Fail("not connected");
};

TEST_F(IPInfoTable, LocalLookupIsRecordedOnceAndCached) {
  geoiptesting::WriteDatabases(root_);
  const std::string a = "198.51.100.21";
  ipscan::IPLocationInfo r = ipscan::GetIPInfo(*db_, a);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.Country, "FR");
  // CreateNewHostInfo swaps the apostrophe for a backtick; IpInfos alone returns the name
  // unchanged.
  EXPECT_EQ(r.City, "L`Isle");
  EXPECT_EQ(Rows(a), 1);
  const pgpool::Rows row = Row(a);
  ASSERT_EQ(row.size(), 1u);
  // 198 x 16777216 + 51 x 65536 + 100 x 256 + 21 = 3325256725. The local databases give no number,
  // so this one was carried over from GetIPInfo.
  EXPECT_EQ(row.Int64(0, 0), 3325256725) << "the address's own number";
  EXPECT_EQ(row.Text(0, 1), "FR");
  EXPECT_EQ(row.Text(0, 2), "L`Isle");
  EXPECT_EQ(row.Int64(0, 3), 64500);
  EXPECT_EQ(row.Int64(0, 4), 0);

  // Within 60 seconds the cache answers; afterwards the row does: the
  // address is not looked up again.
  fs::remove(root_(geoip::kCityDatabase));
  r = ipscan::GetIPInfo(*db_, a);
  EXPECT_EQ(r.Country, "FR");
  futils::AdvanceNowForTest(std::chrono::seconds(61));
  r = ipscan::GetIPInfo(*db_, a);
  EXPECT_EQ(r.Hton, 3325256725);
  EXPECT_EQ(r.Country, "FR") << "the row's facts";
  EXPECT_EQ(r.City, "L`Isle");
  EXPECT_THAT(Targets(), IsEmpty());
  EXPECT_EQ(Rows(a), 1);
}

TEST_F(IPInfoTable, PositiveHtonFromTheServiceAnswersFromTheTable) {
  const std::string a = "198.51.100.22";
  ipscan::IPLocationInfo r = ipscan::GetIPInfo(*db_, a);  // no local files: the service
  EXPECT_FALSE(r.Error) << r.RemoteError;
  EXPECT_EQ(r.Country, "DE");
  // The service's nonzero number replaces the address's own, which would be 3325256726.
  EXPECT_EQ(Row(a).Int64(0, 0), 3405803777);
  futils::AdvanceNowForTest(std::chrono::seconds(61));
  r = ipscan::GetIPInfo(*db_, a);
  EXPECT_EQ(r.Hton, 3405803777);
  EXPECT_EQ(r.Country, "DE") << "the table answers with the row's facts";
  // The second call found the cache expired but a row with a positive hton, so the service saw
  // only the first.
  EXPECT_EQ(Targets().size(), 1u);
}

TEST_F(IPInfoTable, AddressesWithoutIPv4NumberAreRefusedUnrecorded) {
  // GetIPInfo turns each of these away at its number check, before any lookup or insert.
  for (const char* a : {"2001:db8::1", "0.0.0.0", "not-an-address"}) {
    SCOPED_TRACE(a);
    const ipscan::IPLocationInfo r = ipscan::GetIPInfo(*db_, a);
    EXPECT_TRUE(r.Error);
    EXPECT_EQ(Rows(a), 0);
  }
  EXPECT_THAT(Targets(), IsEmpty());
}

TEST_F(IPInfoTable, PrivateAddressIsMarked) {
  geoiptesting::WriteDatabases(root_);
  (void)ipscan::GetIPInfo(*db_, "10.1.2.3");
  // The column is worked out from the address itself, not from the record's IsPrivate, which is
  // false here.
  EXPECT_EQ(Row("10.1.2.3").Int64(0, 4), 1);
}

}  // namespace
