// The bot checks, the fingerprint script and post and the challenge's
// white-list over the daemon's unix socket, asked with curl: crawlers
// verified against dnsmasq, fingerprints posted through the real nginx and
// flushed to the suite's PostgreSQL, white-list edits built into the live
// tree that nginx tests.
#include "daemon/HTTPServ/botroutes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/CacheMem/CacheMem.h"
#include "core/DNSMem/DNSMem.h"
#include "core/futils/base64.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/jsondecode.h"
#include "core/futils/process.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/routes.h"
#include "daemon/HTTPServ/routes_test.h"
#include "daemon/HTTPServ/server.h"
#include "daemon/HTTPServ/siteroutes.h"
#include "features/JsBC/JsBC.h"
#include "features/nginx/FingerPrinting/FingerPrinting.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/DumpInfos/DumpInfos.h"
#include "sites/NginxLocalConf/NginxLocalConf.h"
#include "sites/Params/Params.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/nginxsites/hooks.h"
#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/certificates.h"
#include "stats/HostToID/HostToID.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/apostgres/apostgres.h"
#include "storage/dbpool/dbpool.h"
#include "support/dnsfakes.h"
#include "support/sections.h"
#include "support/support.h"
#include "threats/aCaptcha/aCaptcha.h"
#include "threats/aFingerprint/aFingerprint.h"

namespace HTTPServ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// A plain visitor's agent that makes no crawler claim, so the bot checks answer it as unverified
// even from a crawler's address.
constexpr const char* kBrowser = "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Firefox/128.0";
constexpr const char* kGoogle = "Mozilla/5.0 (compatible; Googlebot/2.1)";
constexpr const char* kAmazon = "Mozilla/5.0 (compatible; Amazonbot/0.1)";

using routestest::ParseReply;
using routestest::Reply;

// curl to `url` with the extra arguments; over the daemon's socket unless
// the URL names a TCP server.
Reply Curl(const std::string& url, const std::string& args = "") {
  // The -i flag keeps the status line and headers in the output, which ParseReply needs to fill
  // the status and content type. The time limit turns a hung server into a failed expectation.
  std::string command = "curl -s -i --max-time 120 ";
  // The server sends no interim reply: curl would wait a second for one.
  if (args.find("Expect") == std::string::npos) command += "-H 'Expect:' ";
  const bool tcp = url.starts_with("http://127.0.0.1:");
  if (!tcp) {
    command += "--unix-socket " + futils::ShellQuote(futils::Root("/run/reverse-proxy.sock")) + " ";
  }
  // The arguments enter the shell command as they are, so callers must quote each value
  // themselves; the URL is quoted here. Over the unix socket the name localhost merely fills the
  // Host header.
  command += args + " " + futils::ShellQuote(tcp ? url : "http://localhost" + url);
  return ParseReply(testsupport::Capture(command));
}

// With --data-binary curl sends a POST and keeps the bytes unchanged. A body that starts with "@"
// would be taken as a file name, which is how the large bodies are sent elsewhere in these tests.
std::string Post(const std::string& body) { return "--data-binary " + futils::ShellQuote(body); }

// Builds the inner fingerprint document and encodes it as base64. The visitor is pasted into the
// JSON without escaping, so it must hold no quote or backslash.
std::string Posted(const std::string& visitor) {
  return futils::Base64Encode(
      R"({"visitorId":")" + visitor +
      R"(","version":"4.2","components":{"fonts":{"duration":3,"value":["Arial"]}}})");
}

// The outer document of a post: one member whose text is the encoded inner document. The route
// therefore decodes JSON, then base64, then JSON again, and the refusal tests break each of these
// stages in turn.
std::string FingerprintBody(const std::string& visitor) {
  return json{{"encodedFingerprint", Posted(visitor)}}.dump();
}

// A raw request on the daemon's socket: the server's reply up to its
// close, or "" when nothing came within the wait limit.
std::string RawExchange(const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size argument keeps the path inside sun_path and ends it with a zero byte; a longer path
  // would be cut and the connect would fail.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                futils::Root("/run/reverse-proxy.sock").c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  // The limit applies to each read, not to the whole exchange, so a reply that arrives in pieces
  // can take longer in total.
  timeval limit{std::chrono::seconds(testsupport::kWaitLimit).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  // MSG_NOSIGNAL matters because the server may refuse and close early: the send then returns an
  // error instead of raising SIGPIPE, which would end the test process. A partial send is treated
  // as no reply.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // The loop ends at the server's close (0) or at a timeout or error (-1). What arrived before
    // that is kept in either case.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
  }
  ::close(fd);
  return got;
}

// The daemon's REST server on a fresh root.
class BotRoutesTest : public ::testing::Test {
 protected:
  // Declared before root_, so it would be destroyed after the temporary root. TearDown resets it
  // explicitly, which stops the server while its directory still exists.
  std::unique_ptr<RestServer> server_;
  void SetUp() override {
    // The daemon's socket is placed in /run, which has to exist in the fresh root before the
    // server starts.
    fs::create_directories(root_("/run"));
    ASSERT_TRUE(rplog::Setup(false));
    auto router = std::make_shared<Router>();
    RegisterRoutes(*router);
    server_ = std::make_unique<RestServer>(router);
  }
  void TearDown() override {
    server_.reset();
    // The test clock is shared by the process. Without this reset, the 59 minutes that one crawler
    // test adds would carry over into the next test.
    futils::ResetNowForTest();
  }
  std::string Log() {
    // Buffered lines are written out first; otherwise a search of the file could miss a message
    // that has already been logged.
    rplog::Flush();
    return testsupport::ReadFile(root_("/var/log/reverse-proxy.log"));
  }

  testsupport::TempRoot root_;
};

// The fingerprint post takes at most 1 MiB, refused from the head alone;
// every other route keeps the server's limit.
TEST_F(BotRoutesTest, FingerprintPostBodyLimitComesFromTheRoute) {
  // Ends after the Host line without the blank line that closes a head, so each case can add its
  // own length header and finish the head itself.
  const std::string head = "POST /fingerprint/post/7 HTTP/1.1\r\nHost: x\r\n";
  const struct {
    const char* name;
    std::string request;  // never more than the head: the reply must not wait for the body
  } refused[] = {
      {"announced length", head + "Content-Length: 2097152\r\n\r\n"},
      {"chunk larger than the limit", head + "Transfer-Encoding: chunked\r\n\r\n200000\r\n"},
  };
  // Both cases announce the same size in different ways: chunk sizes are hexadecimal, so 200000 is
  // 2097152 bytes, or 2 MiB, twice the route's limit. No body byte follows, so a server that
  // waited for one would leave the reply empty.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string got = RawExchange(c.request);
    // Twelve characters cover "HTTP/1.1 " (9) and the three digits of the status. An empty reply
    // gives an empty prefix and fails here too.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 413") << got;
  }

  const std::string big = root_("/big");
  testsupport::WriteFile(big, std::string(2 << 20, 'x'));
  // A client that waits for the go-ahead gets the refusal and sends nothing;
  // one that sends the whole body first still reads the refusal.
  EXPECT_EQ(Curl("/fingerprint/post/7",
                 "-H 'Expect: 100-continue' --expect100-timeout 120 "
                 "--data-binary @" +
                     big)
                .status,
            413);
  // These arguments do not mention Expect, so Curl adds its empty header and the body is sent at
  // once. The call before names Expect itself and keeps the handshake.
  EXPECT_EQ(Curl("/fingerprint/post/7", "--data-binary @" + big).status, 413);
  EXPECT_EQ(aFingerprint::PendingRecords(), 0u);
  // Exactly the limit is read, and judged as a body.
  testsupport::WriteFile(big, std::string(kFingerprintMaxBody, 'x'));
  // At exactly 1048576 bytes the limit is inclusive: the body is accepted for reading, and the 400
  // comes from the JSON decoder rather than a 413 from the size check.
  Reply r = Curl("/fingerprint/post/7", "--data-binary @" + big);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid JSON payload");
  // Another route takes a body of 2 MiB.
  testsupport::WriteFile(
      big, R"({"ip":"198.51.100.7","headers":{},"pad":")" + std::string(2 << 20, 'p') + "\"}");
  // The padding sits in a member the detector has no use for, so the request decodes normally.
  // With no agent in "headers" there is no verified crawler, hence the answer 1.
  r = Curl("/botnet-detector", "--data-binary @" + big);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "1\n");
}

TEST_F(BotRoutesTest, FingerprintPostRefusesBodiesThatDoNotDecode) {
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"not JSON", "x", 400, "Invalid JSON payload"},
      {"not an object", "[1]", 400, "Invalid JSON payload"},
      {"member not a text", R"({"encodedFingerprint":5})", 400, "Invalid JSON payload"},
      {"not base64", R"({"encodedFingerprint":"%%%"})", 500, "unexpected end of input"},
      {"inner document not a fingerprint",
       json{{"encodedFingerprint",
             futils::Base64Encode(R"({"components":{"fonts":{"value":"a"}}})")}}
           .dump(),
       500, "fonts"},
  };
  // The status tells which stage failed: a fault in the outer JSON gives 400 with a fixed text,
  // while a fault in the base64 or in the inner document's types gives 500 with the decoder's own
  // text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Curl("/fingerprint/post/7", Post(c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.reply));
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
  EXPECT_EQ(aFingerprint::PendingRecords(), 0u);
  EXPECT_THAT(Log(), HasSubstr("Error unmarshalling JSON: "));

  // The counterpart to the refusals: a valid body on the same route raises the pending count from
  // 0 to 1, which shows that the zero above means refused and not merely uncounted.
  const Reply r = Curl("/fingerprint/post/7",
                       Post(FingerprintBody("v1")) + " -A " + futils::ShellQuote(kBrowser));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(aFingerprint::PendingRecords(), 1u);
}

// Nesting is refused while a body parses, before anything recurses on it:
// every route that decodes outside JSON answers 400 and the server goes on.
TEST_F(BotRoutesTest, DeeplyNestedBodiesAreRefusedAndTheServerGoesOn) {
  // The brackets are balanced, as in "[[]]" for a depth of 2, so the text is valid JSON and can be
  // refused for its depth alone.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // This body is 200000 bytes long. It fits the fingerprint and bot check limits but exceeds the
  // white-list's 65536 bytes, so there it gets 413. The other white-list case has 60000 brackets
  // plus "{}", 60002 bytes, which passes the size check and reaches the parser.
  const std::string deep = nested(100000);
  const std::string too_deep = std::string(futils::kJsonTooDeep);
  const struct {
    const char* name;
    const char* path;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"fingerprint post", "/fingerprint/post/7", deep, 400, "Invalid JSON payload"},
      {"fingerprint inside the post", "/fingerprint/post/7",
       json{{"encodedFingerprint",
             futils::Base64Encode(R"({"components":{"audio":{"value":)" + deep + "}}}")}}
           .dump(),
       400, too_deep},
      {"detector", "/botnet-detector", deep, 400, "Bad Request: " + too_deep},
      {"check, in a header", "/botnet-check", R"({"headers":{"a":)" + deep + "}}", 400,
       "Bad Request: " + too_deep},
      {"checks, unclosed", "/botnet-checks", std::string(100000, '['), 400,
       "Bad Request: " + too_deep},
      {"white list", "/jsbc/white/add", std::string(60000, '[') + "{}", 400,
       "Bad Request: " + too_deep},
      // Beyond the route's own limit: refused before it is read.
      {"white list, larger than an entry", "/jsbc/white/add", deep, 413, ""},
  };
  // The bodies go through a file because 200000 bytes are more than Linux usually accepts as one
  // command argument (128 KiB).
  const std::string file = root_("/body");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(file, c.body);
    const Reply r = Curl(c.path, "--data-binary @" + file);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.reply));
    // Asked after each case, so a crash is reported under the name of the body that caused it.
    EXPECT_EQ(Curl("/status").status, 200);
  }
  EXPECT_EQ(aFingerprint::PendingRecords(), 0u);
  // The logged body is cut to a few KB.
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("bytes cut]"));
  // One 200000-byte body logged whole would already break this bound, so it holds only if the
  // logged bodies are cut.
  EXPECT_LT(log.size(), 100000u);
}

TEST_F(BotRoutesTest, FingerprintScriptPostsForTheSiteOfThePath) {
  Reply r = Curl("/fingerprint/query/x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/javascript");
  std::vector<std::string> lines;
  std::istringstream in(r.body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 20u) << r.body;
  EXPECT_EQ(lines[0], "const base64Content = '';");
  EXPECT_EQ(lines[11], "fetch('/fingerprint/post/0', {");
  EXPECT_EQ(lines[9], "document.cookie = `visitorId=${result.visitorId}; Path=/; SameSite=Lax`;");
  EXPECT_TRUE(r.body.ends_with("});\n"));

  // Written after the first request, so the next one passes only if the script file's earlier
  // absence was not remembered. The blank space around the content has to be removed, because a
  // line break would end the quoted JavaScript string.
  testsupport::WriteFile(root_("/usr/share/zelmar-core/js/fp.min.js"), "\n  QUJD\n\n");
  r = Curl("/fingerprint/query/12");
  EXPECT_THAT(r.body, ::testing::StartsWith("const base64Content = 'QUJD';\n"));
  EXPECT_THAT(r.body, HasSubstr("fetch('/fingerprint/post/12', {\n"));
}

// The bot checks are posted; a captcha that the store does not hold fails.
TEST_F(BotRoutesTest, ChecksArePostsAndAnUnknownCaptchaFails) {
  // Without a body curl sends a GET, which these routes do not take.
  EXPECT_EQ(Curl("/botnet-detector").status, 405);
  EXPECT_EQ(Curl("/botnet-checks").status, 405);
  const Reply r = Curl("/fingerprint/verify/none/1234/v");
  EXPECT_EQ(r.Json()["Status"], false) << r.body;
  EXPECT_EQ(r.Json()["Error"], "Captcha verify failed");
}

// dnsmasq as the resolver, logging its queries.
class CrawlerRoutesTest : public BotRoutesTest {
 protected:
  void SetUp() override {
    // This runs before the base SetUp, so the resolver answers before the server can receive a
    // check. Query logging is what Queries() counts, so removing that option would break the
    // lookup assertions.
    dns_ = std::make_unique<dnsfakes::Dnsmasq>(root_.path(),
                                               "192.0.2.20 crawler-20.crawl.amazonbot.amazon\n",
                                               std::vector<std::string>{"--log-queries"});
    ASSERT_TRUE(dns_->ok()) << "dnsmasq did not start";
    ::setenv("REVERSE_PROXY_DNS_SERVER", dns_->server().c_str(), 1);
    // The resolver's address is put into the environment before this call, so that lookups go to
    // dnsmasq and not to the machine's own resolver.
    DNSMem::Init();
    BotRoutesTest::SetUp();
  }
  void TearDown() override {
    // The server stops first, so no request is being handled when the environment variable is
    // removed.
    BotRoutesTest::TearDown();
    ::unsetenv("REVERSE_PROXY_DNS_SERVER");
  }
  int Queries() const {
    // The log grows over the whole test and the result is a running total. Tests therefore compare
    // two readings instead of expecting an absolute number.
    std::istringstream in(testsupport::ReadFile(root_("/dnsmasq.log")));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("query[") != std::string::npos;
    return n;
  }
  static std::string Check(const std::string& ip, const std::string& ua, bool in_headers) {
    // Builds a check as nginx would post it, with the agent either inside "headers" or as the
    // member "ua". An empty agent with in_headers false leaves out both, which is the case of a
    // visitor who sends none.
    json body = {{"ip", ip}, {"method", "GET"}, {"uri", "/"}, {"serviceid", 3}};
    if (in_headers) {
      body["headers"] = {{"Accept", "*/*"}, {"User-Agent", ua}};
    } else if (!ua.empty()) {
      body["ua"] = ua;
      body["referer"] = "https://www.example.test/";
    }
    return Post(body.dump());
  }

  // A member of the derived fixture, so it is destroyed before the base's root_, in whose
  // directory dnsmasq writes its log.
  std::unique_ptr<dnsfakes::Dnsmasq> dns_;
};

TEST_F(CrawlerRoutesTest, DetectorSendsUnverifiedClaimsToTheFingerprintPage) {
  // The detector answers 0 for a verified crawler and 1 for the others, the reverse of the values
  // that the check routes return.
  const int before = Queries();
  Reply r = Curl("/botnet-detector", Check("66.249.64.5", kGoogle, true));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "0\n");
  EXPECT_EQ(Queries(), before) << "a published range needs no lookup";
  EXPECT_EQ(Curl("/botnet-detector", Check("198.51.100.7", kGoogle, true)).body, "1\n");
  // The detector reads "headers" only.
  EXPECT_EQ(Curl("/botnet-detector", Check("66.249.64.5", kGoogle, false)).body, "1\n");

  // Verified by its reverse name; the verdict then answers for the hour.
  EXPECT_EQ(Curl("/botnet-detector", Check("192.0.2.20", kAmazon, true)).body, "0\n");
  // Taken after the first lookup for this address. The count must be above zero to prove that DNS
  // was really asked, and must stay the same on the second request to prove that the verdict came
  // from memory.
  const int asked = Queries();
  EXPECT_GT(asked, 0);
  // Moves the test clock without sleeping, to just inside the hour for which a verdict holds.
  futils::AdvanceNowForTest(std::chrono::minutes(59));
  EXPECT_EQ(Curl("/botnet-detector", Check("192.0.2.20", kAmazon, true)).body, "0\n");
  EXPECT_EQ(Queries(), asked);

  r = Curl("/botnet-detector", Post(R"({"ip":5})"));
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, ::testing::StartsWith("Bad Request: "));
  EXPECT_THAT(Log(), Not(HasSubstr("is not available")));
}

TEST_F(CrawlerRoutesTest, ChecksTakeTheAgentFromHeadersOrTheirOwnMember) {
  const struct {
    const char* name;
    std::string ip;
    std::string ua;
    bool in_headers;
    const char* want;
  } cases[] = {
      {"agent as its own member", "66.249.64.5", kGoogle, false, "1\n"},
      {"agent in headers", "66.249.64.5", kGoogle, true, "1\n"},
      {"no agent", "66.249.64.5", "", false, "0\n"},
      {"claim from elsewhere", "198.51.100.7", kGoogle, false, "0\n"},
      {"reverse name", "192.0.2.20", kAmazon, false, "1\n"},
      {"browser", "66.249.64.5", kBrowser, false, "0\n"},
  };
  // Both paths must give the same answers. Here 1 means a verified crawler, which takes both a
  // crawler's agent and a matching address: the Google address with a browser's agent gives 0, and
  // so does the Google agent from 198.51.100.7.
  for (const char* path : {"/botnet-checks", "/botnet-check"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      const Reply r = Curl(path, Check(c.ip, c.ua, c.in_headers));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.want);
    }
  }
  // "headers" wins over the member.
  EXPECT_EQ(
      Curl(
          "/botnet-checks",
          Post(json{{"ip", "66.249.64.5"}, {"ua", kGoogle}, {"headers", {{"user-agent", kBrowser}}}}
                   .dump()))
          .body,
      "0\n");
  EXPECT_EQ(Curl("/botnet-checks", Post("{")).status, 400);
}

// A crawler's fingerprint is not stored; a visitor's is stored with the
// address nginx gave, whatever its own headers claim.
TEST_F(CrawlerRoutesTest, FingerprintPostTakesTheAddressNginxSet) {
  const std::string forged = "-H 'Remote-Addr: 66.249.64.5' ";
  Reply r = Curl("/fingerprint/post/4", forged + "-H 'X-Real-IP: 198.51.100.20' -A " +
                                            futils::ShellQuote(kGoogle) + " " +
                                            Post(FingerprintBody("spoofed")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(aFingerprint::PendingRecords(), 1u) << "claimed a crawler's address";

  r = Curl("/fingerprint/post/4", "-H 'X-Real-IP: 66.249.64.5' -A " + futils::ShellQuote(kGoogle) +
                                      " " + Post(FingerprintBody("crawler")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The reply is the same 200 as for a stored fingerprint, so the unchanged count is what shows
  // that the crawler was skipped.
  EXPECT_EQ(aFingerprint::PendingRecords(), 1u) << "a verified crawler is not stored";

  // Without nginx's header the forwarded-address headers count, in their order.
  r = Curl("/fingerprint/post/4",
           "-H 'X-Forwarded-For: 198.51.100.22' "
           "-H 'Remote-Addr: 198.51.100.21' " +
               Post(FingerprintBody("direct")));
  EXPECT_EQ(r.status, 200);

  // Pending records cannot be read directly here; this moves them to the cache, where the stored
  // address and site can be inspected.
  aFingerprint::PutBucketsInCache();
  const auto cached = CacheMem::Get(aFingerprint::kBucketsKey);
  ASSERT_TRUE(cached);
  std::map<std::string, json> stored;  // by visitor
  // The cached value has two levels, bucket and then key, with a list of records below. The loops
  // flatten it because the test does not depend on how records are grouped.
  for (const auto& [bucket, keys] : cached->items()) {
    for (const auto& [key, records] : keys.items()) {
      for (const auto& record : records) stored[record["visitorId"]] = record;
    }
  }
  // Three posts were accepted, but the crawler's is missing. Indexing a std::map creates absent
  // entries, so the size has to be checked before the lookups below.
  ASSERT_EQ(stored.size(), 2u) << cached->dump();
  EXPECT_EQ(stored["spoofed"]["IPAddr"], "198.51.100.20");
  EXPECT_EQ(stored["spoofed"]["userAgent"], kGoogle);
  EXPECT_EQ(stored["spoofed"]["siteID"], 4);
  EXPECT_EQ(stored["spoofed"]["WebType"], "REVERSE-PROXY");
  // Remote-Addr wins although the request names X-Forwarded-For first, so the rank of the headers
  // decides and not their position.
  EXPECT_EQ(stored["direct"]["IPAddr"], "198.51.100.21");
}

// --- through nginx, into PostgreSQL -------------------------------------------

// A day at 00:00 UTC; At(10, 7) is 10:07 of that day.
std::chrono::system_clock::time_point At(int h, int m) {
  // Integer division drops the part of the day: 1800000000 / 86400 is 20833, and times 86400 that
  // is 1799971200, a midnight. At(10, 7) adds 36000 + 420 seconds and gives 1800007620.
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(1800000000 / 86400 * 86400 + h * 3600 + m * 60));
}

// A fixed port, so two runs of this fixture at the same time on one machine would compete for it.
constexpr int kSitePort = 18471;

// nginx with an inline server carrying the site's fingerprint locations as
// the site's generator writes them, proxying to the daemon's socket.
class FingerprintNginxSerial : public ::testing::Test {
 protected:
  std::unique_ptr<RestServer> server_;
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    for (const char* dir : {"/run", "/home"}) fs::create_directories(t(dir));
    ASSERT_TRUE(rplog::Setup(false));
    ASSERT_TRUE(testsupport::RequirePostgres());
    // The test has its own root but shares the suite's PostgreSQL. The links make the server's run
    // and data directories appear at their usual places below that root.
    fs::create_directory_symlink(testsupport::SuiteRoot() + "/run/ZelmarStats",
                                 t("/run/ZelmarStats"));
    fs::create_directory_symlink(testsupport::SuiteRoot() + "/home/ZelmarStatsDB",
                                 t("/home/ZelmarStatsDB"));
    sockets::SetTemp("SET:PgBouncerEnabled", std::string("!nil"));
    sockets::SetTemp("SET:DisablePostGres", std::string("!nil"));
    auto db = apostgres::SQLConnect();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    // Runs before the deletes, which need both fingerprint tables to be there.
    aFingerprint::PatchTable();
    // The database outlives a single test, so rows from an earlier run must go or the count of one
    // would fail. The "route-" prefix limits the deletion to this fixture's own visitors.
    ASSERT_TRUE(db_->Exec("DELETE FROM fingerprints WHERE fingerprint LIKE 'route-%'"));
    ASSERT_TRUE(db_->Exec("DELETE FROM fingerprints_events WHERE fingerprint LIKE 'route-%'"));

    NginxStructs::NginxSingleMainConf site;
    site.ID = 7;
    site.FingerPrinting = 1;
    const std::string text = testsupport::Written(site.BasePath, FingerPrinting::Build(site));
    // Takes the post location out of the text that the generator produced, so the test runs the
    // real proxy settings and not a copy that could drift from them.
    const auto begin = text.find("\tlocation /fingerprint/post/7 {");
    ASSERT_NE(begin, std::string::npos) << text;
    // The location's own closing brace is the first one indented by a single tab. The 3 added
    // below covers the newline, the tab and the brace.
    const auto end = text.find("\n\t}", begin);
    // The server level allows 8 MiB, so this level does not refuse the 2 MiB body that the test
    // posts.
    t.WriteConf("/etc/nginx/nginx.conf",
                "  server {\n    listen 127.0.0.1:" + std::to_string(kSitePort) +
                    ";\n    client_max_body_size 8m;\n" + text.substr(begin, end + 3 - begin) +
                    "\n  }\n");
    testsupport::Capture("nginx -c " + t("/etc/nginx/nginx.conf") + " -g 'pid " +
                         t("/run/nginx.pid") + ";' 2>&1");
    // The output of the start command is not examined; a readable pid is the sign that nginx came
    // up. On a timeout the failure prints its error log.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      return futils::GetPIDFromFile(t("/run/nginx.pid")) > 0;
    })) << testsupport::ReadFile(t("/var/log/nginx/error.log"));

    auto router = std::make_shared<Router>();
    RegisterRoutes(*router);
    server_ = std::make_unique<RestServer>(router);
    // A fixed time of day keeps the records' time grouping independent of when the suite runs.
    futils::SetNowForTest(At(10, 7));
  }
  void TearDown() override {
    server_.reset();
    const int pid = futils::GetPIDFromFile(t("/run/nginx.pid"));
    // The check is needed because TearDown also runs after a failed SetUp, when there may be no
    // pid. A kill with 0 or a negative number would signal a whole group of processes.
    if (pid > 0) ::kill(pid, SIGTERM);
    futils::ResetNowForTest();
  }
  Reply ThroughNginx(const std::string& args) {
    return Curl("http://127.0.0.1:" + std::to_string(kSitePort) + "/fingerprint/post/7", args);
  }
  std::int64_t Events() {
    auto r =
        db_->Query("SELECT count(*) FROM fingerprints_events WHERE fingerprint LIKE 'route-%'");
    // A failed query gives -1, which no real count can equal, so it cannot pass for "no events".
    return r && !r->empty() ? r->Int64(0, 0) : -1;
  }

  nginxtest::NginxRoot t;
  pgpool::HandlePtr db_;
};

TEST_F(FingerprintNginxSerial, PostStoresTheRealClientAndACaptchaValidatesIt) {
  const std::string forged = "-H 'Remote-Addr: 203.0.113.9' -A " + futils::ShellQuote(kBrowser);
  Reply r = ThroughNginx(forged + " " + Post(FingerprintBody("route-v1")));
  EXPECT_EQ(r.status, 200) << r.body;

  const std::string big = t("/big");
  testsupport::WriteFile(big, std::string(2 << 20, 'x'));
  // The refusal has to reach the client as 413 through nginx as well, not as a gateway error.
  EXPECT_EQ(ThroughNginx(forged + " --data-binary @" + big).status, 413);
  r = ThroughNginx(forged + " " + Post("x"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid JSON payload");

  // Moves the clock nine minutes past the posts before the flush, so that their records are due to
  // be written to the tables.
  futils::SetNowForTest(At(10, 16));
  aFingerprint::FingerPrintClean();
  auto rows = db_->Query(
      "SELECT fingerprint,host(ipaddr),siteid FROM fingerprints_events WHERE fingerprint LIKE "
      "'route-%'");
  ASSERT_TRUE(rows) << rows.error().text();
  // Of the three posts only the first was valid, so one row is expected.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->Text(0, 0), "route-v1");
  EXPECT_EQ(rows->Text(0, 1), "127.0.0.1");
  EXPECT_EQ(rows->Int64(0, 2), 7);

  // Puts the captcha straight into the store, so its answer is known without drawing or reading an
  // image.
  aCaptcha::Insert("cap-route", "4242");
  r = Curl("/fingerprint/verify/cap-route/4242/route-v1");
  EXPECT_EQ(r.Json()["Status"], true) << r.body;
  auto status = db_->Query("SELECT status FROM fingerprints WHERE fingerprint='route-v1'");
  ASSERT_TRUE(status && status->size() == 1);
  EXPECT_EQ(status->Int64(0, 0), 1);
  // The same request fails the second time: a successful verification uses the captcha up, so one
  // answer cannot validate further fingerprints.
  r = Curl("/fingerprint/verify/cap-route/4242/route-v1");
  EXPECT_EQ(r.Json()["Status"], false);
  EXPECT_EQ(r.Json()["Error"], "Captcha verify failed");
  // Verifying changes the fingerprint's status but adds no event.
  EXPECT_EQ(Events(), 1);
}

// --- the white-list, built into the live tree ------------------------------

constexpr int kChallengePort = 18472;

// A server block with the challenge head of the site.
SitesBuilder::BuildResult ChallengeWriter(bool staging, NginxStructs::NginxSingleMainConf site) {
  // Stands in for the full site writer: it opens the write for the staging or live tree, builds a
  // minimal server and hands the text on. Only the challenge head comes from the real generator,
  // since that is where the white-list ends up.
  const auto files = nginxsites::BeginSiteWrite(staging, site);
  const std::string text = nginxsites::JoinEntries(
      {"server {", "\tlisten 127.0.0.1:" + std::to_string(kChallengePort) + ";",
       "\tserver_name s" + std::to_string(site.ID) + ".example.test;", JsBC::Head(site),
       "\tlocation / {\n\t\treturn 200 \"ok\";\n\t}", "}", ""});
  return nginxsites::WriteSiteTexts(site, files, {text, {}});
}

class WhiteListTest : public ::testing::Test {
 protected:
  std::unique_ptr<RestServer> server_;
  void SetUp() override {
    // A fatal assertion inside a helper returns from that helper alone. The wrapper also ends
    // SetUp, so the fixture does not go on with a half-prepared tree.
    ASSERT_NO_FATAL_FAILURE(
        routestest::PrepareLiveTree(t, &ChallengeWriter, &testsupport::ListenOn<kChallengePort>));
    {
      // The block limits the life of the write connection, which is released before the parameter
      // below is stored.
      auto db = SqliteConns::NginxConnectRW();
      ASSERT_TRUE(db);
      ASSERT_TRUE(
          (*db)->Exec("INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES "
                      "(3,'challenged',2,1,'s3.example.test')"));
    }
    // Turns the challenge on for site 3; the tests look for the exempt list in the configuration
    // this produces.
    ASSERT_TRUE(Params::SetInfo("JsBC", "1", 3));

    auto router = std::make_shared<Router>();
    RegisterRoutes(*router, [] {});
    server_ = std::make_unique<RestServer>(router);
  }
  void TearDown() override {
    // Edits answer before their build and reload are done. The wait comes first because that work
    // still uses the tree, the writers and the database connections that are taken down below.
    EXPECT_TRUE(WaitBackgroundIdle(std::chrono::seconds(120)));
    server_.reset();
    // A test need not have started nginx, so it is stopped only if there is a process.
    if (NginxService::GetPID() > 0) {
      EXPECT_TRUE(NginxService::Stop());
    }
    // Writers, hooks and database pools belong to the process and not to the fixture. Left in
    // place, they would carry this test's writer and root into the next one.
    SitesBuilder::ClearWriters();
    sitehooks::IfFrontEndSSL.Reset();
    dbpool::CloseAll();
  }

  // The enabled flag is passed as JSON so that tests can send a number, a text or a boolean: 1 and
  // "1" are accepted, true is refused.
  static json Entry(const std::string& item, const json& enabled = 1,
                    const std::string& description = "") {
    return {{"item", item}, {"description", description}, {"enabled", enabled}, {"service_id", 3}};
  }
  static Reply Add(const json& entry) { return Curl("/jsbc/white/add", Post(entry.dump())); }
  // The stored parameter, read from nginx.db itself.
  std::string Stored() {
    // Reading with the sqlite3 tool bypasses the daemon's own caches. It ends a row with a
    // newline, hence the "\n" in the expected texts, and prints nothing when the parameter has no
    // row.
    return testsupport::Capture("sqlite3 " + t("/home/zelmar/SQLITE/nginx.db") +
                                " \"SELECT zvalue FROM service_parameters WHERE serviceid=3 AND "
                                "zkey='JSBCWHite'\"");
  }
  std::vector<std::string> Items() {
    std::vector<std::string> out;
    for (const auto& e : json::parse(Stored(), nullptr, false)) out.push_back(e["item"]);
    return out;
  }
  std::string Log() {
    rplog::Flush();
    return testsupport::ReadFile(t("/var/log/reverse-proxy.log"));
  }
  // The value of $bd_exempt_ips in the live site file.
  std::string Exempt() {
    const std::string text = testsupport::ReadFile(t("/etc/nginx/reverse.d/0-3.conf"));
    const auto at = text.find("set $bd_exempt_ips");
    // A marker of its own, so a missing line can be told apart from an exempt list with no entries
    // in a failure message.
    if (at == std::string::npos) return "<none>";
    return text.substr(at, text.find('\n', at) - at);
  }

  nginxtest::NginxRoot t;
};

TEST_F(WhiteListTest, AddThenDeleteReachesTheParameterTheCacheAndNginx) {
  Reply r = Add(Entry("192.0.2.1", 1, "office"));
  EXPECT_EQ(r.Json()["Status"], true) << r.body;
  EXPECT_EQ(Stored(),
            "[{\"item\":\"192.0.2.1\",\"description\":\"office\",\"enabled\":1,\"service_id\":3}]"
            "\n");
  // The parameter is stored by the time the reply arrives, but the site file is built in the
  // background and can be read only after this wait.
  ASSERT_TRUE(WaitBackgroundIdle(std::chrono::seconds(120)));
  EXPECT_THAT(Exempt(), HasSubstr("\"127.0.0.1,192.0.2.1\""))
      << testsupport::ReadFile(t("/etc/nginx/reverse.d/0-3.conf")) << Log();
  EXPECT_GT(NginxService::GetPID(), 0) << "the build is followed by a reload";

  // The encoded spaces around the address must be decoded and trimmed, or the item would match
  // nothing and the entry would stay.
  r = Curl("/jsbc/white/del/3/%20192.0.2.1%20");
  EXPECT_EQ(r.Json()["Status"], true) << r.body;
  EXPECT_EQ(Stored(), "[]\n");
  // Read before the wait below, so the site's cache file is expected to be up to date once the
  // delete has answered.
  const auto cache = json::parse(testsupport::ReadFile(NginxLocalConf::ConfigPath(3)));
  EXPECT_EQ(cache["JSBCWhite"], json::array());
  ASSERT_TRUE(WaitBackgroundIdle(std::chrono::seconds(120)));
  EXPECT_THAT(Exempt(), HasSubstr("\"127.0.0.1\""));
  EXPECT_THAT(Exempt(), Not(HasSubstr("192.0.2.1")));
}

TEST_F(WhiteListTest, AddValidatesDecodesAndMovesARepeatedItemToTheEnd) {
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } refused[] = {
      {"not JSON", "x", "Bad Request: "},
      {"a list", "[]", "Bad Request: "},
      {"prefix past 32", Entry("10.0.0.0/33").dump(), "Bad Request: 10.0.0.0/33"},
      {"host name", Entry("www.example.test").dump(), "Bad Request: www.example.test"},
      {"enabled as a boolean", Entry("192.0.2.5", true).dump(), "Bad Request: "},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const Reply r = Curl("/jsbc/white/add", Post(c.body));
    // A refused entry is still answered with HTTP 200; clients have to look at "Status" and
    // "Error" in the body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Json()["Status"], false) << r.body;
    EXPECT_THAT(r.Json()["Error"].get<std::string>(), ::testing::StartsWith(c.error));
  }
  EXPECT_EQ(Stored(), "") << "nothing written";

  EXPECT_EQ(Add(Entry("192.0.2.5", "1", "front+door%21")).Json()["Status"], true);
  EXPECT_EQ(Add(Entry("198.51.100.0%2F24", 2)).Json()["Status"], true);
  EXPECT_EQ(Add(Entry("192.0.2.5", 0, "moved")).Json()["Status"], true);
  auto list = json::parse(Stored());
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["item"], "198.51.100.0/24");
  EXPECT_EQ(list[1], json::parse(R"({"item":"192.0.2.5","description":"moved","enabled":0,)"
                                 R"("service_id":3})"));

  // Switching: 2 becomes 0, then 1; an item not listed changes nothing.
  const std::string net = "/jsbc/white/switch/3/198.51.100.0%2F24";
  EXPECT_EQ(Curl(net).Json()["Status"], true);
  EXPECT_EQ(json::parse(Stored())[0]["enabled"], 0);
  EXPECT_EQ(Curl(net).Json()["Status"], true);
  EXPECT_EQ(json::parse(Stored())[0]["enabled"], 1);
  const std::string before = Stored();
  // Switching or deleting an item that is not listed counts as success, so repeating a request
  // does no harm.
  EXPECT_EQ(Curl("/jsbc/white/switch/3/203.0.113.1").Json()["Status"], true);
  EXPECT_EQ(Curl("/jsbc/white/del/3/203.0.113.1").Json()["Status"], true);
  EXPECT_EQ(Stored(), before);
}

// Edits of one site never lose one another.
TEST_F(WhiteListTest, ConcurrentAddsAllStay) {
  std::vector<std::thread> clients;
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) {
    want.push_back("192.0.2." + std::to_string(100 + i));
    // The item is copied into the thread. A reference to want.back() would go stale as the vector
    // grows.
    clients.emplace_back([item = want.back()] { (void)Add(Entry(item)); });
  }
  for (auto& c : clients) c.join();
  // The order in which the eight requests are served is not fixed, so only the set of items is
  // compared. An edit that read the list before another had saved would drop an address here.
  EXPECT_THAT(Items(), ::testing::UnorderedElementsAreArray(want));
  ASSERT_TRUE(WaitBackgroundIdle(std::chrono::seconds(120)));
  const auto cache = json::parse(testsupport::ReadFile(NginxLocalConf::ConfigPath(3)));
  // The cache file is compared by size after the background work ends, so an older list must not
  // have overwritten the last one.
  EXPECT_EQ(cache["JSBCWhite"].size(), want.size());
}

}  // namespace
}  // namespace HTTPServ
