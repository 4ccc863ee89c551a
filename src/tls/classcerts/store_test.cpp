/*
 * Runs the store against a SQLite database below a temporary root. The fixture creates the
 * directory, opens the database for writing, prepares the table and makes one self-signed pair;
 * each test inserts the rows it needs and loads them back through the public functions. The hooks
 * are shared state that outlives a test, so whatever a test sets or registers has to be reset. The
 * final test stays outside the fixture because it needs a database without tables.
 */
#include "tls/classcerts/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/base64.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "support/support.h"
#include "tls/classcerts/fixtures_test.h"
#include "tls/classcerts/hooks.h"
#include "tls/classcerts/links.h"
#include "tls/csqlite/sslcertificates.h"

namespace classcerts {
namespace {

class CertificateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite can create a database file but not the directories above it.
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    auto db = SqliteConns::CertifcatesConnectRW();
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    // Without this step the inserts and loads would find no sslcertificates table.
    csqlite::PatchSSLTable(*db_);
    pair_.key = certs_.RsaKey("a");
    pair_.cert = certs_.SelfSigned("a", "a", "/CN=store.test", kAuthority);
  }
  // Runs even when an ASSERT ends a test early. A hook left behind would hold references to that
  // test's dead locals.
  void TearDown() override { LoadSubServerCertificateHook.Reset(); }

  // Adds one row and returns its ID. `columns` starts with a comma and needs one entry in `values`
  // per name: ",crt" with one value builds "(CommonName,crt) VALUES (?,?)".
  std::int64_t Insert(const std::string& name, const std::string& columns = "",
                      const std::vector<std::string>& values = {}) {
    std::string sql = "INSERT INTO sslcertificates (CommonName" + columns + ") VALUES (?";
    for (std::size_t i = 0; i < values.size(); ++i) sql += ",?";
    sql += ")";
    // last_insert_rowid() is kept per connection, so the insert and the query for the ID must use
    // this same one.
    auto conn = db_->Acquire();
    // ASSERT macros work only in functions returning void, hence EXPECT throughout.
    EXPECT_TRUE(conn);
    auto st = conn->Prepare(sql);
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->Bind(1, name));
    // Parameter 1 is the name, so values[0] goes to parameter 2.
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(st->Bind(int(i) + 2, values[i]));
    EXPECT_TRUE(st->Run());
    auto id = conn->Prepare("SELECT last_insert_rowid()");
    EXPECT_TRUE(id && *id->Step());
    return id->Int64(0);
  }

  struct Pair {
    std::string key, cert;
  };
  static constexpr const char* kAuthority = "basicConstraints=critical,CA:TRUE";

  // Declared before certs_, whose initializer uses it, and destroyed after certs_ and db_.
  testsupport::TempRoot root_;
  testing::CertFactory certs_{root_("/fixtures")};
  dbpool::HandlePtr db_;
  Pair pair_;
};

// Covers the choice between ID and name. "42a" starts with digits but is no number, so it must be
// found by name; "999" is read as an ID that a table of three rows does not have.
TEST_F(CertificateStore, FindsRowsByNameIdOrSignedId) {
  const std::int64_t first = Insert("first.test");
  Insert("42a");
  Insert("");
  const std::string id = std::to_string(first);
  struct Case {
    std::string asked;
    std::string found;  // store name; empty: not found
  } cases[] = {
      {"first.test", "first.test"},
      {id, "first.test"},
      {"+" + id, "first.test"},
      {"42a", "42a"},
      {"", ""},
      {"missing.test", ""},
      {"999", ""},
  };
  for (const Case& c : cases) {
    auto r = LoadCertificateFromDB(c.asked, 0);
    // Handled apart because an empty `found` otherwise means that the lookup must fail.
    if (c.asked.empty()) {
      // The empty name is a store name like any other.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->CertificateName, "");
      continue;
    }
    if (c.found.empty()) {
      ASSERT_FALSE(r) << c.asked;
      // The message has to quote the name exactly as it was asked for.
      EXPECT_NE(
          r.error().text().find(": Could not find configuration for CommonName [" + c.asked + "]"),
          std::string::npos)
          << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << c.asked << ": " << r.error().text();
    EXPECT_EQ(r->CertificateName, c.found) << c.asked;
    EXPECT_EQ(r->CommonName, c.found) << c.asked;
    EXPECT_GT(r->CertID, 0) << c.asked;
  }
}

TEST_F(CertificateStore, KeyMaterialFollowsUsePrivKeyCrt) {
  certs_.RsaKey("b");
  const std::string other = certs_.SelfSigned("b", "b", "/CN=other.test", kAuthority);
  // Both column sets are filled, so reading the wrong one would show up as "short" or the other
  // certificate.
  Insert("squid", ",UsePrivKeyCrt,privkey,crt,bundle,Squidkey,SquidCert,srca",
         {"0", "short", other, other, pair_.key, pair_.cert, other});
  // "true" must count as 1, like the digit. The Squid columns hold one-letter texts that must not
  // appear in the result.
  Insert("own", ",UsePrivKeyCrt,privkey,crt,bundle,Squidkey,SquidCert",
         {"true", pair_.key, pair_.cert, other, "x", "y"});

  auto squid = LoadCertificateFromDB("squid", 0);
  ASSERT_TRUE(squid) << squid.error().text();
  EXPECT_EQ(squid->UsePrivKeyCrt, 0);
  EXPECT_EQ(squid->PrivateKeyData, pair_.key);
  EXPECT_EQ(squid->CertificateData, pair_.cert);
  EXPECT_EQ(squid->ChainData, "") << "no chain without UsePrivKeyCrt, even with a bundle";
  EXPECT_EQ(squid->CAData, other);

  auto own = LoadCertificateFromDB("own", 0);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->UsePrivKeyCrt, 1);
  EXPECT_EQ(own->PrivateKeyData, pair_.key);
  EXPECT_EQ(own->CertificateData, pair_.cert);
  EXPECT_EQ(own->ChainData, other);
}

TEST_F(CertificateStore, EscapedLineBreaksAndShortTexts) {
  std::string escaped;
  // Rewrites each line break of the key as backslash and n; loading must restore the original
  // exactly.
  for (const char c : pair_.key) {
    if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  // The longest text still dropped: the limit is "50 or less", so 51 bytes would be kept.
  const std::string fifty(50, 'k');
  // The request is ten bytes, and its backslash and n must come back as two characters, not as a
  // line break.
  Insert("escaped", ",UsePrivKeyCrt,privkey,crt,csr", {"1", escaped, fifty, "short\\ncsr"});
  auto r = LoadCertificateFromDB("escaped", 0);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->PrivateKeyData, pair_.key);
  EXPECT_EQ(r->CertificateData, "") << "50 bytes are no certificate";
  EXPECT_EQ(r->CSRData, "short\\ncsr") << "a short request is kept as it is";
}

// The empty results each miss one part of the pattern: "US" has no underscore, "_US" nothing
// before it, and "france_fr" no capitals.
TEST_F(CertificateStore, CountryCodeComesAfterTheUnderscore) {
  struct Case {
    std::string column, code;
  } cases[] = {
      {"FRANCE_FR", "FR"}, {"UNITED STATES_US", "US"}, {"US", ""}, {"_US", ""}, {"france_fr", ""}};
  for (const Case& c : cases) {
    // The prefix gives every case a store name of its own.
    Insert("c-" + c.column, ",CountryName", {c.column});
    auto r = LoadCertificateFromDB("c-" + c.column, 0);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->CountryName, c.code) << c.column;
  }
}

TEST_F(CertificateStore, ReadsDomainsSubjectAndCABundle) {
  const std::int64_t id =
      Insert("full", ",domains,CABundleProvider,stateOrProvinceName,subjectAltName2,emailAddress",
             {"a.test,b.test", futils::Base64Encode(pair_.cert), "Ile", "10.0.0.1", "x@y.test"});
  // A CA bundle that is not base64 must leave the field empty without failing the load.
  Insert("badbundle", ",CABundleProvider", {"!!not base64!!"});
  auto r = LoadCertificateFromDB("full", 0);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Domains, "a.test,b.test");
  EXPECT_EQ(CertificateDomainsFromDB(*db_, id), "a.test,b.test");
  // No row has this ID, which must give an empty text rather than an error.
  EXPECT_EQ(CertificateDomainsFromDB(*db_, 9999), "");
  EXPECT_EQ(r->CABundle, pair_.cert);
  EXPECT_EQ(r->StateOrProvinceName, "Ile");
  EXPECT_EQ(r->SubjectAltName2, "10.0.0.1");
  EXPECT_EQ(r->EmailAddress, "x@y.test");
  auto bad = LoadCertificateFromDB("badbundle", 0);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->CABundle, "");
}

// The chain of trust is leaf, then mid, then the fixture's root "a".
TEST_F(CertificateStore, ChainComesFromTheLastAuthorityOfTheCertificateText) {
  certs_.RsaKey("mid");
  certs_.RsaKey("leaf");
  const std::string mid = certs_.Issue("mid", "mid", "/CN=Intermediate", "a", "a", kAuthority);
  const std::string leaf =
      certs_.Issue("leaf", "leaf", "/CN=leaf.test", "mid", "mid", "subjectAltName=DNS:leaf.test");
  // The text holds two authorities, mid and then the root. The bundle column holds mid as well, so
  // a result equal to the root proves that the certificate text replaced the column.
  Insert("bundle", ",UsePrivKeyCrt,crt,bundle", {"1", leaf + mid + pair_.cert, mid});
  Insert("single", ",UsePrivKeyCrt,crt,bundle", {"1", leaf, mid});
  auto bundle = LoadCertificateFromDB("bundle", 0);
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(bundle->ChainData, pair_.cert) << "the root, the last authority, wins";
  EXPECT_EQ(bundle->CertificateData, leaf + mid + pair_.cert);
  // Three entries come back for a text of three certificates, and all carry the leaf's name.
  EXPECT_EQ(bundle->DNSNames, (std::vector<std::string>{"leaf.test", "leaf.test", "leaf.test"}));
  // These facts describe the leaf, which stands first, not the authorities after it.
  EXPECT_FALSE(bundle->IsCA);
  EXPECT_FALSE(bundle->SelfSigned);
  auto single = LoadCertificateFromDB("single", 0);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->ChainData, mid) << "one certificate leaves the bundle's chain";
}

// Compares a certificate whose facts can be read with a text that is no certificate at all.
TEST_F(CertificateStore, UnreadableFactsStillLoad) {
  Insert("facts", ",UsePrivKeyCrt,crt", {"1", pair_.cert});
  auto good = LoadCertificateFromDB("facts", 0);
  ASSERT_TRUE(good);
  EXPECT_FALSE(good->Error);
  EXPECT_EQ(good->DNSNames, std::vector<std::string>{"store.test"});
  EXPECT_GT(good->ExpireDate, 0);
  EXPECT_TRUE(good->IsCA);
  EXPECT_TRUE(good->SelfSigned);

  // At 80 bytes the text is long enough to pass the 50-byte filter, so it reaches the parser and
  // fails there.
  Insert("garbage", ",UsePrivKeyCrt,crt", {"1", std::string(80, 'g')});
  auto bad = LoadCertificateFromDB("garbage", 0);
  ASSERT_TRUE(bad) << "facts that cannot be read do not fail the load";
  ASSERT_TRUE(bad->Error);
  EXPECT_NE(bad->Error->text().find(" failed to decode PEM block containing certificate"),
            std::string::npos)
      << bad->Error->text();
  EXPECT_TRUE(bad->DNSNames.empty());
  EXPECT_EQ(bad->ExpireDate, 0);
}

TEST_F(CertificateStore, SubCertificateNamesGoToTheIssuedCertificates) {
  std::vector<std::int64_t> asked;
  LoadSubServerCertificateHook.Set([&](std::int64_t n, std::int64_t node) {
    // Packs both arguments into one number: certificate 12 on node 7 is recorded as 12 * 1000 + 7
    // = 12007.
    asked.push_back(n * 1000 + node);
    SubCertificateServer sub;
    if (n == 13) {
      // Longer than three bytes, so it counts as a failure.
      sub.Error = "load failed";
      return sub;
    }
    sub.CertificateData = futils::Base64Encode(pair_.cert);
    // Cannot be decoded, so PrivateKeyData must come back empty while the load succeeds.
    sub.PrivateKeyData = "%%% not base64";
    sub.CertID = 5;
    sub.CommonName = "issued.test";
    sub.CountryName = "FR";
    sub.UsePrivKeyCrt = 1;
    sub.DNSNames = {"issued.test"};
    sub.IsCA = true;
    return sub;
  });
  // No row has this name, so the result can only come from the hook; the leading "x" shows that
  // the pattern need not start the name.
  auto r = LoadCertificateFromDB("xSUB:12", 7);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(asked, std::vector<std::int64_t>{12007});
  EXPECT_EQ(r->CertificateData, pair_.cert);
  EXPECT_EQ(r->PrivateKeyData, "");
  EXPECT_EQ(r->CertID, 5);
  EXPECT_EQ(r->CertificateName, "issued.test");
  EXPECT_EQ(r->CountryName, "FR");
  EXPECT_EQ(r->DNSNames, std::vector<std::string>{"issued.test"});
  EXPECT_TRUE(r->IsCA);

  auto failed = LoadCertificateFromDB("SUB:13", 0);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find(" load failed"), std::string::npos);

  // "SUB:" alone is a store name.
  Insert("SUB:");
  auto plain = LoadCertificateFromDB("SUB:", 0);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->CertificateName, "SUB:");
  // Only the requests for 12 and 13 reached the hook; the bare "SUB:" was read from the table.
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(CertificateStore, RegisteredHookReachesTheStore) {
  Insert("wizard.test", ",UsePrivKeyCrt,privkey,crt", {"1", pair_.key, pair_.cert});
  RegisterHooks();
  auto r = LoadCertificateFromDBHook("wizard.test", 0);
  // Reset before the first ASSERT, so a failed check cannot leave the hook registered; TearDown
  // resets a different one.
  LoadCertificateFromDBHook.Reset();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->PrivateKeyData, pair_.key);
}

// The directory exists but no table was prepared, so the load gets past connecting and must report
// the query's own error.
TEST(CertificateStoreEmpty, MissingTablesFailEveryLoad) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/home/zelmar/SQLITE"));
  auto r = LoadCertificateFromDB("anything", 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no such table"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace classcerts
