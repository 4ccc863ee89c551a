/*
 * Runs PatchSSLTable against real SQLite stores in a temporary root, once on an empty store and
 * once on a table with few columns. Schema serves to compare the whole store before and after a
 * second run, while Columns gives the order, type and default of each column. The expected counts
 * are written as sums of created and added columns, so a change to the schema lists has to be
 * repeated here.
 */
#include "tls/csqlite/sslcertificates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/SqliteConns/SqliteConns.h"
#include "support/support.h"

namespace csqlite {
namespace {

// Every table, index and column, as the file holds them.
std::string Schema(dbpool::Handle& db) {
  std::string out;
  auto st = db.Prepare("SELECT name, sql FROM sqlite_master ORDER BY name");
  EXPECT_TRUE(st);
  while (*st->Step()) out += st->Text(0) + ": " + st->Text(1) + "\n";
  return out;
}

std::vector<std::string> Columns(dbpool::Handle& db, const std::string& table) {
  std::vector<std::string> out;
  // table_info yields cid, name, type, notnull, dflt_value and pk, so fields 1, 2 and 4 give
  // entries such as "AsRoot INTEGER 0".
  auto st = db.Prepare("PRAGMA table_info(" + table + ")");
  EXPECT_TRUE(st);
  while (*st->Step()) out.push_back(st->Text(1) + " " + st->Text(2) + " " + st->Text(4));
  return out;
}

TEST(PatchSSLTable, CreatesTheStoreAndChangesNothingTheSecondTime) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/home/zelmar/SQLITE"));
  auto db = SqliteConns::CertifcatesConnectRW();
  ASSERT_TRUE(db);
  PatchSSLTable(**db);
  const std::string first = Schema(**db);
  for (const char* name : {"sslcertificates", "subcertificates", "DNSProviders", "commonNameidx",
                           "DateToidx", "UseLetsEncryptidx", "subcertDateToidx"}) {
    EXPECT_NE(first.find(std::string(name) + ":"), std::string::npos) << name;
  }
  const auto columns = Columns(**db, "sslcertificates");
  // 37 columns from the CREATE text, then 4 integer and 10 text columns, 51 in all; the index
  // checks below pin the borders between the groups.
  ASSERT_EQ(columns.size(), 37u + 4u + 10u);
  EXPECT_EQ(columns[37], "AsRoot INTEGER 0");
  EXPECT_EQ(columns[40], "DNSProviderID INTEGER 0");
  EXPECT_EQ(columns[41], "subjectAltName TEXT ''");
  EXPECT_EQ(columns.back(), "DNSProvider TEXT ''");
  EXPECT_EQ(Columns(**db, "subcertificates").size(), 25u);

  PatchSSLTable(**db);
  EXPECT_EQ(Schema(**db), first);
}

TEST(PatchSSLTable, CompletesATableOfAnOlderRelease) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/home/zelmar/SQLITE"));
  auto db = SqliteConns::CertifcatesConnectRW();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec(
      "CREATE TABLE sslcertificates (ID INTEGER PRIMARY KEY AUTOINCREMENT, CommonName TEXT "
      "UNIQUE, DateTo TEXT NOT NULL DEFAULT '', UseLetsEncrypt INTEGER NOT NULL DEFAULT 0, "
      "domains TEXT NOT NULL DEFAULT '')"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO sslcertificates (CommonName, domains) VALUES ('a','d')"));
  PatchSSLTable(**db);
  const auto columns = Columns(**db, "sslcertificates");
  // Nine text columns instead of ten, because the table already has domains: 5 + 4 + 9 = 18.
  // Columns that only the CREATE text names, such as DateFrom, are not added to an existing table.
  EXPECT_EQ(columns.size(), 5u + 4u + 9u);
  auto st = (*db)->Prepare("SELECT AsRoot, CABundleProvider, domains FROM sslcertificates");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  // The row was inserted before the patch, so it shows the defaults reaching existing rows and the
  // old domains value surviving.
  EXPECT_EQ(st->Int64(0), 0);
  EXPECT_EQ(st->Text(1), "");
  EXPECT_EQ(st->Text(2), "d");
}

}  // namespace
}  // namespace csqlite
