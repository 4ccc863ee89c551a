#include "tls/nginxcert/nginxcert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "control/classcerts/certstore.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/base64.h"
#include "core/futils/text.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"
#include "tls/classcerts/fixtures_test.h"
#include "tls/csqlite/sslcertificates.h"

namespace nginxcert {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

TEST(CertificateDirectory, OneSafeNameOrNone) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"Wildcard", "*.example.org", "_ALL_.example.org"},
      {"Port", "host:8443", "host_8443"},
      {"Issued", "SUB:12", "SUB_12"},
      {"Kept", "a-b_c.d@e+f", "a-b_c.d@e+f"},
      {"QuoteAndSemicolon", "a\"b;c", "a_b_c"},
      {"Traversal", "../x", ".._x"},
      {"Slash", "/etc/passwd", "_etc_passwd"},
      {"LineBreak", "a\nb", "a_b"},
      {"Dot", ".", ""},
      {"DotDot", "..", ""},
      {"Empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CertificateDirectory(c.in), c.want);
  }
}

// A root with a certificate store, the parameter file seeded (nothing waits
// for it) and, unless a test removes them, the default certificate files.
class CertificateBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_("/home/zelmar/SQLITE"));
    certs_ = root_("/etc/nginx/certificates");
    fs::create_directories(certs_ + "/default");
    testsupport::WriteFile(certs_ + "/dhparam.pem", "seeded\n");
    auto db = SqliteConns::CertifcatesConnectRW();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    csqlite::PatchSSLTable(*db_);
    factory_.RsaKey("default");
    factory_.SelfSigned("default", "default", "/CN=default.test", "");
    fs::copy_file(factory_.Path("default.key"), certs_ + "/default/privkey.pem");
    fs::copy_file(factory_.Path("default.crt"), certs_ + "/default/cacert.pem");
  }
  void TearDown() override {
    classcerts::CreateSelfSignedCertificateHook.Reset();
    dbpool::CloseAll();
  }

  void Store(const std::string& name, const std::string& key, const std::string& cert,
             const std::string& chain = "", const std::string& ca = "",
             const std::string& bundle = "") {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->Exec("INSERT INTO sslcertificates (CommonName,UsePrivKeyCrt,privkey,crt,bundle,srca,"
                   "CABundleProvider) VALUES (?,1,?,?,?,?,?)",
                   name, key, cert, chain, ca, futils::Base64Encode(bundle)));
  }
  std::string DefaultLines(const std::string& reason) const {
    return "#\t" + reason + "\n\tssl_certificate \"" + certs_ + "/default/cacert.pem\";\n" +
           "\tssl_certificate_key \"" + certs_ + "/default/privkey.pem\";";
  }

  nginxtest::NginxRoot root_;
  std::string certs_;
  classcerts::testing::CertFactory factory_{root_("/fixtures")};
  dbpool::HandlePtr db_;
};

TEST_F(CertificateBuilderTest, StoredCertificateFiles) {
  factory_.RsaKey("site");
  const std::string cert = factory_.SelfSigned("site", "site", "/CN=host.test", "");
  const std::string pkcs1 = factory_.Pkcs1Of("site");
  ASSERT_NE(pkcs1.find("RSA PRIVATE KEY"), std::string::npos);
  const std::string bundle = "\n" + cert + "\n\n";
  Store("host:8443", "\n" + pkcs1 + "\n\n", cert + "\n\n  ", "", "", bundle);

  const CertificateFiles got = CertificateBuilder("host:8443");
  const std::string dir = certs_ + "/host_8443";
  EXPECT_EQ(got.CertificateFile, dir + "/certificate.csr");
  EXPECT_EQ(got.KeyFile, dir + "/CAkey.pem");
  EXPECT_EQ(got.TrustedFile, dir + "/trusted.pem");
  const std::string tag_free = got.Directives;
  EXPECT_EQ(tag_free.rfind("#\tcertificate = [host:8443]\n#\tPCKCS1 Key data\n#\t", 0), 0u)
      << tag_free;
  EXPECT_NE(tag_free.find(" bytes)\n\tssl_certificate \"" + dir +
                          "/certificate.csr\";\n\tssl_certificate_key \"" + dir +
                          "/CAkey.pem\";\n\tssl_trusted_certificate \"" + dir + "/trusted.pem\";"),
            std::string::npos)
      << tag_free;

  const std::string written = ReadFile(got.CertificateFile);
  EXPECT_EQ(written, std::string(futils::Trim(cert)) + "\n");
  const std::string key = ReadFile(got.KeyFile);
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << key;
  EXPECT_EQ(key.substr(key.size() - 2), "-\n");
  EXPECT_EQ(ReadFile(got.TrustedFile), written);
  struct stat st {};
  ASSERT_EQ(::stat(got.KeyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(got.CertificateFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // nginx takes the written pair.
  root_.WriteConf("/etc/nginx/nginx.conf",
                  "  server {\n    listen 127.0.0.1:8443 ssl;\n" + got.Directives + "\n  }\n");
  const std::string out =
      testsupport::Capture("nginx -c " + root_("/etc/nginx/nginx.conf") + " -g 'pid " +
                           root_("/run/nginx.pid") + ";' -t 2>&1");
  EXPECT_NE(out.find("test is successful"), std::string::npos)
      << out << ReadFile(root_("/var/log/nginx/error.log"));
}

TEST_F(CertificateBuilderTest, ChainAndAuthorityAboveFiftyBytes) {
  factory_.RsaKey("ca");
  const std::string ca =
      factory_.SelfSigned("ca", "ca", "/CN=ca.test", "basicConstraints=critical,CA:TRUE");
  factory_.RsaKey("leaf");
  const std::string leaf = factory_.Issue("leaf", "leaf", "/CN=leaf.test", "ca", "ca", "");
  const std::string key = factory_.Read("leaf.key");
  // A bundle of exactly 50 bytes writes nothing, yet the path is given.
  Store("wildcard", key, leaf, ca, ca, std::string(50, 'z'));
  const CertificateFiles got = CertificateBuilder("wildcard");
  EXPECT_NE(got.Directives.find("#\tAdded Certificate Chain\n#\tAdded Certificate Authority\n"),
            std::string::npos)
      << got.Directives;
  EXPECT_EQ(got.Directives.find("ssl_trusted_certificate"), std::string::npos);
  EXPECT_EQ(got.TrustedFile, certs_ + "/wildcard/trusted.pem");
  EXPECT_FALSE(fs::exists(got.TrustedFile));
  const std::string text = ReadFile(got.CertificateFile);
  EXPECT_EQ(text, std::string(futils::Trim(leaf + "\n" + ca + "\n" + "\n" + ca + "\n")) + "\n");
}

TEST_F(CertificateBuilderTest, UnusableCertificatesGetTheDefault) {
  factory_.EcKey("ec");
  const std::string ec = factory_.SelfSigned("ec", "ec", "/CN=ec.test", "");
  Store("ec-site", factory_.Read("ec.key"), ec);
  struct Case {
    const char* name;
    std::string asked, reason;
  };
  const Case cases[] = {
      {"Empty", "", "No CertificateName data"},
      {"Default", "__DEFAULT__", "__DEFAULT__ certificate set"},
      {"Unknown", "nobody", "Crt is Empty"},
      {"EcKey", "ec-site", "classcerts.CheckCertKeyAndChain return false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CertificateFiles got = CertificateBuilder(c.asked);
    EXPECT_EQ(got.Directives, DefaultLines(c.reason));
    EXPECT_EQ(got.CertificateFile, certs_ + "/default/cacert.pem");
    EXPECT_EQ(got.TrustedFile, "");
  }
  EXPECT_FALSE(fs::exists(certs_ + "/ec-site"));
}

TEST_F(CertificateBuilderTest, HostileNamesStayInsideTheDirectory) {
  factory_.RsaKey("h");
  const std::string cert = factory_.SelfSigned("h", "h", "/CN=h.test", "");
  const std::string key = factory_.Read("h.key");
  for (const std::string name : {"a\"b;c", "../x", "..", "x\n\tinclude /etc/passwd;"}) {
    Store(name, key, cert);
  }
  EXPECT_NE(CertificateBuilder("a\"b;c").Directives.find(certs_ + "/a_b_c/certificate.csr\";"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(certs_ + "/a_b_c/CAkey.pem"));
  CertificateBuilder("../x");
  EXPECT_TRUE(fs::exists(certs_ + "/.._x/CAkey.pem"));
  EXPECT_FALSE(fs::exists(root_("/etc/nginx/x")));
  // ".." cannot be a directory of its own: the default certificate stands in.
  const CertificateFiles dots = CertificateBuilder("..");
  EXPECT_EQ(dots.CertificateFile, certs_ + "/default/cacert.pem");
  EXPECT_FALSE(fs::exists(root_("/etc/nginx/CAkey.pem")));
  // A line break in the name stays inside its comment line.
  const std::string lines = CertificateBuilder("x\n\tinclude /etc/passwd;").Directives;
  EXPECT_EQ(lines.rfind("#\tcertificate = [xinclude /etc/passwd;]\n", 0), 0u) << lines;
  EXPECT_EQ(lines.find("\tinclude"), std::string::npos);
}

TEST_F(CertificateBuilderTest, DefaultCertificateMadeOnceUnderConcurrentBuilds) {
  fs::remove(certs_ + "/default/cacert.pem");
  std::atomic<int> made{0};
  const std::string key = factory_.Read("default.key");
  const std::string cert = factory_.Read("default.crt");
  classcerts::CreateSelfSignedCertificateHook.Set(
      [&](const classcerts::CertificateRecord& r) -> futils::Result<classcerts::CertificateRecord> {
        ++made;
        EXPECT_EQ(r.CountryName, "US");
        EXPECT_EQ(r.LocalityName, "Wilmington");
        EXPECT_EQ(r.OrganizationName, "Zelmar");
        EXPECT_EQ(r.OrganizationalUnit, "Zelmar Web Proxy Unit");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto out = r;
        out.PrivateKeyData = key;
        out.CertificateData = cert;
        return out;
      });
  std::vector<std::thread> builds;
  for (int i = 0; i < 4; ++i) builds.emplace_back([] { CertificateBuilder("__DEFAULT__"); });
  for (auto& b : builds) b.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(ReadFile(certs_ + "/default/cacert.pem"), cert);
  struct stat st {};
  ASSERT_EQ(::stat((certs_ + "/default/privkey.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Both present: nothing is made again.
  CertificateBuilder("");
  EXPECT_EQ(made.load(), 1);

  // A failed creation leaves the block without certificate lines.
  fs::remove(certs_ + "/default/privkey.pem");
  classcerts::CreateSelfSignedCertificateHook.Reset();
  EXPECT_EQ(CertificateBuilder("__DEFAULT__").Directives, "");
}

// openssl is a stub here: it writes its -out file after a moment, or fails.
TEST_F(CertificateBuilderTest, ParametersMadeInTheBackgroundAndRenamed) {
  fs::remove(certs_ + "/dhparam.pem");
  root_.Stub("openssl",
             "while [ \"$1\" != -out ]; do shift; done\nsleep 0.3\necho PARAMS > \"$2\"\n");
  CheckDHParams();
  CheckDHParams();  // a second call while the first runs starts nothing
  EXPECT_TRUE(testsupport::WaitUntil([] { return !DHParamsRunning(); }));
  EXPECT_EQ(ReadFile(DHParamsPath()), "PARAMS\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(certs_), fs::directory_iterator()), 2);

  fs::remove(DHParamsPath());
  root_.Stub("openssl", "echo broken; exit 3\n");
  CheckDHParams();
  EXPECT_TRUE(testsupport::WaitUntil([] { return !DHParamsRunning(); }));
  EXPECT_FALSE(fs::exists(DHParamsPath()));
  EXPECT_EQ(std::distance(fs::directory_iterator(certs_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace nginxcert
