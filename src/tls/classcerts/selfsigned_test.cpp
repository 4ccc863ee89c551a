#include "tls/classcerts/selfsigned.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "core/futils/base64.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/timeutil.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "support/support.h"
#include "tls/classcerts/fixtures_test.h"
#include "tls/classcerts/hooks.h"
#include "tls/classcerts/import.h"
#include "tls/classcerts/store.h"

namespace classcerts {
namespace {

class SelfSigned : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_("/home/zelmar/SQLITE")); }
  void TearDown() override { futils::ResetNowForTest(); }

  void Identity(const std::map<std::string, std::string>& values) {
    auto db = SqliteConns::connectRW("identity.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("CREATE TABLE IF NOT EXISTS sidentity (skey TEXT, svalue TEXT)"));
    ASSERT_TRUE((*db)->Exec("DELETE FROM sidentity"));
    for (const auto& [k, v] : values) {
      ASSERT_TRUE((*db)->Exec("INSERT INTO sidentity VALUES (?,?)", k, futils::Base64Encode(v)));
    }
  }

  // "openssl x509 -text" of a PEM text.
  std::string Text(const std::string& pem) {
    const std::string file = root_("/x.pem");
    testsupport::WriteFile(file, pem + "\n");
    return testsupport::Capture("openssl x509 -noout -text -nameopt RFC2253 -in " + file);
  }

  // The row of a store name: "column=value" pairs of the columns asked.
  std::string Row(const std::string& name, const std::string& columns) {
    auto db = SqliteConns::CertifcatesConnectRW();
    EXPECT_TRUE(db);
    auto st = (*db)->Prepare("SELECT " + columns + " FROM sslcertificates WHERE CommonName=?");
    if (!st) return "<none>";  // no table yet
    EXPECT_TRUE(st->Bind(1, name));
    if (!*st->Step()) return "<none>";
    std::string out;
    for (int i = 0; i < st->ColumnCount(); ++i) {
      out += (i ? "," : "") + st->ColumnName(i) + "=" + st->Text(i);
    }
    return out;
  }

  testsupport::TempRoot root_;
};

TEST_F(SelfSigned, DefaultsComeFromTheIdentityThenFixedValues) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> identity;
    std::string given_country;
    std::string country, organization, locality;
  } cases[] = {
      {"no identity", {}, "", "US", "", "New York"},
      {"identity France",
       {{"CountryName", "France"}, {"organization", "Org"}},
       "",
       "FR",
       "Org",
       "New York"},
      {"identity Germany",
       {{"CountryName", "Germany"}, {"Locality", "Berlin"}},
       "",
       "US",
       "",
       "Berlin"},
      {"identity de", {{"CountryName", "de"}}, "", "DE", "", "New York"},
      {"caller FRANCE", {{"CountryName", "de"}}, "FRANCE", "FR", "", "New York"},
      {"caller United States", {}, "United States", "US", "", "New York"},
  };
  for (const Case& c : cases) {
    Identity(c.identity);
    CertificateRecord r;
    r.CountryName = c.given_country;
    r = CheckAttributes(r);
    EXPECT_EQ(r.CountryName, c.country) << c.name;
    EXPECT_EQ(r.OrganizationName, c.organization) << c.name;
    EXPECT_EQ(r.LocalityName, c.locality) << c.name;
    EXPECT_EQ(r.Levelenc, 4096) << c.name;
    EXPECT_EQ(r.CertificateMaxDays, 3650) << c.name;
    EXPECT_FALSE(r.CommonName.empty()) << c.name;
  }
}

TEST_F(SelfSigned, IdentityValuesAreDecodedOrEmpty) {
  EXPECT_EQ(GetIdentity("organization"), "") << "no identity table";
  Identity({{"organization", "Org & Co"}});
  auto db = SqliteConns::connectRW("identity.db");
  ASSERT_TRUE((*db)->Exec("INSERT INTO sidentity VALUES ('Locality', '%%%')"));
  EXPECT_EQ(GetIdentity("organization"), "Org & Co");
  EXPECT_EQ(GetIdentity("Locality"), "") << "not base64";
  EXPECT_EQ(GetIdentity("missing"), "");
}

TEST_F(SelfSigned, CreatesAnAuthorityThatOpensslAccepts) {
  Identity({{"organization", "Acme"}});
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1893456000));
  futils::SetNowForTest(start);
  std::filesystem::create_directories(root_("/certs"));
  CertificateRecord r;
  r.CommonName = "site.test";
  r.StateOrProvinceName = "Ile";
  r.OrganizationalUnit = "Unit";
  r.EmailAddress = "admin@site.test";
  r.SubjectAltName = "192.0.2.7";
  r.SubjectAltName1 = "alt.test";
  r.SubjectAltName2 = "third.test";
  r.Levelenc = 2048;
  r.CertificateMaxDays = 10;
  r.PrivateKeyPath = root_("/certs/site.key");
  r.CertificatePath = root_("/certs/site.crt");
  auto made = CreateSelfSignedCertificate(r);
  ASSERT_TRUE(made) << made.error().text();

  EXPECT_EQ(made->Generated, 1);
  EXPECT_EQ(made->NotBefore, 1893456000);
  EXPECT_EQ(made->NotAfter, 1893456000 + 10 * 86400);
  EXPECT_TRUE(made->PrivateKeyData.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(made->PrivateKeyData.ends_with("-----END RSA PRIVATE KEY-----"));
  EXPECT_TRUE(made->CertificateData.ends_with("-----END CERTIFICATE-----"));
  EXPECT_EQ(testsupport::ReadFile(r.PrivateKeyPath), made->PrivateKeyData);
  EXPECT_EQ(testsupport::ReadFile(r.CertificatePath), made->CertificateData);
  struct stat st {};
  ASSERT_EQ(::stat(r.PrivateKeyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = Text(made->CertificateData);
  for (const char* part : {
           "Version: 3 (0x2)",
           "Signature Algorithm: sha256WithRSAEncryption",
           "Issuer: CN=site.test,OU=Unit,O=Acme,L=New York,ST=Ile,C=US",
           "Subject: CN=site.test,OU=Unit,O=Acme,L=New York,ST=Ile,C=US",
           "Public-Key: (2048 bit)",
           "Exponent: 65537",
           "X509v3 Basic Constraints: critical\n                CA:TRUE\n",
           "Digital Signature, Key Encipherment, Certificate Sign, CRL Sign",
           "Any Extended Key Usage, TLS Web Server Authentication, Code Signing, TLS Web Client "
           "Authentication, OCSP Signing, Time Stamping, E-mail Protection",
           "DNS:alt.test, IP Address:192.0.2.7\n",
           "Not After : Jan 11 00:00:00 2030 GMT",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_EQ(text.find("third.test"), std::string::npos);
  EXPECT_EQ(text.find("admin@site.test"), std::string::npos) << "no e-mail in the subject";

  const std::string c = futils::ShellQuote(r.CertificatePath);
  const std::string k = futils::ShellQuote(r.PrivateKeyPath);
  EXPECT_EQ(
      testsupport::Capture("openssl verify -attime 1893460000 -CAfile " + c + " " + c + " 2>&1"),
      r.CertificatePath + ": OK\n");
  EXPECT_EQ(testsupport::Capture("openssl x509 -noout -modulus -in " + c),
            testsupport::Capture("openssl rsa -noout -modulus -in " + k));
  const std::string serial = testsupport::Capture("openssl x509 -noout -serial -in " + c);
  EXPECT_NE(serial, "serial=00\n");

  EXPECT_EQ(Row("site.test",
                "UsePrivKeyCrt,Generated,AsRoot,ServerCert,DateFrom,emailAddress,"
                "OrganizationName,subjectAltName2"),
            "UsePrivKeyCrt=0,Generated=1,AsRoot=1,ServerCert=0,DateFrom=" +
                futils::TimeStampToDateStr(1893456000) +
                ",emailAddress=admin@site.test,OrganizationName=Acme,subjectAltName2=third.test");
  auto loaded = LoadCertificateFromDB("site.test", 0);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->PrivateKeyData, made->PrivateKeyData);
  EXPECT_EQ(loaded->CertificateData, made->CertificateData);
  EXPECT_TRUE(loaded->IsCA);
  EXPECT_TRUE(loaded->SelfSigned);
}

TEST_F(SelfSigned, ShortAlternativeNamesAndLoopbackStayOut) {
  CertificateRecord r;
  r.CommonName = "short.test";
  r.SubjectAltName = "ab";
  r.SubjectAltName1 = "10";
  r.Levelenc = 2048;
  auto made = CreateSelfSignedCertificate(r);
  ASSERT_TRUE(made) << made.error().text();
  const std::string text = Text(made->CertificateData);
  EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos) << text;
  EXPECT_EQ(text.find("127.0.0"), std::string::npos);
}

TEST_F(SelfSigned, KeyGenerationFailureStoresNothing) {
  CertificateRecord r;
  r.CommonName = "nokey.test";
  r.Levelenc = -1;
  auto made = CreateSelfSignedCertificate(r);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().text().find(": Failed to generate private key: "), std::string::npos);
  EXPECT_EQ(Row("nokey.test", "ID"), "<none>");
}

class Import : public SelfSigned {};

TEST_F(Import, ReplacesTheRowOfTheNameAndKeepsItWhenTheInsertFails) {
  CertificateRecord r;
  r.CertificateName = "same.test";
  r.CertificateData = "first";
  ASSERT_TRUE(OpenSSLCreateInDatabase(r));
  const std::string first = Row("same.test", "ID,crt");
  r.CertificateData = "second";
  ASSERT_TRUE(OpenSSLCreateInDatabase(r));
  const std::string second = Row("same.test", "ID,crt");
  EXPECT_NE(first.substr(0, first.find(',')), second.substr(0, second.find(',')));
  EXPECT_TRUE(second.ends_with(",crt=second")) << second;

  auto db = SqliteConns::CertifcatesConnectRW();
  ASSERT_TRUE(
      (*db)->Exec("CREATE TRIGGER refuse BEFORE INSERT ON sslcertificates "
                  "WHEN NEW.crt='refused' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  r.CertificateData = "refused";
  auto failed = OpenSSLCreateInDatabase(r);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("refused"), std::string::npos);
  EXPECT_EQ(Row("same.test", "ID,crt"), second) << "a failed insert loses nothing";
}

TEST_F(Import, ColumnsOfAnImportedCertificate) {
  testing::CertFactory certs(root_("/fixtures"));
  certs.RsaKey("ca");
  const std::string ca =
      certs.SelfSigned("ca", "ca", "/CN=Root", "basicConstraints=critical,CA:TRUE");
  certs.RsaKey("leaf");
  const std::string leaf = certs.Issue("leaf", "leaf", "/CN=leaf.test", "ca", "ca", "");
  struct Case {
    std::string name;
    CertificateRecord record;
    std::string row;
  } cases[] = {
      {"authority without key",
       [&] {
         CertificateRecord r;
         r.CertificateName = "root";
         r.CertificateData = ca;
         r.OrganizationalUnit = "Unit";
         return r;
       }(),
       "UsePrivKeyCrt=1,AsRoot=1,ServerCert=1,Generated=1,OrganizationName=Unit,"
       "OrganizationalUnit=Unit,DateFrom=,DateTo="},
      {"leaf without key",
       [&] {
         CertificateRecord r;
         r.CertificateName = "leaf";
         r.CertificateData = leaf;
         r.ServerCert = 7;
         r.EmailAddress = "a@b.c";
         r.OrganizationName = "Or";
         return r;
       }(),
       "UsePrivKeyCrt=1,AsRoot=0,ServerCert=7,Generated=1,OrganizationName=Or,"
       "OrganizationalUnit=a@b.c,DateFrom=,DateTo="},
      {"generated with key",
       [&] {
         CertificateRecord r;
         r.CertificateName = "gen";
         r.CertificateData = ca;
         r.PrivateKeyData = "key";
         r.Generated = 1;
         r.OrganizationName = "Org";
         return r;
       }(),
       "UsePrivKeyCrt=0,AsRoot=1,ServerCert=0,Generated=1,OrganizationName=Org,"
       "OrganizationalUnit=Org,DateFrom=,DateTo="},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(OpenSSLCreateInDatabase(c.record)) << c.name;
    EXPECT_EQ(Row(c.record.CertificateName,
                  "UsePrivKeyCrt,AsRoot,ServerCert,Generated,OrganizationName,"
                  "OrganizationalUnit,DateFrom,DateTo"),
              c.row)
        << c.name;
  }
}

TEST_F(Import, NamelessCertificateIsStoredUnderTheTime) {
  futils::SetNowForTest(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  CertificateRecord r;
  r.CommonName = "abc";
  r.SubjectAltName = "x.y";
  r.OrganizationName = "Org";
  r.EmailAddress = "a@b";
  EXPECT_EQ(FindCertificateName(r), "1700000000");
  ASSERT_TRUE(OpenSSLCreateInDatabase(r));
  EXPECT_EQ(Row("1700000000", "emailAddress"), "emailAddress=a@b");
  r.OrganizationName = "Orga";
  EXPECT_EQ(FindCertificateName(r), "Orga");
}

TEST_F(SelfSigned, DefaultCertificateIsCreatedOnceForTheHostName) {
  testsupport::WriteFile(root_("/etc/zelmar-core/settings/Daemons/myhostname"),
                         "host.example.test");
  const CertificateRecord first = GetDefaultCertificate();
  ASSERT_FALSE(first.Error) << first.Error->text();
  EXPECT_EQ(first.CertificateName, "host.example.test");
  EXPECT_GT(first.CertID, 0);
  const std::string text = Text(first.CertificateData);
  EXPECT_NE(text.find("Public-Key: (4096 bit)"), std::string::npos);
  EXPECT_NE(text.find("Subject: CN=host.example.test,L=New York,C=US"), std::string::npos) << text;
  EXPECT_EQ(first.ExpireDate - futils::TimeStamp() > 3649 * 86400, true);

  const CertificateRecord second = GetDefaultCertificate();
  EXPECT_EQ(second.CertID, first.CertID) << "the stored one, not a new one";
  EXPECT_EQ(second.CertificateData, first.CertificateData);
}

TEST_F(SelfSigned, WizardHookCreatesThroughTheStore) {
  RegisterHooks();
  CertificateRecord request;
  request.CommonName = "wizard.test";
  request.Levelenc = 2048;
  auto made = CreateSelfSignedCertificateHook(request);
  auto loaded = LoadCertificateFromDBHook("wizard.test", 0);
  CreateSelfSignedCertificateHook.Reset();
  LoadCertificateFromDBHook.Reset();
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->PrivateKeyData, made->PrivateKeyData);
}

}  // namespace
}  // namespace classcerts
