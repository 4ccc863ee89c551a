/*
 * Checks the certificate readers, the PEM splitter, the authority test and the key conversion
 * against keys and certificates made afresh for each test. The fixture owns a temporary root and a
 * factory that writes its files under it; most tests first build an authority and a leaf signed by
 * it, then feed the files or their texts to the functions. Failure cases compare the start of the
 * error message, since its tail may come from a parser.
 */
#include "tls/classcerts/certfacts.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/futils/root.h"
#include "support/support.h"
#include "tls/classcerts/fixtures_test.h"

namespace classcerts {
namespace {

using testing::CertFactory;

constexpr const char* kCaExt =
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign";
constexpr const char* kLeafExt =
    "subjectAltName=DNS:a.test,DNS:b.test,IP:10.0.0.1\n"
    "extendedKeyUsage=serverAuth,1.2.3.4,clientAuth\n"
    "authorityInfoAccess=OCSP;URI:http://ocsp.test/,caIssuers;URI:http://ca.test/ca.crt";

class CertFactsTest : public ::testing::Test {
 protected:
  // Must stay declared before f_, whose initializer uses it; members are built in declaration
  // order and destroyed in reverse.
  testsupport::TempRoot root_;
  CertFactory f_{root_("/certs")};

  // An authority and a server certificate it signed.
  void MakeCaAndLeaf() {
    f_.RsaKey("ca");
    f_.SelfSigned("ca", "ca", "/C=US/O=Test CA/CN=Test Root", kCaExt);
    f_.RsaKey("leaf");
    // Signing the leaf needs the authority's certificate and key, so both are made first.
    f_.Issue("leaf", "leaf", "/C=US/O=Org/CN=a.test", "ca", "ca", kLeafExt);
  }
};

TEST_F(CertFactsTest, TextReaderGivesNamesUsagesAndSubject) {
  MakeCaAndLeaf();
  auto before = std::chrono::system_clock::now();
  CertificateInfo info = ExtractInfosFromCertString(f_.Read("leaf.crt"));
  ASSERT_FALSE(info.Error) << info.Error->text();
  EXPECT_EQ(info.DNSNames,
            (std::vector<std::string>{"a.test", "b.test", "a.test", "a.test", "b.test"}));
  EXPECT_EQ(info.ExtendedUsages, (std::vector<std::string>{"ServerAuth", "ClientAuth"}));
  // The subject text runs in the reverse of the order given to the factory:
  // "/C=US/O=Org/CN=a.test" becomes "CN=a.test,O=Org,C=US".
  EXPECT_EQ(info.Subject, "CN=a.test,O=Org,C=US");
  EXPECT_EQ(info.CommonName, "a.test");
  EXPECT_FALSE(info.IsCA);
  EXPECT_FALSE(info.SelfSigned);
  // The leaf does carry an issuer URL; the list is empty because the text reader does not look for
  // it.
  EXPECT_TRUE(info.AIAURLs.empty());
  // The expected expiry is 30 days from now, with 120 seconds of slack for the time between
  // issuing the certificate and taking the clock.
  auto expiry = std::chrono::system_clock::to_time_t(before + std::chrono::hours(24 * 30));
  EXPECT_NEAR(static_cast<double>(info.ExpireDate), static_cast<double>(expiry), 120.0);
}

TEST_F(CertFactsTest, FileReaderGivesIssuerUrlsButNoSubject) {
  MakeCaAndLeaf();
  CertificateInfo info = ExtractInfosFromCert(f_.Path("leaf.crt"));
  ASSERT_FALSE(info.Error) << info.Error->text();
  EXPECT_EQ(info.AIAURLs, std::vector<std::string>{"http://ca.test/ca.crt"});
  EXPECT_EQ(info.Subject, "");
  EXPECT_EQ(info.CommonName, "");
  EXPECT_EQ(info.DNSNames.size(), 5u);

  CertificateInfo ca = ExtractInfosFromCert(f_.Path("ca.crt"));
  ASSERT_FALSE(ca.Error);
  EXPECT_TRUE(ca.IsCA);
  EXPECT_TRUE(ca.SelfSigned);
  EXPECT_TRUE(ca.AIAURLs.empty());
  // Without alternative names the common name is the single entry.
  EXPECT_EQ(ca.DNSNames, std::vector<std::string>{"Test Root"});
}

TEST_F(CertFactsTest, HookReadsFilesOnceRegistered) {
  MakeCaAndLeaf();
  RegisterFactsHooks();
  CertificateInfo info = ExtractInfosFromCertHook(f_.Path("leaf.crt"));
  // Reset comes before the assertions because a failing ASSERT leaves the test at once, and the
  // hook would then stay set for later tests.
  ExtractInfosFromCertHook.Reset();
  ASSERT_FALSE(info.Error) << info.Error->text();
  EXPECT_EQ(info.AIAURLs, std::vector<std::string>{"http://ca.test/ca.crt"});
}

// Self-signed means the same name and a signature its own key verifies;
// MD5 signatures never count.
TEST_F(CertFactsTest, SelfSignedNeedsOwnVerifiableSignature) {
  f_.RsaKey("k");
  f_.SelfSigned("sha256", "k", "/CN=Same", kCaExt);
  f_.SelfSigned("sha1", "k", "/CN=Same", kCaExt, "sha1");
  f_.SelfSigned("md5", "k", "/CN=Same", kCaExt, "md5");
  // Signed by "Same" (key k) with its own, different key and the same name.
  f_.RsaKey("other");
  // Subject and issuer are both "/CN=Same", so the name comparison passes and only the signature
  // check with key "other" can tell this one apart.
  f_.Issue("namesake", "other", "/CN=Same", "sha256", "k", "basicConstraints=CA:FALSE");

  struct Case {
    const char* file;
    bool self_signed;
  } cases[] = {
      {"sha256.crt", true}, {"sha1.crt", true}, {"md5.crt", false}, {"namesake.crt", false}};
  for (const Case& c : cases) {
    CertificateInfo info = ExtractInfosFromCertString(f_.Read(c.file));
    ASSERT_FALSE(info.Error) << c.file << ": " << info.Error->text();
    EXPECT_EQ(info.SelfSigned, c.self_signed) << c.file;
  }
}

TEST_F(CertFactsTest, ReadersPutFailuresIntoError) {
  MakeCaAndLeaf();
  testsupport::WriteFile(f_.Path("keyfirst.pem"), f_.Read("leaf.key") + f_.Read("leaf.crt"));
  // The block is well formed but its content is no certificate, so it passes the PEM step and
  // fails in the parse.
  testsupport::WriteFile(f_.Path("broken.pem"),
                         "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");
  // The same four bytes give different errors: the text reader stops at its minimum of five bytes,
  // while the file reader has no such check and fails on the missing PEM block.
  testsupport::WriteFile(f_.Path("tiny.pem"), "abcd");

  struct Case {
    const char* name;
    CertificateInfo info;
    std::string error_prefix;
  } cases[] = {
      {"four bytes of text", ExtractInfosFromCertString("abcd"), "CertData [abcd] as no data"},
      {"key before certificate", ExtractInfosFromCert(f_.Path("keyfirst.pem")),
       "failed to decode PEM block containing certificate"},
      {"no certificate in block", ExtractInfosFromCertString(f_.Read("broken.pem")),
       "failed to parse certificate: "},
      {"four bytes of file", ExtractInfosFromCert(f_.Path("tiny.pem")),
       "failed to decode PEM block containing certificate"},
      {"missing file", ExtractInfosFromCert(f_.Path("none.pem")),
       "failed to read certificate file: open " + f_.Path("none.pem") +
           ": no such file or directory"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.info.Error) << c.name;
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with the prefix.
    EXPECT_EQ(c.info.Error->text().rfind(c.error_prefix, 0), 0u)
        << c.name << ": " << c.info.Error->text();
    // Error records must carry no facts, even when a failure came after reading some input.
    EXPECT_TRUE(c.info.DNSNames.empty()) << c.name;
    EXPECT_EQ(c.info.ExpireDate, 0) << c.name;
  }
}

TEST_F(CertFactsTest, ClassifiesCertificatesOfAPemText) {
  MakeCaAndLeaf();
  // The key in front shows that other block types are skipped and do not use up an index.
  std::string text = f_.Read("leaf.key") + f_.Read("leaf.crt") + f_.Read("ca.crt");
  auto certs = ExtractCertsAndClassify(text);
  ASSERT_TRUE(certs) << certs.error().text();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].Index, 0);
  EXPECT_EQ((*certs)[0].Type, "certificate");
  EXPECT_EQ((*certs)[0].Subject, "a.test");
  EXPECT_EQ((*certs)[0].Issuer, "Test Root");
  // Encoding the block again must reproduce the factory's file byte for byte.
  EXPECT_EQ((*certs)[0].CertPEM, f_.Read("leaf.crt"));
  EXPECT_EQ((*certs)[1].Index, 1);
  EXPECT_EQ((*certs)[1].Type, "chain");
  EXPECT_TRUE((*certs)[1].IsCA);

  // A text without certificates is a success with an empty list, not an error.
  auto none = ExtractCertsAndClassify("no pem here");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto broken = ExtractCertsAndClassify(
      f_.Read("leaf.crt") + "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");
  // The leaf was read as index 0, so the error names index 1, and the leaf is not returned.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text().rfind("failed to parse cert at index 1: ", 0), 0u)
      << broken.error().text();
}

TEST_F(CertFactsTest, AuthorityNeedsBasicConstraints) {
  MakeCaAndLeaf();
  f_.RsaKey("plain");
  f_.Issue("plain", "plain", "/CN=plain.test", "ca", "ca", "");
  // This file does not exist, so a true answer can only have come from the text passed in.
  std::string missing = f_.Path("missing.crt");
  EXPECT_TRUE(IsCertificateAuthority(missing, f_.Read("ca.crt")));      // text, file not read
  EXPECT_FALSE(IsCertificateAuthority(missing, f_.Read("plain.crt")));  // no constraints
  EXPECT_FALSE(IsCertificateAuthority(missing, f_.Read("leaf.crt")));
  EXPECT_TRUE(IsCertificateAuthority(f_.Path("ca.crt"), ""));  // short text: the file
  EXPECT_FALSE(IsCertificateAuthority(missing, ""));
  EXPECT_FALSE(IsCertificateAuthority(missing, f_.Read("ca.key")));
}

TEST_F(CertFactsTest, Pkcs1KeysAreRecognisedAndConverted) {
  f_.RsaKey("rsa");
  std::string pkcs1 = f_.Pkcs1Of("rsa");
  std::string ec = f_.EcKey("ec");
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);

  EXPECT_TRUE(IsPKCS1PrivateKey(pkcs1));
  EXPECT_FALSE(IsPKCS1PrivateKey(f_.Read("rsa.key")));  // PKCS #8
  EXPECT_FALSE(IsPKCS1PrivateKey(ec));
  EXPECT_FALSE(IsPKCS1PrivateKey("no block"));

  auto pkcs8 = ConvertPKCS1ToPKCS8(pkcs1);
  ASSERT_TRUE(pkcs8) << pkcs8.error().text();
  EXPECT_EQ(*pkcs8, f_.Read("rsa.key"));  // openssl's own PKCS #8 form of the key

  auto none = ConvertPKCS1ToPKCS8("no block");
  ASSERT_FALSE(none);
  // The message begins with a caller name taken at run time, so the test searches for the fixed
  // part instead of comparing the start.
  EXPECT_NE(none.error().text().find(" failed to decode PEM block"), std::string::npos);
  EXPECT_FALSE(ConvertPKCS1ToPKCS8(ec));
}

}  // namespace
}  // namespace classcerts
