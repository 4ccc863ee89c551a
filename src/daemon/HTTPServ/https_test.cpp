// The HTTPS listener on its default port 9507 with a certificate from the
// store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/sockets/settings.h"
#include "daemon/HTTPServ/routes.h"
#include "daemon/HTTPServ/server.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "support/support.h"
#include "tls/classcerts/fixtures_test.h"
#include "tls/csqlite/sslcertificates.h"

namespace HTTPServ {
namespace {

TEST(RestHttpsSerial, ServesStatusWithStoredCertificate) {
  testsupport::TempRoot root;
  // The unix socket queried further down lies in this run directory.
  std::filesystem::create_directories(root("/run"));
  std::filesystem::create_directories(root("/home/zelmar/SQLITE"));
  classcerts::testing::CertFactory certs(root("/fixtures"));
  const std::string key = certs.RsaKey("rest");
  const std::string cert = certs.SelfSigned("rest", "rest", "/CN=rest.test", "");
  {
    // The connection and the statement live in this block alone, so they are destroyed before the
    // server starts and reads the store.
    auto db = SqliteConns::CertifcatesConnectRW();
    ASSERT_TRUE(db) << db.error().text();
    csqlite::PatchSSLTable(**db);
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(conn);
    // UsePrivKeyCrt is the literal 1, so the placeholders 1, 2 and 3 are CommonName, privkey and
    // crt.
    auto st = conn->Prepare(
        "INSERT INTO sslcertificates (CommonName,UsePrivKeyCrt,privkey,crt) VALUES (?,1,?,?)");
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(st->Bind(1, std::string("rest.test")));
    ASSERT_TRUE(st->Bind(2, key));
    ASSERT_TRUE(st->Bind(3, cert));
    ASSERT_TRUE(st->Run());
  }
  (void)sockets::SET_INFO_INT("ReverseProxyAPI", 1);
  // Two characters: all addresses; no port: 9507.
  (void)sockets::SET_INFO_STR("ReverseProxyListen", "lo");
  (void)sockets::SET_INFO_STR("ReverseProxyListenCertificate", "rest.test");

  // The certificate row and the three settings are in place before this call, because the listener
  // is built from them.
  std::unique_ptr<RestServer> server = InitHTTPRouter();
  std::string code;
  // The code is kept outside the lambda, so if the wait runs out the check below shows the last
  // answer seen. curl needs -k because the certificate is self-signed.
  testsupport::WaitUntil([&] {
    code = testsupport::Capture(
        "curl -k -s -o /dev/null -w '%{http_code}' --max-time 60 https://127.0.0.1:9507/status");
    return code == "200";
  });
  EXPECT_EQ(code, "200");
  // The whole body is compared, so the key order and the two-space indent count as well as the
  // values.
  EXPECT_EQ(testsupport::Capture("curl -k -s --max-time 60 https://127.0.0.1:9507/status"),
            "{\n  \"Status\": true,\n  \"Version\": \"\",\n  \"Packets\": 0,\n  \"Size\": 0,\n  "
            "\"StartTime\": 0,\n  \"MainStorage\": 0,\n  \"MainStorageBytes\": 0\n}");
  EXPECT_EQ(testsupport::Capture("curl -k -s -o /dev/null -w '%{http_code}' --max-time 60 "
                                 "https://127.0.0.1:9507/nothing"),
            "404");

  const std::string dir = root("/etc/zelmar-core/reverse-proxy");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/key.pem").c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so an
  // extra special bit would fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  ASSERT_EQ(::stat((dir + "/certificate.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644);
  EXPECT_EQ(testsupport::ReadFile(dir + "/key.pem"), key);
  EXPECT_EQ(testsupport::ReadFile(dir + "/certificate.pem"), cert);
  // The unix socket serves too.
  EXPECT_EQ(testsupport::Capture("curl -s -o /dev/null -w '%{http_code}' --unix-socket " +
                                 root("/run/reverse-proxy.sock") + " http://localhost/status"),
            "200");

  // A caller outside the allowed list (127.0.0.2 is no address of the
  // host's own) is refused from its head: it announces a body it never
  // sends and still gets its answer.
  (void)sockets::SET_INFO_STR("ActiveDirectoryRestRestrict", "192.0.2.0/24");
  // One byte is sent against an announced 400000000. A server that waited for the rest would hold
  // curl until its 30 seconds ran out, and the code would not be 403.
  EXPECT_EQ(testsupport::Capture("curl -k -s -o /dev/null -w '%{http_code}' --max-time 30 "
                                 "--interface 127.0.0.2 -H 'Content-Length: 400000000' "
                                 "--data-binary x https://127.0.0.1:9507/botnet-checks"),
            "403");
  server.reset();
}

}  // namespace
}  // namespace HTTPServ
