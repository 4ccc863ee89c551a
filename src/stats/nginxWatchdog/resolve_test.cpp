/*
 * Runs ResolvMyDomainsCmdLine against servers that live on the loopback interface. SetUp starts an
 * HTTPS resolver, a relay that offers it on port 443, an HTTPS outside check and dnsmasq, and then
 * points settings and environment variables at them. A test saves a site, runs the resolution, and
 * compares the requests that the servers recorded with the outcome map stored in the site's
 * BackendErrDetail. The environment and the fixed clock are shared by the whole process, so
 * TearDown has to restore both.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "core/aencryption/aencryption.h"
#include "core/futils/root.h"
#include "core/futils/serialize.h"
#include "stats/nginxWatchdog/probe.h"
#include "stats/nginxWatchdog/probe_fixture_test.h"
#include "storage/dnsclient/message.h"
#include "storage/httpclient/fake_servers_test.h"
#include "support/dnsfakes.h"
#include "support/support.h"

// POSIX leaves this declaration to the program. The spawn below passes it on so that the relay
// inherits the test's environment.
extern char** environ;

namespace nginxWatchdog {
namespace {

using httpfakes::Reply;
using httpfakes::SeenRequest;
using probetest::ProbeFixture;

// The DoH resolver on 127.0.0.1:443 behind a socat relay, reached by the
// name site.test that dnsmasq gives; it answers 192.0.2.10 for every name
// but those starting with "empty.". The outside check on its own port.
// Both present a certificate that only REVERSE_PROXY_CA_FILE trusts.
class Resolution : public ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before anything is built on the root.
    if (HasFatalFailure()) return;
    // Has to come first: the CA variable and both servers refer to the certificate files.
    httpfakes::MakeCertificate(root_.path());
    ::setenv("REVERSE_PROXY_CA_FILE", root_("/cert.pem").c_str(), 1);
    doh_ = httpfakes::Server::Https(root_("/cert.pem"), root_("/key.pem"),
                                    [](const SeenRequest& r) { return Answer(r); });
    outside_ =
        httpfakes::Server::Https(root_("/cert.pem"), root_("/key.pem"), [](const SeenRequest&) {
          Reply r;
          r.body = "SEEN-OK";
          return r;
        });
    // The resolver's port is known only once it listens, so the relay cannot be started before it.
    const std::string to = "TCP:127.0.0.1:" + std::to_string(doh_->port());
    // With "fork" socat keeps listening after a connection; without it the readiness probe below
    // would use up the relay. The list ends with nullptr because posix_spawn finds its end that
    // way.
    const char* argv[] = {"/usr/bin/socat", "TCP-LISTEN:443,bind=127.0.0.1,reuseaddr,fork",
                          to.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&relay_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    // curl prints 000 as long as it gets no HTTP answer. Any other code proves that the relay
    // reaches the resolver, even the 400 that a request without a body receives.
    ASSERT_TRUE(testsupport::WaitUntil([] {
      return testsupport::Capture("curl -s -o /dev/null -w '%{http_code}' -k https://127.0.0.1/") !=
             "000";
    })) << "socat relay on 127.0.0.1:443 did not start";
    dns_ = std::make_unique<dnsfakes::Dnsmasq>(root_.path(), "127.0.0.1 site.test\n");
    ASSERT_TRUE(dns_->ok()) << "dnsmasq did not start";
    ::setenv("REVERSE_PROXY_DNS_SERVER", dns_->server().c_str(), 1);
    Setting("DoHPublicResolverAddress", "127.0.0.1");
    Setting("DoHPublicResolverHostName", "site.test");
    Setting("OutsideCheckCipherKey", "MDEyMzQ1Njc4OWFiY2RlZg==");
    Setting("SLAOutsideCheckHost", "127.0.0.1:" + std::to_string(outside_->port()));
  }
  void TearDown() override {
    // relay_ is still 0 when SetUp stopped before the spawn, and kill with process id 0 would
    // signal the whole process group of the test. The waitpid reaps the relay, so port 443 is free
    // for the next test.
    if (relay_ > 0) {
      ::kill(relay_, SIGTERM);
      ::waitpid(relay_, nullptr, 0);
    }
    ::unsetenv("REVERSE_PROXY_CA_FILE");
    ::unsetenv("REVERSE_PROXY_DNS_SERVER");
    // Done here rather than in the test that fixes the clock, so a failed assertion cannot leave
    // the time frozen for later tests.
    futils::ResetNowForTest();
    ProbeFixture::TearDown();
  }

  static Reply Answer(const SeenRequest& r) {
    Reply reply;
    reply.headers.push_back({"Content-Type", "application/dns-message"});
    const std::string& query = r.body;
    // Anything shorter than a DNS header is refused; the readiness probe of SetUp ends here.
    if (query.size() < 12) {
      reply.status = 400;
      return reply;
    }
    // The question's first label follows the 12-byte header.
    const std::string first = query.substr(13, static_cast<unsigned char>(query[12]));
    // For empty.site.test the length byte is 5 and the next five bytes spell "empty", so the reply
    // carries no address.
    if (first == "empty") {
      reply.body = dnsfakes::Answer(query, {});
    } else {
      // The record is owned by any.test. whatever name was asked.
      reply.body = dnsfakes::Answer(
          query, {{"any.test.", dnsclient::kTypeA, dnsfakes::AddressBytes("192.0.2.10")}});
    }
    return reply;
  }

  // The outcome map that the resolution left in the site's record.
  std::map<std::string, std::string> Outcome(std::int64_t id) {
    return futils::UnserializeMap1(NginxLocalConf::GetConfig(id).BackendErrDetail);
  }

  std::unique_ptr<httpfakes::Server> doh_;
  std::unique_ptr<httpfakes::Server> outside_;
  std::unique_ptr<dnsfakes::Dnsmasq> dns_;
  pid_t relay_ = 0;
};

// A failure to encrypt marks the test as failed and yields an empty text, so callers need no check
// of their own.
std::string Sealed(const std::string& text) {
  auto s = aencryption::EncryptForPHP(text);
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : "";
}

TEST_F(Resolution, OutsideCheckGetsEncodedValues) {
  // A name whose sealed form carries "+", "/" and "=".
  std::string name, joined;
  // Tries n0.site.test, n1.site.test and so on until the sealed pair holds all three characters
  // that a query string must encode. This relies on sealing the same text twice giving the same
  // result, as does the comparison with the request further down.
  for (int i = 0; i < 500 && name.empty(); ++i) {
    const std::string n = "n" + std::to_string(i) + ".site.test";
    const std::string j = Sealed(n) + "||" + Sealed("svc");
    if (j.find('+') != std::string::npos && j.find('/') != std::string::npos &&
        j.find('=') != std::string::npos) {
      name = n;
      joined = j;
    }
  }
  ASSERT_FALSE(name.empty());
  // The request carries a timestamp, so the clock is fixed to make the whole target predictable.
  futils::SetNowForTest(std::chrono::system_clock::time_point(std::chrono::seconds(1765800000)));
  SaveSite(21, "svc", name + "||~^re.test||*.w.test||gw.test>10.0.0.1||ab");

  ResolvMyDomainsCmdLine(21);

  const auto seen = outside_->seen();
  // ASSERT, because the elements 0 and 2 are read below.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target,
            "/checkreverses.php?data=" + QueryEncode(joined) + "&timestamp=1765800000");
  for (const char* encoded : {"%2B", "%2F", "%3D"}) {
    EXPECT_NE(seen[0].target.find(encoded), std::string::npos) << encoded;
  }
  // A raw "+" in a query string is commonly read back as a blank, which would damage the sealed
  // value.
  EXPECT_EQ(seen[0].target.find('+'), std::string::npos);
  // Thirty characters cover the 24 of the fixed prefix and the first six of the encoded value,
  // enough to show that the part after ">" was cut off before sealing.
  EXPECT_EQ(seen[2].target.substr(0, 30),
            ("/checkreverses.php?data=" + QueryEncode(Sealed("gw.test") + "||")).substr(0, 30));
  EXPECT_EQ(Outcome(21), (std::map<std::string, std::string>{
                             {name, "RESOLVED:192.0.2.10||SEEN-OK"},
                             {"zelmartech.w.test", "RESOLVED:192.0.2.10||SEEN-OK"},
                             {"gw.test>10.0.0.1", "RESOLVED:192.0.2.10||SEEN-OK"},
                         }));
}

TEST_F(Resolution, WithoutOutsideHostNothingIsAsked) {
  Setting("SLAOutsideCheckHost", "");
  SaveSite(22, "svc", "a.site.test||empty.site.test");
  // Names are still resolved without an outside host. The missing setting shows up only in the
  // outcome of the name that resolved; the other one already ends at the resolution.
  ResolvMyDomainsCmdLine(22);
  EXPECT_TRUE(outside_->seen().empty());
  EXPECT_EQ(Outcome(22),
            (std::map<std::string, std::string>{
                {"a.site.test", "RESOLVED:192.0.2.10||ERROR:outside check host not set"},
                {"empty.site.test", "ERROR: Unresolvable IP Address"},
            }));
}

TEST_F(Resolution, ShortHostTextIsNeitherStampedNorSaved) {
  // The relay's readiness probe reached the resolver fake already.
  const std::size_t asked = doh_->seen().size();
  Site s = SaveSite(23, "svc", "ab");
  // Stored before the run, so that any save by the resolution would overwrite this mark.
  s.BackendErrDetail = "kept";
  ASSERT_TRUE(NginxLocalConf::SetConfig(s));
  ResolvMyDomainsCmdLine(23);
  EXPECT_EQ(NginxLocalConf::GetConfig(23).BackendErrDetail, "kept");
  // An unchanged count shows that the run ended before a name was looked up.
  EXPECT_EQ(doh_->seen().size(), asked);
}

}  // namespace
}  // namespace nginxWatchdog
