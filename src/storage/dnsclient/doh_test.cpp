/*
 * Runs DOHQuery against real sockets and checks both its result and the bytes the resolver
 * received. A request goes to port 443, through the relay to the HTTPS fake, whose Handle extracts
 * the DNS query, records it and lets the current answer function build the reply. Tests swap that
 * function through Answer and read the recorded messages through Queries. The fixture sets
 * process-wide environment variables and takes a fixed port, so its tests cannot run side by side.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/sockets/settings.h"
#include "storage/dnsclient/dnsclient.h"
#include "storage/httpclient/fake_servers_test.h"
#include "support/dnsfakes.h"
#include "support/support.h"

extern char** environ;

namespace dnsclient {
namespace {

using dnsfakes::AddressBytes;
using dnsfakes::WireName;
using httpfakes::Reply;
using httpfakes::SeenRequest;

// Undoes the encoding of the GET parameter: restores the standard alphabet and the padding that
// EVP_DecodeBlock requires.
std::string FromBase64Url(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // 39 characters leave a remainder of 3 and need one '='; the outer remainder turns 4 into 0 for
  // text that is already complete.
  const std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so 40 characters report 30 bytes and
  // one is taken off. Undecodable text gives an empty string, which Handle then answers with 400.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
  return out;
}

// Replies and parameters without designated initializers, which would
// leave members out and warn.
Reply Body(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

DOHQueryParams Params(std::string domain, std::string ip, std::string query) {
  DOHQueryParams p;
  p.Domain = std::move(domain);
  p.IP = std::move(ip);
  p.Query = std::move(query);
  return p;
}

// Only tests whether something accepts connections on the loopback port. Through the relay this
// opens a connection that carries no request.
bool Connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// A DoH resolver on 127.0.0.1:443 (the URLs carry no port): the HTTPS fake
// behind a socat relay, with a certificate for site.test and 127.0.0.1
// that only REVERSE_PROXY_CA_FILE trusts; dnsmasq resolves site.test.
class DOHQuerySerial : public ::testing::Test {
 protected:
  // The order matters: the certificate must exist before the server is given its files, and the
  // server must have its port before the relay can be pointed at it.
  void SetUp() override {
    httpfakes::MakeCertificate(root_.path());
    ::setenv("REVERSE_PROXY_CA_FILE", root_("/cert.pem").c_str(), 1);
    server_ = httpfakes::Server::Https(root_("/cert.pem"), root_("/key.pem"),
                                       [this](const SeenRequest& r) { return Handle(r); });
    // With fork the relay serves each connection in a child and keeps listening; without it, the
    // probe below would use up the only connection. reuseaddr lets the next test bind the port
    // again at once.
    const std::string listen = "TCP-LISTEN:443,bind=127.0.0.1,reuseaddr,fork";
    const std::string to = "TCP:127.0.0.1:" + std::to_string(server_->port());
    const char* argv[] = {"/usr/bin/socat", listen.c_str(), to.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&relay_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    // posix_spawn returns before socat listens, so the port is polled until it accepts.
    ASSERT_TRUE(testsupport::WaitUntil([] { return Connects(443); }))
        << "socat relay on 127.0.0.1:443 did not start";
    dns_ = std::make_unique<dnsfakes::Dnsmasq>(root_.path(), "127.0.0.1 site.test\n");
    ASSERT_TRUE(dns_->ok()) << "dnsmasq did not start";
    ::setenv("REVERSE_PROXY_DNS_SERVER", dns_->server().c_str(), 1);
  }
  // googletest calls this even when SetUp failed, so it must cope with a relay that was not
  // started. Waiting for the process reaps it before the next test starts its own.
  void TearDown() override {
    if (relay_ > 0) {
      ::kill(relay_, SIGTERM);
      ::waitpid(relay_, nullptr, 0);
    }
    ::unsetenv("REVERSE_PROXY_CA_FILE");
    ::unsetenv("REVERSE_PROXY_DNS_SERVER");
  }

  // Finds the DNS message wherever the method puts it: in the body for POST, after "?dns=" for
  // GET.
  Reply Handle(const SeenRequest& r) {
    std::string query = r.body;
    if (r.method == "GET") {
      const std::size_t at = r.target.find("?dns=");
      if (at != std::string::npos) query = FromBase64Url(r.target.substr(at + 5));
    }
    // Held while answer_ runs, so an answer function must not call Answer or Queries: the mutex is
    // not recursive and would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    queries_.push_back(query);
    // Anything shorter than the 12-byte DNS header cannot be answered. It is recorded first, so a
    // test can still see it.
    if (query.size() < 12) return Body("no query", 400);
    Reply reply = answer_(query);
    reply.headers.push_back({"Content-Type", "application/dns-message"});
    return reply;
  }
  void Answer(std::function<Reply(const std::string&)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(f);
  }
  std::vector<std::string> Queries() {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
  }
  // The owner is x.test. whatever was asked; this works because parseDNSAnswer does not compare
  // names.
  static Reply ARecord(const std::string& query) {
    return Body(dnsfakes::Answer(query, {{"x.test.", kTypeA, AddressBytes("192.0.2.7")}}));
  }

  // Declared first and therefore destroyed last, after the server and dnsmasq that were given
  // paths inside it.
  testsupport::TempRoot root_;
  std::unique_ptr<httpfakes::Server> server_;
  std::unique_ptr<dnsfakes::Dnsmasq> dns_;
  // Zero means no relay; passing it to kill would signal the test's own process group.
  pid_t relay_ = 0;
  std::mutex mu_;  // guards answer_ and queries_
  std::function<Reply(const std::string&)> answer_ = ARecord;
  std::vector<std::string> queries_;
};

// An address given as Domain is moved to IP and leaves Domain empty, so the Host header falls back
// to the address in the URL.
TEST_F(DOHQuerySerial, AddressAsDomainAsksByGetWithDefaults) {
  DOHQueryParams p;
  p.Domain = "127.0.0.1";
  p.Query = "www.example.test";
  auto got = DOHQuery(p);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "192.0.2.7");
  const auto seen = server_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_TRUE(seen[0].target.starts_with("/dns-query?dns=")) << seen[0].target;
  // The first and the last '=' are the same one, the one after "dns".
  EXPECT_EQ(seen[0].target.find('='), seen[0].target.rfind('=')) << "no base64 padding";
  EXPECT_EQ(seen[0].Get("Host"), "127.0.0.1");
  EXPECT_EQ(seen[0].Get("Accept"), "application/dns-message");
  EXPECT_EQ(seen[0].Get("Content-Type"), "application/dns-message");
  const std::string q = Queries().at(0);
  // The comparison starts at byte 2 because the id before it is random. The flags hold only
  // recursion desired, and the counts announce one question and nothing else.
  EXPECT_EQ(q.substr(2, 10), std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  // Reaches to the end of the message, so any extra record after the question would fail here.
  EXPECT_EQ(q.substr(12), WireName("www.example.test.") + std::string("\x00\x01\x00\x01", 4));
}

// Covers an answer where a CNAME precedes the A record, which prints the first and returns the
// second, and one with only an AAAA record, which succeeds with an empty string.
TEST_F(DOHQuerySerial, AnswersWithAndWithoutARecord) {
  Answer([](const std::string& q) {
    return Body(dnsfakes::Answer(q, {{"www.x.test.", kTypeCNAME, WireName("x.test.")},
                                     {"x.test.", kTypeA, AddressBytes("192.0.2.8")}}));
  });
  DOHQueryParams p = Params("", "127.0.0.1", "www.x.test");
  testing::internal::CaptureStdout();
  auto got = DOHQuery(p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CNAME record: www.x.test. -> x.test.\n");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "192.0.2.8");

  Answer([](const std::string& q) {
    return Body(dnsfakes::Answer(q, {{"x.test.", kTypeAAAA, AddressBytes("2001:db8::8")}}));
  });
  got = DOHQuery(p);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "");
}

// The zone doubles as the resolver's name, so it appears in the question, the Host header and the
// TLS server name. The given IP spares the lookup of that name.
TEST_F(DOHQuerySerial, BlockListModeAsksReversedAddressUnderZone) {
  DOHQueryParams p = Params("site.test", "127.0.0.1", "10.1.2.3");
  p.Path = "resolve";
  p.RBL = true;
  auto got = DOHQuery(p);
  ASSERT_TRUE(got) << got.error().text();
  const auto seen = server_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].target.starts_with("/resolve?dns=")) << seen[0].target;
  EXPECT_EQ(seen[0].Get("Host"), "site.test");
  EXPECT_EQ(seen[0].sni, "site.test");
  EXPECT_EQ(Queries().at(0).substr(12),
            WireName("3.2.1.10.site.test.") + std::string("\x00\x01\x00\x01", 4));

  // Rejected while the parameters are being settled, before any request is made.
  p.Query = "abc";
  got = DOHQuery(p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Not an IP address: abc");
}

TEST_F(DOHQuerySerial, PublicServiceAddressPostsToItsHostName) {
  sockets::SET_INFO_STR("DoHPublicResolverAddress", "192.0.2.200");
  sockets::SET_INFO_STR("DoHPublicResolverHostName", "site.test");
  DOHQueryParams p = Params("", "192.0.2.200", "x.test");
  auto got = DOHQuery(p);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "192.0.2.7");
  const auto seen = server_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/dns-query");
  EXPECT_EQ(seen[0].Get("Host"), "site.test");
  EXPECT_EQ(seen[0].body.substr(12), WireName("x.test.") + std::string("\x00\x01\x00\x01", 4));
}

TEST_F(DOHQuerySerial, Failures) {
  // Only the case that waits for its time limit gets a short one: on a busy
  // machine the TLS handshake alone can take a second.
  constexpr std::int64_t kAnswerLimit = 60;
  // Each row fails at a different stage: HTTP status, DNS decoding, host lookup, certificate check
  // and time limit. Only prefixes are compared, as the rest varies: the URL of the first row, for
  // example, ends in an encoded random id.
  const struct {
    const char* name;
    DOHQueryParams params;
    std::function<Reply(const std::string&)> answer;
    std::string error_prefix;
    std::int64_t limit = kAnswerLimit;
  } cases[] = {
      {"HttpStatus", Params("", "127.0.0.1", "x.test"),
       [](const std::string&) { return Body("busy", 503); },
       "HTTP Error: bind[] 503 - Service Unavailable\nhttps://127.0.0.1/dns-query?dns="},
      {"BodyNotDns", Params("", "127.0.0.1", "x.test"),
       [](const std::string&) { return Body("xx"); }, "failed to unpack DNS message: "},
      {"UnknownHost", Params("nothere.test", "", "x.test"), ARecord,
       "failed to lookup IP addresses for nothere.test lookup nothere.test: no such host"},
      {"CertificateNotForDomain", Params("other.test", "127.0.0.1", "x.test"), ARecord,
       "Line.113 "},
      {"NoAnswerInTime", Params("", "127.0.0.1", "x.test"),
       [](const std::string&) {
         Reply r;
         r.never_answer = true;
         return r;
       },
       "Line.113 ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    DOHQueryParams p = c.params;
    p.TimeOut = c.limit;
    auto got = DOHQuery(p);
    // If a query succeeds against expectation, the returned address is printed to help find out
    // why.
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(got.error().text().starts_with(c.error_prefix)) << got.error().text();
  }
}

}  // namespace
}  // namespace dnsclient
