/*
 * Brings a certificate database up to the current schema with SQL that can be repeated without
 * harm. PatchSSLTable runs the CREATE TABLE texts first, then adds the columns that the
 * sslcertificates text lacks, then builds the indexes; the later steps need the tables of the
 * first. No transaction is opened here, so after a run that stops halfway the finished steps stay
 * and the next run picks up the rest.
 */
#include "tls/csqlite/sslcertificates.h"

#include <string_view>

#include "core/futils/caller.h"
#include "core/log/log.h"
#include "storage/csqlite/csqlite.h"

namespace csqlite {

namespace {

// IF NOT EXISTS leaves a table that is already there untouched, whatever its columns. A column
// added to this text therefore reaches new stores only; one that existing stores need too belongs
// in the lists below. CommonName is UNIQUE but may be NULL, and SQLite accepts NULL in many rows
// of such a column.
constexpr std::string_view kCreateCertificates =
    "CREATE TABLE IF NOT EXISTS sslcertificates ("
    "ID INTEGER PRIMARY KEY AUTOINCREMENT,"
    "CommonName TEXT UNIQUE,"
    "DateFrom TEXT NOT NULL DEFAULT '',"
    "DateTo TEXT NOT NULL DEFAULT '',"
    "CountryName TEXT NOT NULL DEFAULT '',"
    "stateOrProvinceName TEXT NOT NULL DEFAULT '',"
    "localityName TEXT NOT NULL DEFAULT '',"
    "OrganizationName TEXT NOT NULL DEFAULT '',"
    "OrganizationalUnit TEXT NOT NULL DEFAULT '',"
    "CompanyName TEXT NOT NULL DEFAULT '',"
    "emailAddress TEXT NOT NULL DEFAULT '',"
    "levelenc INTEGER NOT NULL DEFAULT '4096',"
    "CertificateMaxDays INTEGER NOT NULL DEFAULT 0,"
    "IsClientCert INTEGER NOT NULL DEFAULT 0,"
    "AsProxyCertificate INTEGER NOT NULL DEFAULT 0,"
    "UsePrivKeyCrt INTEGER NOT NULL DEFAULT 0,"
    "UseGodaddy INTEGER NOT NULL DEFAULT 0,"
    "UseLetsEncrypt INTEGER NOT NULL DEFAULT 0,"
    "easyrsa INTEGER NOT NULL DEFAULT 0,"
    "DynamicCert TEXT NOT NULL DEFAULT '',"
    "DynamicDer TEXT NOT NULL DEFAULT '',"
    "DerContent TEXT NOT NULL DEFAULT '',"
    "csr TEXT NOT NULL DEFAULT '',"
    "srca TEXT NOT NULL DEFAULT '',"
    "der TEXT NOT NULL DEFAULT '',"
    "privkey TEXT NOT NULL DEFAULT '',"
    "pks12 TEXT NOT NULL DEFAULT '',"
    "keyPassword TEXT NOT NULL DEFAULT '',"
    "crt TEXT NOT NULL DEFAULT '',"
    "Squidkey TEXT NOT NULL DEFAULT '',"
    "SquidCert TEXT NOT NULL DEFAULT '',"
    "bundle TEXT NOT NULL DEFAULT '',"
    "clientkey TEXT NOT NULL DEFAULT '',"
    "clientcert TEXT NOT NULL DEFAULT '',"
    "easyrsabackup BLOB,"
    "CertPassword TEXT NOT NULL DEFAULT '',"
    "password TEXT NOT NULL DEFAULT '')";

constexpr std::string_view kCreateProviders =
    "CREATE TABLE IF NOT EXISTS DNSProviders ("
    "ID INTEGER PRIMARY KEY AUTOINCREMENT,"
    "ProverName TXT NOT NULL DEFAULT 'unknown',"
    "jsonParams TEXT NOT NULL DEFAULT '')";

// DateFrom and DateTo are INTEGER here but TEXT in sslcertificates, so code that handles both
// tables cannot treat their dates alike.
constexpr std::string_view kCreateSubCertificates =
    "CREATE TABLE IF NOT EXISTS subcertificates ("
    "ID INTEGER PRIMARY KEY AUTOINCREMENT,"
    "certid INTEGER,"
    "Certype INTEGER NOT NULL DEFAULT 1,"
    "UsePrivKeyCrt INTEGER NOT NULL DEFAULT 0,"
    "levelenc INTEGER NOT NULL DEFAULT 4096,"
    "countryName TEXT,"
    "stateOrProvinceName TEXT,"
    "localityName TEXT,"
    "organizationName TEXT,"
    "organizationalUnitName TEXT,"
    "commonName TEXT,"
    "AdditionalNames TEXT,"
    "emailAddress TEXT,"
    "pks12 TEXT,"
    "csr TEXT,"
    "srca TEXT,"
    "crt TEXT,"
    "DateFrom INTEGER,"
    "DateTo INTEGER,"
    "subjectAltName TEXT,"
    "subjectAltName1 TEXT,"
    "subjectAltName2 TEXT,"
    "CertificateCenterCSR TEXT,"
    "DNSProviderID INTEGER NOT NULL DEFAULT 0,"
    "password TEXT)";

// Absent from kCreateCertificates, so new stores get these columns by the same path as old ones.
// The order of the two lists fixes the positions on a new store: after the 37 created columns,
// AsRoot has index 37, DNSProviderID 40 and subjectAltName 41.
constexpr std::string_view kIntColumns[] = {"AsRoot", "Generated", "ServerCert", "DNSProviderID"};
constexpr std::string_view kTextColumns[] = {
    "subjectAltName",  "subjectAltName1",      "subjectAltName2",     "CertificateCenterCSR",
    "AdditionalNames", "subjectKeyIdentifier", "letsencrypt_dns_key", "CABundleProvider",
    "domains",         "DNSProvider"};

// Index names share one namespace in an SQLite database, hence the distinct subcertDateToidx: a
// second DateToidx would be skipped silently by IF NOT EXISTS, even though it is for another
// table.
constexpr std::string_view kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS commonNameidx ON sslcertificates (CommonName)",
    "CREATE INDEX IF NOT EXISTS DateToidx ON sslcertificates (DateTo)",
    "CREATE INDEX IF NOT EXISTS UseLetsEncryptidx ON sslcertificates (UseLetsEncrypt)",
    "CREATE INDEX IF NOT EXISTS subcertDateToidx ON subcertificates (DateTo)"};

}  // namespace

void PatchSSLTable(dbpool::Handle& db) {
  const std::string tag = futils::GetCalleRuntime();
  if (auto r = db.Exec(kCreateCertificates); !r) {
    rplog::Error("{} CREATE {}", tag, r.error().text());
    return;
  }
  (void)db.Exec(kCreateProviders);
  // Reached even when creating DNSProviders failed, since no later step here uses that table.
  if (auto r = db.Exec(kCreateSubCertificates); !r) {
    rplog::Error("{} CREATE {}", tag, r.error().text());
    return;
  }
  rplog::Debug("{} sslcertificates [OK]", tag);
  for (const std::string_view column : kIntColumns) {
    FieldExistCreateINT(db, "sslcertificates", column);
  }
  for (const std::string_view column : kTextColumns) {
    FieldExistCreateTEXT(db, "sslcertificates", column);
  }
  for (const std::string_view index : kIndexes) (void)db.Exec(index);
}

}  // namespace csqlite
