/*
 * Checks CheckCertKeyAndChain against real certificates that the fixture makes with CertFactory.
 * Two tables cover accepted and refused combinations of certificate, key and chain, and a last
 * test moves the program's clock to see the chain expire. The clock is shared by the whole
 * process, so the fixture resets it after each test.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/futils/root.h"
#include "support/support.h"
#include "tls/classcerts/certfacts.h"
#include "tls/classcerts/fixtures_test.h"

namespace classcerts {
namespace {

using testing::CertFactory;

// One extension a line, as CertFactory writes them to its extension file. CA:TRUE and keyCertSign
// are what let the root and the intermediate act as issuers during verification.
constexpr const char* kCaExt =
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign";
constexpr const char* kServerExt =
    "basicConstraints=CA:FALSE\nsubjectAltName=DNS:www.test\nextendedKeyUsage=serverAuth";

// Root -> intermediate -> leaf, an unrelated root, and an EC pair.
class KeyCheckTest : public ::testing::Test {
 protected:
  // Order matters: a key must exist before its certificate is requested, and an issuer's
  // certificate and key before Issue signs with them. GoogleTest runs this before each test, so
  // each one gets fresh files.
  void SetUp() override {
    f_.RsaKey("root");
    f_.SelfSigned("root", "root", "/CN=Root", kCaExt);
    f_.RsaKey("inter");
    f_.Issue("inter", "inter", "/CN=Intermediate", "root", "root", kCaExt);
    f_.RsaKey("leaf");
    f_.Issue("leaf", "leaf", "/CN=www.test", "inter", "inter", kServerExt);
    f_.RsaKey("other");
    f_.SelfSigned("other", "other", "/CN=Other Root", kCaExt);
    f_.EcKey("ec");
    f_.SelfSigned("ec", "ec", "/CN=ec.test", kServerExt);
  }
  void TearDown() override { futils::ResetNowForTest(); }

  // Must stay above `f_`, whose initializer takes its directory from `root_`.
  testsupport::TempRoot root_;
  CertFactory f_{root_("/certs")};
};

TEST_F(KeyCheckTest, AcceptsPairsAndChainsNginxCanUse) {
  std::string leaf = f_.Read("leaf.crt");
  std::string bundle = leaf + f_.Read("inter.crt");
  // Each row is one accepted form. The last shows the length limit from below: 50 bytes that are
  // no certificate pass because the chain is not looked at.
  struct Case {
    const char* name;
    std::string cert, key, chain;
  } cases[] = {
      {"PKCS #8 key, no chain", leaf, f_.Read("leaf.key"), ""},
      {"PKCS #1 key, no chain", leaf, f_.Pkcs1Of("leaf"), ""},
      {"intermediate in the certificate text, root as chain", bundle, f_.Read("leaf.key"),
       f_.Read("root.crt")},
      {"intermediate as the chain", leaf, f_.Read("leaf.key"), f_.Read("inter.crt")},
      {"chain of 50 bytes is ignored", leaf, f_.Read("leaf.key"), std::string(50, 'x')},
  };
  for (const Case& c : cases) {
    auto ok = CheckCertKeyAndChain(c.cert, c.key, c.chain);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a success.
    EXPECT_TRUE(ok) << c.name << ": " << ok.error().text();
  }
}

TEST_F(KeyCheckTest, RefusesWhatNginxMustNotGet) {
  std::string leaf = f_.Read("leaf.crt");
  std::string key = f_.Read("leaf.key");
  struct Case {
    const char* name;
    std::string cert, key, chain;
    // Only a part of the message is compared, since some messages start with the caller name found
    // at run time. The parts are specific enough to show which check refused the input.
    std::string error_part;
  } cases[] = {
      {"key of another certificate", leaf, f_.Read("other.key"), "",
       "tls: private key does not match public key"},
      {"certificate text without certificate", key, key, "",
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [PRIVATE KEY]"},
      {"certificate as key", leaf, leaf, "",
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"EC certificate with its EC key", f_.Read("ec.crt"), f_.Read("ec.key"), "",
       "private key type is not RSA"},
      {"RSA certificate with an EC key", leaf, f_.Read("ec.key"), "",
       "tls: private key type does not match public key type"},
      {"unrelated authority as chain", leaf + f_.Read("inter.crt"), key, f_.Read("other.crt"),
       " failed to verify certificate chain: "},
      {"intermediate missing", leaf, key, f_.Read("root.crt"),
       " failed to verify certificate chain: unable to get local issuer certificate"},
      {"chain text without certificates", leaf, key, std::string(51, 'x'),
       " failed to parse root certificate"},
  };
  for (const Case& c : cases) {
    auto ok = CheckCertKeyAndChain(c.cert, c.key, c.chain);
    // Ends the test at an unexpected success, because the next line reads the error.
    ASSERT_FALSE(ok) << c.name;
    EXPECT_NE(ok.error().text().find(c.error_part), std::string::npos)
        << c.name << ": " << ok.error().text();
  }
}

// The chain is verified at the daemon's clock; without a chain the dates of
// the certificate are nginx's business.
TEST_F(KeyCheckTest, ChainIsVerifiedAtTheDaemonsClock) {
  std::string bundle = f_.Read("leaf.crt") + f_.Read("inter.crt");
  std::string key = f_.Read("leaf.key");
  // The same input has to pass first, so that the later failure can come only from the moved
  // clock.
  ASSERT_TRUE(CheckCertKeyAndChain(bundle, key, f_.Read("root.crt")));
  // 24 * 60 hours are 60 days, well past the 30 days for which the factory issues these
  // certificates.
  futils::AdvanceNowForTest(std::chrono::hours(24 * 60));
  auto late = CheckCertKeyAndChain(bundle, key, f_.Read("root.crt"));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text().find("certificate has expired"), std::string::npos)
      << late.error().text();
  // With an empty chain VerifyChain is not run, so the expired pair is still accepted.
  EXPECT_TRUE(CheckCertKeyAndChain(bundle, key, ""));
}

}  // namespace
}  // namespace classcerts
