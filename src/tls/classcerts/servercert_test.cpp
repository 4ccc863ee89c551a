#include "tls/classcerts/servercert.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "support/support.h"
#include "tls/classcerts/certfacts.h"
#include "tls/classcerts/fixtures_test.h"
#include "tls/classcerts/links.h"
#include "tls/classcerts/pemblocks.h"
#include "tls/classcerts/store.h"
#include "tls/csqlite/sslcertificates.h"

namespace classcerts {
namespace {

constexpr const char* kAuthority =
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier=hash";

struct AltNames {
  std::vector<std::string> dns, ips;
};

AltNames AltNamesOf(const std::string& pem) {
  AltNames out;
  auto cert = parseCertificate(pem);
  EXPECT_TRUE(cert);
  if (!cert) return out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert->get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)));
    } else if (gn->type == GEN_IPADD) {
      const unsigned char* b = ASN1_STRING_get0_data(gn->d.iPAddress);
      if (ASN1_STRING_length(gn->d.iPAddress) == 4) {
        out.ips.push_back(fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]));
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

class ServerCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    auto db = SqliteConns::CertifcatesConnectRW();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    csqlite::PatchSSLTable(*db_);
    certs_.RsaKey("ca");
    certs_.SelfSigned("ca", "ca", "/C=FR/O=Zelmar/CN=Zelmar Root", kAuthority);
    ca_id_ = InsertAuthority("Zelmar Root", "ca");
  }
  void TearDown() override { futils::ResetNowForTest(); }

  std::int64_t InsertAuthority(const std::string& name, const std::string& file) {
    auto r = db_->Exec(
        "INSERT INTO sslcertificates (CommonName,UsePrivKeyCrt,privkey,crt) VALUES "
        "(?,1,?,?)",
        name, certs_.Read(file + ".key"), certs_.Read(file + ".crt"));
    EXPECT_TRUE(r) << r.error().text();
    return LastId("sslcertificates");
  }
  std::int64_t LastId(const std::string& table) {
    auto st = db_->Prepare("SELECT MAX(ID) FROM " + table);
    EXPECT_TRUE(st && *st->Step());
    return st->Int64(0);
  }
  SubCertificateServer Request(const std::string& cn) {
    SubCertificateServer r;
    r.CommonName = cn;
    r.CertID = ca_id_;
    r.CertificateMaxDays = 3650;
    r.CountryName = "FR";
    r.OrganizationName = "Zelmar";
    return r;
  }
  // The crt column of the newest issued row, decoded.
  std::string NewestCertificate() {
    auto st = db_->Prepare("SELECT crt FROM subcertificates ORDER BY ID DESC LIMIT 1");
    EXPECT_TRUE(st && *st->Step());
    return futils::Base64Decode(st->Text(0)).value_or("");
  }

  testsupport::TempRoot root_;
  testing::CertFactory certs_{root_("/fixtures")};
  dbpool::HandlePtr db_;
  std::int64_t ca_id_ = 0;
};

// What the wizard does: issue, find the row, bind "SUB:<id>"; the console
// reads the stored PKCS #12 bundle with the empty password.
TEST_F(ServerCertTest, IssuedCertificateIsStoredWithABundleOpensslOpens) {
  RegisterIssueHooks();
  SubCertificateServer r = Request("www.test");
  r.SubjectAltName = "api.test";
  r.SubjectAltName1 = "10.1.2.3";
  r.EmailAddress = "admin@www.test";
  auto issued = CreateServerCertificateHook(r);
  ASSERT_TRUE(issued) << issued.error().text();
  auto id = ClientCertificateIDHook("www.test", "Zelmar Root");
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_GT(*id, 0);

  auto st = db_->Prepare(
      "SELECT certid,UsePrivKeyCrt,Certype,levelenc,commonName,emailAddress,pks12,csr,srca,crt,"
      "subjectAltName,subjectAltName1,subjectAltName2,CertificateCenterCSR,DateTo,countryName "
      "FROM subcertificates WHERE ID=?");
  ASSERT_TRUE(st && st->Bind(1, *id) && *st->Step());
  EXPECT_EQ(st->Int64(0), ca_id_);
  EXPECT_EQ(st->Int64(1), 1);  // copied from the authority
  EXPECT_EQ(st->Int64(2), 1);
  EXPECT_EQ(st->Int64(3), 4096);
  EXPECT_EQ(st->Text(4), "www.test");
  EXPECT_EQ(st->Text(5), "admin@www.test");
  EXPECT_EQ(st->Text(7), "");
  EXPECT_EQ(st->Text(10), "api.test");
  EXPECT_EQ(st->Text(11), "10.1.2.3");
  EXPECT_EQ(st->Text(12), "");
  EXPECT_EQ(st->Text(15), "FR");
  const std::string key = futils::Base64Decode(st->Text(8)).value_or("");
  const std::string cert = futils::Base64Decode(st->Text(9)).value_or("");
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(cert.back(), '-') << "stored without surrounding white space";
  EXPECT_EQ(st->Text(13), futils::Md5String(key + cert));
  const std::int64_t date_to = st->Int64(14);
  const std::string pfx = futils::Base64Decode(st->Text(6)).value_or("");
  st = futils::Fail("done");

  // The certificate: signed by the authority, 2048-bit key, server profile.
  testsupport::WriteFile(certs_.Path("issued.crt"), cert + "\n");
  testing::CertFactory::Run("openssl verify -purpose sslserver -CAfile " + certs_.Path("ca.crt") +
                            " " + certs_.Path("issued.crt"));
  std::string text =
      testsupport::Capture("openssl x509 -noout -text -in " + certs_.Path("issued.crt"));
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: C = FR, ST = , L = , O = Zelmar, OU = , CN = www.test"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Issuer: C = FR, O = Zelmar, CN = Zelmar Root"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos);
  EXPECT_EQ(text.find("admin@www.test"), std::string::npos) << "no e-mail in the certificate";
  CertificateInfo info = ExtractInfosFromCertString(cert);
  EXPECT_EQ(info.ExpireDate, date_to);
  EXPECT_TRUE(validatePrivateKeyAndCertificate(key, cert));

  // The bundle: empty password, one certificate, one key, the legacy form.
  testsupport::WriteFile(certs_.Path("issued.p12"), pfx);
  std::string out = testsupport::Capture("openssl pkcs12 -legacy -passin pass: -info -nodes -in " +
                                         certs_.Path("issued.p12") + " 2>&1");
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t p = out.find(what); p != std::string::npos; p = out.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("-----BEGIN CERTIFICATE-----"), 1u) << out;
  EXPECT_EQ(count("-----BEGIN PRIVATE KEY-----"), 1u) << out;
  EXPECT_NE(out.find("MAC: sha1, Iteration 1"), std::string::npos) << out;
  EXPECT_NE(out.find("pbeWithSHA1And40BitRC2-CBC, Iteration 2048"), std::string::npos) << out;
  EXPECT_NE(out.find("pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos) << out;

  // The store's loader reads it back by "SUB:<id>".
  auto loaded = LoadCertificateFromDB("SUB:" + std::to_string(*id), 0);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->CertificateData, cert);
  EXPECT_EQ(loaded->PrivateKeyData, key);
  EXPECT_EQ(loaded->DNSNames, (std::vector<std::string>{"api.test", "www.test", "api.test"}));
  CreateServerCertificateHook.Reset();
  ClientCertificateIDHook.Reset();
  LoadSubServerCertificateHook.Reset();
}

TEST_F(ServerCertTest, AlternativeNamesFromCommonNameAndThreeFields) {
  struct Case {
    const char* name;
    std::string cn, alt, alt1, alt2;
    std::vector<std::string> dns, ips;
  } cases[] = {
      {"address common name repeated", "10.1.2.3", "10.1.2.3", "", "", {}, {"10.1.2.3"}},
      {"host common name alone", "www.test", "", "", "", {}, {}},
      {"short and repeated names", "www.test", "ab", "x.test", "x.test", {"x.test"}, {}},
      {"host then address", "www.test", "", "a.test", "10.9.8.7", {"a.test"}, {"10.9.8.7"}},
      {"network stands for its address", "www.test", "10.0.0.0/8", "", "", {}, {"10.0.0.0"}},
  };
  for (const Case& c : cases) {
    SubCertificateServer r = Request(c.cn);
    r.SubjectAltName = c.alt;
    r.SubjectAltName1 = c.alt1;
    r.SubjectAltName2 = c.alt2;
    auto issued = CreateServerCertificate(r);
    ASSERT_TRUE(issued) << c.name << ": " << issued.error().text();
    AltNames names = AltNamesOf(NewestCertificate());
    EXPECT_EQ(names.dns, c.dns) << c.name;
    EXPECT_EQ(names.ips, c.ips) << c.name;
  }
}

TEST_F(ServerCertTest, ZeroDaysEndsValidityAtIssue) {
  const auto now = std::chrono::system_clock::from_time_t(1900000000);
  futils::SetNowForTest(now);
  SubCertificateServer r = Request("zero.test");
  r.CertificateMaxDays = 0;
  ASSERT_TRUE(CreateServerCertificate(r));
  auto cert = parseCertificate(NewestCertificate());
  ASSERT_TRUE(cert);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert->get()), 1900000000), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert->get()), 1900000000), 0);
  auto st = db_->Prepare("SELECT DateTo FROM subcertificates ORDER BY ID DESC LIMIT 1");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Int64(0), 1900000000);
}

TEST_F(ServerCertTest, IssueFailuresLeaveTheStoreUnchanged) {
  certs_.EcKey("ec");
  certs_.SelfSigned("ec", "ec", "/CN=EC Root", kAuthority);
  const std::int64_t ec_id = InsertAuthority("EC Root", "ec");
  const std::int64_t rows_before = LastId("subcertificates");

  SubCertificateServer zero = Request("a.test");
  zero.CertID = 0;
  SubCertificateServer ec = Request("a.test");
  ec.CertID = ec_id;
  SubCertificateServer missing = Request("a.test");
  missing.CertID = 999;
  struct Case {
    const char* name;
    SubCertificateServer request;
    std::string error_part;
  } cases[] = {
      {"no authority id", zero, "CertID is zero"},
      {"EC authority", ec,
       "CreateServerCertificate() Unable to load main Private Key data using ID " +
           std::to_string(ec_id) + " "},
      {"unknown authority", missing,
       " Unable to load main certificate configuration using ID 999 "},
  };
  for (const Case& c : cases) {
    auto r = CreateServerCertificate(c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos)
        << c.name << ": " << r.error().text();
  }
  EXPECT_EQ(LastId("subcertificates"), rows_before);
}

// Each authority finds its own certificate for a common name, the newest.
TEST_F(ServerCertTest, LookupIsRestrictedToTheAuthority) {
  certs_.RsaKey("ca2");
  certs_.SelfSigned("ca2", "ca2", "/CN=Second Root", kAuthority);
  SubCertificateServer second = Request("shared.test");
  second.CertID = InsertAuthority("Second Root", "ca2");

  ASSERT_TRUE(CreateServerCertificate(Request("shared.test")));
  const std::int64_t first_old = LastId("subcertificates");
  ASSERT_TRUE(CreateServerCertificate(second));
  const std::int64_t second_id = LastId("subcertificates");
  ASSERT_TRUE(CreateServerCertificate(Request("shared.test")));
  const std::int64_t first_new = LastId("subcertificates");
  ASSERT_NE(first_old, first_new);

  EXPECT_EQ(ClientCertificateID("shared.test", "Zelmar Root").value(), first_new);
  EXPECT_EQ(ClientCertificateID("shared.test", "Second Root").value(), second_id);
  EXPECT_EQ(ClientCertificateID("other.test", "Zelmar Root").value(), 0);
  auto unknown = ClientCertificateID("shared.test", "No Such Root");
  ASSERT_FALSE(unknown);
  EXPECT_NE(
      unknown.error().text().find("Could not find configuration for CommonName [No Such Root]"),
      std::string::npos)
      << unknown.error().text();
}

TEST_F(ServerCertTest, LoadTellsFailuresInStatusAndError) {
  ASSERT_TRUE(CreateServerCertificate(Request("good.test")));
  const std::int64_t good = LastId("subcertificates");
  certs_.RsaKey("stranger");
  ASSERT_TRUE(db_->Exec("INSERT INTO subcertificates (commonName,srca,crt) VALUES (?,?,?)",
                        "bad.test", futils::Base64Encode(certs_.Read("stranger.key")),
                        futils::Base64Encode(NewestCertificate())));
  const std::int64_t bad = LastId("subcertificates");

  SubCertificateServer ok = LoadSubServerCertificate(good, 0);
  EXPECT_TRUE(ok.Status) << ok.Error;
  EXPECT_EQ(ok.Error, "");
  EXPECT_EQ(ok.CommonName, "good.test");
  EXPECT_EQ(ok.Certype, 1);
  EXPECT_EQ(ok.Levelenc, 4096);
  EXPECT_EQ(ok.DNSNames, std::vector<std::string>{"good.test"});
  EXPECT_GT(ok.ExpireDate, 0);
  EXPECT_EQ(ok.ExpireDate, ok.NotAfter);
  EXPECT_FALSE(ok.PfxData.empty());
  EXPECT_TRUE(futils::Base64Decode(ok.CertificateData)) << "stays base64";

  struct Case {
    const char* name;
    std::int64_t id;
    std::string error_part;
  } cases[] = {
      {"no such row", 999, "(999): Connect to Database failed no rows in result set"},
      {"key of another certificate", bad,
       "(" + std::to_string(bad) +
           "): Certificate failed the private key does not match the certificate"},
  };
  for (const Case& c : cases) {
    SubCertificateServer r = LoadSubServerCertificate(c.id, 0);
    EXPECT_FALSE(r.Status) << c.name;
    EXPECT_NE(r.Error.find(c.error_part), std::string::npos) << c.name << ": " << r.Error;
    EXPECT_EQ(r.Error.rfind("clientcerts.cpp[classcerts.LoadSubServerCertificate:", 0), 0u)
        << "begins with the caller tag: " << r.Error;
  }
}

TEST_F(ServerCertTest, BundleRefusesWhatItCannotEncode) {
  certs_.EcKey("ec");
  certs_.SelfSigned("ec", "ec", "/CN=ec.test", "");
  struct Case {
    const char* name;
    std::string cert, key, error_part;
  } cases[] = {
      {"no certificate block", certs_.Read("ca.key"), certs_.Read("ca.key"),
       "Pkcs12: Failed to decode PEM block"},
      {"no key block", certs_.Read("ca.crt"), "none", "Pkcs12: failed to decode private key"},
      {"broken certificate", "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n",
       certs_.Read("ca.key"), "Failed to parse certificate: "},
      {"EC key", certs_.Read("ec.crt"), certs_.Read("ec.key"), " Private key Error "},
  };
  for (const Case& c : cases) {
    SubCertificateServer r;
    r.CertificateData = c.cert;
    r.PrivateKeyData = c.key;
    SubCertificateServer out = Pkcs12(r);
    EXPECT_TRUE(out.PfxData.empty()) << c.name;
    EXPECT_NE(out.PfxError.find(c.error_part), std::string::npos) << c.name << ": " << out.PfxError;
  }
  // A PKCS #8 EC key parses, but only RSA keys are bundled.
  SubCertificateServer ec;
  ec.CertificateData = certs_.Read("ec.crt");
  testing::CertFactory::Run("openssl pkcs8 -topk8 -nocrypt -in " + certs_.Path("ec.key") +
                            " -out " + certs_.Path("ec.p8.key"));
  ec.PrivateKeyData = certs_.Read("ec.p8.key");
  EXPECT_NE(Pkcs12(ec).PfxError.find(": failed to parse private key"), std::string::npos);
}

TEST_F(ServerCertTest, KeyAndCertificateHelpers) {
  certs_.EcKey("ec");
  const std::string pkcs1 = certs_.Pkcs1Of("ca");
  struct Case {
    std::string pem, type;
  } types[] = {{pkcs1, "PKCS1"},
               {certs_.Read("ca.key"), "PKCS8"},
               {certs_.Read("ec.key"), "ECDSA"},
               {certs_.Read("ca.crt"), "UNKNOWN"},
               {"nothing", "INVALID"}};
  for (const Case& c : types) EXPECT_EQ(IdentifyKeyTypeFromPEMString(c.pem), c.type) << c.type;

  EXPECT_TRUE(parsePrivateKey(pkcs1));
  EXPECT_EQ(parsePrivateKey("short").error().text(),
            "L.217) failed to parse PEM block (5bytes)containing the key type INVALID");
  EXPECT_NE(
      parsePrivateKey(certs_.Read("ec.key")).error().text().find(" failed to parse private key: "),
      std::string::npos);
  EXPECT_EQ(parseCertificate("x").error().text(),
            "l.235) failed to parse PEM block containing the certificate");

  auto key = parsePrivateKey(certs_.Read("ca.key"));
  auto cert = parseCertificate(certs_.Read("ca.crt"));
  ASSERT_TRUE(key && cert);
  const std::string key_path = certs_.Path("saved.key");
  const std::string cert_path = certs_.Path("saved.crt");
  ASSERT_TRUE(savePrivateKey(key_path, key->get()));
  ASSERT_TRUE(saveCertificate(cert_path, cert->get()));
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::ReadFile(key_path), certs_.Read("ca.key"));
  EXPECT_EQ(testsupport::ReadFile(cert_path), certs_.Read("ca.crt"));
  EXPECT_TRUE(loadPrivateKey(key_path));
  EXPECT_TRUE(loadCertificate(cert_path));
  EXPECT_EQ(loadPrivateKey(cert_path).error().text().rfind(
                "L.413): loadPrivateKey() failed to parse private key: ", 0),
            0u);

  EXPECT_TRUE(validatePrivateKeyAndCertificate(certs_.Read("ca.key"), certs_.Read("ca.crt")));
  EXPECT_EQ(
      validatePrivateKeyAndCertificate(certs_.Read("ca.key"), "x").error().text(),
      "error parsing certificate: l.235) failed to parse PEM block containing the certificate");
}

}  // namespace
}  // namespace classcerts
