/*
 * Drives the backend checks against a live Nginx on loopback addresses and against fake DNS
 * servers, then compares reports, progress files, logs, stamps and stored site records with fixed
 * text. A test creates a site, attaches backends and either calls CheckReverseTests, which hands
 * back a report and an optional error, or runs TestProcess or a pass and reads the verdict from
 * the saved record. Sites must exist before their backends are added, and both before a check
 * starts. The latency hook collects the IDs it is given in one string, so a test can also prove
 * which sites got that far and in what order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/futils/base64.h"
#include "core/futils/root.h"
#include "stats/nginxWatchdog/probe.h"
#include "stats/nginxWatchdog/probe_fixture_test.h"
#include "support/dnsfakes.h"
#include "support/support.h"

namespace nginxWatchdog {
namespace {

namespace fs = std::filesystem;
using probetest::ProbeFixture;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Compared as a whole with error texts and stamp rows, so its address and port must stay equal to
// those of the refused backend in the tests.
constexpr const char* kRefused = "dial tcp 127.0.0.3:18081: connect: Connection refused";
constexpr const char* kDateItem = "<li><strong>DATE:</strong> ";

// A report with the value of the backend's Date header left out: two fetches
// share everything else, but not always the second they were answered in.
std::string WithoutDate(std::string report) {
  const auto at = report.find(kDateItem);
  if (at == std::string::npos) return report;
  const auto from = at + std::string_view(kDateItem).size();
  // Cuts up to the closing tag of the first DATE item: "<li><strong>DATE:</strong> Mon</li>"
  // becomes "<li><strong>DATE:</strong> </li>". Without a closing tag the count runs past the end
  // and erase stops at the end of the string.
  return report.erase(from, report.find("</li>", from) - from);
}

// Backends on 127.0.0.2 (status 500 with a hostile header) and 127.0.0.4
// (200); nothing listens on 127.0.0.3.
class BackendTests : public ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    // A fatal assertion leaves only the function it stands in, so a failed base SetUp would
    // otherwise carry on here and start Nginx on a half-built fixture.
    if (HasFatalFailure()) return;
    // The lambda captures the fixture, so it may run only while the fixture is alive. Two calls
    // for sites 33 and 34 leave "33,34,".
    CheckLatencyHook.Set([this](const Site& s) { latency_ids_ += std::to_string(s.ID) + ","; });
    // Nginx adds a header to a 500 answer only with "always"; without it X-Probe would be absent
    // and the escaping test would have nothing to find.
    StartNginx(
        "  server {\n"
        "    listen 127.0.0.2:18081;\n"
        "    add_header X-Probe \"<script>\" always;\n"
        "    return 500;\n"
        "  }\n"
        "  server {\n"
        "    listen 127.0.0.4:18081;\n"
        "    return 200;\n"
        "  }\n");
  }
  // Id 31 yields the name s31 and the host s31.test. The ServerDebug file is written before the
  // site is saved; the test with site 40 deletes it again to reach the configuration failure.
  Site Reverse(std::int64_t id, std::int64_t type = 2) {
    AddSite(id, "s" + std::to_string(id), "s" + std::to_string(id) + ".test", type);
    WriteFile(root_(fmt::format("/etc/nginx/root-directives/ServerDebug.{}.conf", id)), "\n");
    return SaveSite(id, "s" + std::to_string(id), "s" + std::to_string(id) + ".test", type);
  }
  // The content is PHP-serialized, which is why the tests look for s:3:"100", a string of three
  // characters, and not for a bare number.
  std::string Progress(const std::string& name) {
    return ReadFile(root_("/usr/share/zelmar-core/ressources/logs/web/" + name));
  }

  std::string latency_ids_;  // sites handed to the latency step, in order
};

TEST_F(BackendTests, AnyAnswerPassesAndTheReportIsEscaped) {
  const bool pg = UsePostgres();
  // Rows left by an earlier run would break the check for exactly one row further down.
  if (pg) StampRemove(31);
  const Site site = Reverse(31);
  AddBackend(31, "127.0.0.2", 18081);

  const BackendReport got = CheckReverseTests(site);
  // The streamed part is evaluated only when the expectation fails, so the error is dereferenced
  // only when there is one.
  EXPECT_FALSE(got.error) << got.error->text();
  EXPECT_NE(
      got.report.find(
          "<strong style='color:#1ab394'>SUCCESS: Backend http://127.0.0.2:18081/ OK</strong>"),
      std::string::npos)
      << got.report;
  EXPECT_NE(got.report.find("<li><strong>X-PROBE:</strong> &lt;script&gt;</li>"), std::string::npos)
      << got.report;
  // Complements the check above: the raw tag may not appear anywhere else in the report either.
  EXPECT_EQ(got.report.find("<script>"), std::string::npos);
  EXPECT_EQ(latency_ids_, "31,");
  EXPECT_NE(Progress("nginx.CheckReverseTests.31.progress").find("s:3:\"100\""), std::string::npos);
  if (pg) {
    const auto rows = Stamps(31);
    ASSERT_EQ(rows.size(), 1u);
    // The second field is 2 for this passing site and 1 for the refused site 32. The duration
    // varies, so only the start and the end of the text are compared.
    EXPECT_TRUE(rows[0].starts_with("2,2,Success in ")) << rows[0];
    EXPECT_TRUE(rows[0].ends_with(" seconds")) << rows[0];
  }
}

// Without Postgres the whole test ends at once, as the stamp row is part of what it proves. The
// backends are tried in the order they were added: the first stays in the report, the second
// supplies the error, and the third leaves no trace.
TEST_F(BackendTests, SecondOfThreeRefusesEndsTheTest) {
  if (!UsePostgres()) return;
  StampRemove(32);
  const Site site = Reverse(32);
  AddBackend(32, "127.0.0.2", 18081);
  AddBackend(32, "127.0.0.3", 18081);
  AddBackend(32, "127.0.0.4", 18081);

  const BackendReport got = CheckReverseTests(site);
  // Has to be fatal, because the next line dereferences the error.
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), kRefused);
  EXPECT_NE(got.report.find("127.0.0.2"), std::string::npos) << got.report;
  EXPECT_EQ(got.report.find("127.0.0.3"), std::string::npos) << got.report;
  EXPECT_EQ(got.report.find("127.0.0.4"), std::string::npos) << got.report;
  EXPECT_EQ(latency_ids_, "");
  // One row for the whole test: the first backend's success gets no row of its own.
  EXPECT_EQ(Stamps(32), (std::vector<std::string>{std::string("2,1,") + kRefused}));
  const std::string progress = Progress("nginx.CheckReverseTests.32.progress");
  EXPECT_NE(progress.find("s:5:\"POURC\";s:3:\"110\""), std::string::npos) << progress;

  // Fetches from the backends a second time and saves the verdict. The stored report can therefore
  // carry another Date than the one in got, and both sides go through WithoutDate below.
  TestProcess(site);
  const Site stored = NginxLocalConf::GetConfig(32);
  EXPECT_EQ(stored.BackendErr, 1);
  EXPECT_EQ(stored.BackendAnalyzeLock, 1);
  // A detail that is not valid Base64 turns into an empty string and fails the next expectation
  // with a readable message.
  const std::string detail = futils::Base64Decode(stored.BackendErrDetail).value_or("");
  EXPECT_NE(detail.find(kDateItem), std::string::npos) << detail;
  EXPECT_EQ(WithoutDate(detail), WithoutDate(std::string(kRefused) + "<br>" + got.report));
}

// Four sites cover the cases: 33 answers, 34 is refused, 35 has a type that is not scanned, and 36
// is disabled with an error already saved, so that a pass touching it would show.
TEST_F(BackendTests, PassesMoveSitesBetweenStates) {
  const Site good = Reverse(33);
  AddBackend(33, "127.0.0.4", 18081);
  const Site bad = Reverse(34);
  AddBackend(34, "127.0.0.3", 18081);
  Reverse(35, 9);
  Site off = Reverse(36);
  off.Enabled = 0;
  off.BackendErr = 1;
  ASSERT_TRUE(NginxLocalConf::SetConfig(off));

  CheckBackends();
  const std::string log =
      ReadFile(root_("/usr/share/zelmar-core/ressources/logs/web/"
                     "nginx.slabackends.log"));
  EXPECT_NE(log.find(" s34 " + std::string(kRefused)), std::string::npos) << log;
  EXPECT_NE(log.find(" s35 [NOT ALLOWED TO BE SCANNED]"), std::string::npos) << log;
  EXPECT_NE(log.find(" backend from domain s34 still error "), std::string::npos)
      << "the failing pass runs after the healthy one: " << log;
  EXPECT_NE(Progress("nginx.slabackends.progress").find("s:3:\"100\""), std::string::npos);
  EXPECT_EQ(NginxLocalConf::GetConfig(33).BackendErr, 0);
  EXPECT_EQ(NginxLocalConf::GetConfig(34).BackendErr, 1);
  EXPECT_EQ(NginxLocalConf::GetConfig(35).BackendAnalyzed, 1);
  EXPECT_EQ(NginxLocalConf::GetConfig(36).BackendErr, 1) << "a disabled site keeps its state";

  // Its backend moves to a live address: the failing pass revives it.
  auto db = SqliteConns::NginxConnectRW();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("UPDATE backends SET hostname='127.0.0.4' WHERE serviceid=34"));
  // The UPDATE goes straight to the database. The in-memory state and the backends list file may
  // still hold the old address, so both are dropped before the next pass.
  CacheConf::ResetForTest();
  fs::remove(root_(CacheConf::kBackendsListFile));
  const std::string revived = CheckBackendsBAD();
  EXPECT_NE(revived.find(" Revived backend from domain s34 [SUCCESS]"), std::string::npos)
      << revived;
  EXPECT_EQ(NginxLocalConf::GetConfig(34).BackendErr, 0);
  EXPECT_EQ(NginxLocalConf::GetConfig(34).BackendErrDetail, "");
  // Site 34 appears only after its revival: refused attempts never reach the latency step, nor do
  // the unscanned and the disabled site.
  EXPECT_EQ(latency_ids_, "33,34,");
}

TEST_F(BackendTests, ConsoleTestOfSitesThatAreNotTested) {
  // The flags are set on the returned copies and not saved before the calls, so the outcomes
  // depend on the record handed over.
  Site dynamic = Reverse(37);
  dynamic.ForwardServersDynamics = 1;
  Site maintenance = Reverse(38);
  maintenance.MaintenanceSite = 1;
  maintenance.BackendErr = 1;
  Site none = Reverse(39);
  Site nodebug = Reverse(40);
  fs::remove(root_("/etc/nginx/root-directives/ServerDebug.40.conf"));
  nodebug.ConfError = "bad conf";

  const BackendReport d = CheckReverseTests(dynamic);
  EXPECT_FALSE(d.error);
  EXPECT_NE(d.report.find("Forwarding do dynamic not supported"), std::string::npos);
  const BackendReport n = CheckReverseTests(none);
  ASSERT_TRUE(n.error);
  EXPECT_EQ(n.error->text(), "No backend configured");
  // With the debug file gone and ConfError set, the check fails, returns the ConfError text as its
  // report and leaves the file written anew.
  const BackendReport c = CheckReverseTests(nodebug);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->text(), "configuration failed");
  EXPECT_EQ(c.report, "bad conf");
  EXPECT_EQ(ReadFile(root_("/etc/nginx/root-directives/ServerDebug.40.conf")), "\n");

  TestProcess(maintenance);
  EXPECT_EQ(NginxLocalConf::GetConfig(38).BackendErr, 0);
  EXPECT_NE(Progress("nginx.CheckReverseTests.38.progress").find("{success}"), std::string::npos);
}

TEST_F(BackendTests, DnsBackendsOfADoHFrontend) {
  dnsfakes::Dnsmasq dns(root_.path(), "192.0.2.1 probe.test\n");
  ASSERT_TRUE(dns.ok());
  dnsfakes::UdpResponder refusing(
      [](const std::string& query) { return dnsfakes::Answer(query, {}, 5); });
  // Must be the name in the host line given to Dnsmasq, otherwise the answering server would have
  // no address for it.
  Setting("SLADNSTestName", "probe.test");
  const Site answering = Reverse(41, 15);
  AddBackend(41, "127.0.0.1", dns.port());
  const Site refused = Reverse(42, 15);
  AddBackend(42, "127.0.0.1", refusing.port());

  const BackendReport ok = CheckReverseTests(answering);
  EXPECT_FALSE(ok.error) << ok.error->text();
  // A passing DNS backend leaves the report empty, unlike an HTTP one, which lists the response
  // headers.
  EXPECT_EQ(ok.report, "");
  const BackendReport bad = CheckReverseTests(refused);
  ASSERT_TRUE(bad.error);
  // Exactly one query arrived: the answer was taken as final and not asked for again.
  EXPECT_EQ(refusing.queries(), 1);
  EXPECT_TRUE(bad.report.starts_with("{time}: ")) << bad.report;
  EXPECT_NE(bad.report.find("Connect to Backend dns://127.0.0.1:" +
                            std::to_string(refusing.port()) + " Failed"),
            std::string::npos)
      << bad.report;
}

}  // namespace
}  // namespace nginxWatchdog
