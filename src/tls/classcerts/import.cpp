/*
 * Turns a certificate record into a row of sslcertificates. The store name is settled first,
 * because the delete and the insert both use it; the authority flag, the date texts and the
 * subject fallbacks are then worked out from the record and bound to the insert. The record is
 * taken by value, so these adjustments do not reach the caller's copy. Failures are logged and
 * returned.
 */
#include "tls/classcerts/import.h"

#include <fmt/format.h>

#include "core/futils/caller.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "tls/classcerts/certfacts.h"
#include "tls/csqlite/sslcertificates.h"

namespace classcerts {

namespace {

// Values are bound by position, so the BindAll call below must keep the order of this column list.
// The key fills both privkey and Squidkey, the certificate both crt and SquidCert, and the chain
// goes to bundle.
constexpr const char* kInsert =
    "INSERT INTO sslcertificates (CommonName,privkey,Squidkey,crt,SquidCert,bundle,"
    "UsePrivKeyCrt,DateFrom,DateTo,OrganizationName,OrganizationalUnit,AsRoot,Generated,"
    "emailAddress,subjectAltName, subjectAltName1, subjectAltName2,ServerCert,srca,"
    "UseLetsEncrypt,domains) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// A time of zero or less counts as unknown and gives an empty column instead of a date around
// 1970.
std::string DateColumn(const std::string& tag, std::int64_t unix_seconds) {
  if (unix_seconds <= 0) return {};
  rplog::Info("{}: TimeStampToDateStr({})", tag, unix_seconds);
  return futils::TimeStampToDateStr(unix_seconds);
}

}  // namespace

std::string FindCertificateName(const CertificateRecord& r) {
  for (const std::string* name :
       {&r.CommonName, &r.SubjectAltName, &r.OrganizationName, &r.EmailAddress}) {
    // The limit is strict: "a.b" with 3 characters is passed over, "a.io" with 4 is taken.
    if (name->size() > 3) return *name;
  }
  return futils::TimeStampToString();
}

futils::Result<> OpenSSLCreateInDatabase(CertificateRecord r) {
  const std::string tag = futils::GetCalleRuntime();
  auto db = SqliteConns::CertifcatesConnectRW();
  if (!db) {
    rplog::Error("{} Connect to Database failed {}", tag, db.error().text());
    return db.error();
  }
  csqlite::PatchSSLTable(**db);
  if (r.CertificateName.empty()) r.CertificateName = FindCertificateName(r);
  // This is a reference into `r`, so CertificateName must not be changed or moved away from here
  // on.
  const std::string& name = r.CertificateName;

  // The old row goes only when the new one is in: both in one transaction.
  auto tx = (*db)->Begin();
  if (!tx) {
    rplog::Error("{} {}", tag, tx.error().text());
    return futils::Fail(fmt::format("{} {}", tag, tx.error().text()));
  }
  (void)tx->conn().Exec("DELETE FROM sslcertificates WHERE CommonName=?", name);
  auto st = tx->conn().Prepare(kInsert);
  if (!st) {
    const std::string text = fmt::format("{} db.Prepare {}", tag, st.error().text());
    rplog::Error("{}", text);
    return futils::Fail(text);
  }

  // Certificate text of 10 bytes or less is not examined and counts as no authority.
  const bool authority =
      r.CertificateData.size() > 10 && IsCertificateAuthority("", r.CertificateData);
  if (authority) rplog::Info("{}: {} is a CA", tag, name);
  if (r.PrivateKeyData.empty()) {
    rplog::Info("{}: {} PrivateKeyData is null stamp as ServerCert", tag, name);
    // Only an authority without a key is given ServerCert 1; other records without a key keep the
    // value they came with.
    if (authority) r.ServerCert = 1;
  }
  const std::string date_from = DateColumn(tag, r.NotBefore);
  const std::string date_to = DateColumn(tag, r.NotAfter);
  std::string organization = r.OrganizationName;
  if (organization.empty()) {
    organization = r.OrganizationalUnit.size() >= 3 ? r.OrganizationalUnit : r.EmailAddress;
  }
  std::string unit = r.OrganizationalUnit;
  if (unit.empty()) unit = organization.size() >= 3 ? organization : r.EmailAddress;
  rplog::Info("{}: CertificateData {} bytes ChainData {} bytes CAData {} bytes", tag,
              r.CertificateData.size(), r.ChainData.size(), r.CAData.size());

  // The record's own Generated value only decides this flag; the row is stored with Generated 1 in
  // either case.
  const std::int64_t use_priv_key_crt = r.Generated == 1 ? 0 : 1;
  const std::int64_t as_root = authority ? 1 : 0;
  const std::int64_t generated = 1;
  futils::Result<> done =
      st->BindAll(name, r.PrivateKeyData, r.PrivateKeyData, r.CertificateData, r.CertificateData,
                  r.ChainData, use_priv_key_crt, date_from, date_to, organization, unit, as_root,
                  generated, r.EmailAddress, r.SubjectAltName, r.SubjectAltName1, r.SubjectAltName2,
                  r.ServerCert, r.CAData, r.UseLetsEncrypt, r.Domains);
  if (done) done = st->Run();
  st = futils::Fail("done");  // the statement ends before the commit
  if (done) done = tx->Commit();
  if (!done) {
    const std::string text = fmt::format("{} {}", tag, done.error().text());
    rplog::Error("{}", text);
    return futils::Fail(text);
  }
  rplog::Info("{} Adding Certificate in Certificates Center {} {} Bytes Success", tag, name,
              r.CertificateData.size());
  return {};
}

}  // namespace classcerts
