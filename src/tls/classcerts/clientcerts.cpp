// Lookup and load of issued certificates in "certificates.db".
#include <fmt/core.h>

#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "tls/classcerts/certfacts.h"
#include "tls/classcerts/servercert.h"
#include "tls/classcerts/store.h"

namespace classcerts {

// The authority's name is resolved to its CertID first, since the query filters on that ID. The
// result is an error only when the authority or the connection fails. A failed query is logged and
// gives 0, the same value as when no row matches.
futils::Result<std::int64_t> ClientCertificateID(const std::string& common_name,
                                                 const std::string& authority_name) {
  const std::string tag = futils::GetCalleRuntime();
  auto authority = LoadCertificateFromDB(authority_name, 0);
  if (!authority) return authority.error();
  // The load can fail in two places, the Result and the Error inside the record, so both are
  // looked at before CertID is used.
  if (authority->Error) return *authority->Error;
  if (authority->CertID == 0) {
    return futils::Fail(fmt::format("{}  Error certificate not found for {}", tag, authority_name));
  }
  auto db = SqliteConns::CertifcatesConnectRO();
  if (!db) return db.error();

  // Only the authority's own certificates count, the newest first: two
  // authorities may each have issued one for the same site.
  auto st = (*db)->Prepare(
      "SELECT ID FROM subcertificates WHERE commonName=? AND certid=? ORDER BY ID DESC LIMIT 1");
  // `row` carries the first failure through prepare, bind and step. Each later step runs only
  // while it holds no error, so `st` is not used after a failed Prepare.
  futils::Result<bool> row = st ? futils::Result<bool>(true) : futils::Result<bool>(st.error());
  if (row) {
    if (auto b = st->BindAll(common_name, authority->CertID); !b) row = b.error();
  }
  if (row) row = st->Step();
  if (!row) {
    rplog::Error("{} Error {}", tag, row.error().text());
    return 0;
  }
  std::int64_t id = *row ? st->Int64(0) : 0;
  rplog::Debug("{}: SELECT ID FROM subcertificates WHERE commonName={} ==> {}", tag, common_name,
               id);
  return id;
}

// Failures are reported in Error, not by a Result. Status is set to true only at the end, after
// the stored key and certificate have proved to be a pair; a record refused by that check still
// carries its column values.
SubCertificateServer LoadSubServerCertificate(std::int64_t id, std::int64_t /*node_id*/) {
  const std::string tag = futils::GetCalleRuntime();
  SubCertificateServer r;
  auto db = SqliteConns::CertifcatesConnectRO();
  if (!db) {
    r.Error = fmt::format("{}: Connect to Database failed {}", tag, db.error().text());
    return r;
  }
  auto st = (*db)->Prepare(
      "SELECT UsePrivKeyCrt,Certype,levelenc,countryName,\n"
      "\tstateOrProvinceName,localityName,organizationName,organizationalUnitName,commonName,"
      "emailAddress,\n"
      "\t\tpks12,csr,srca,crt,subjectAltName,subjectAltName1,subjectAltName2,"
      "CertificateCenterCSR,DateTo FROM subcertificates WHERE ID=?");
  futils::Result<bool> row = st ? futils::Result<bool>(true) : futils::Result<bool>(st.error());
  if (row) {
    if (auto b = st->Bind(1, id); !b) row = b.error();
  }
  if (row) row = st->Step();
  // A missing ID is turned into an error here, so the column reads below have a row to read from.
  if (row && !*row) row = futils::Fail("no rows in result set");
  if (!row) {
    r.Error = fmt::format("{}({}): Connect to Database failed {}", tag, id, row.error().text());
    return r;
  }
  // The indexes follow the SELECT list. Columns 11 (csr) and 17 (CertificateCenterCSR) are
  // selected but not read, hence the jumps from 10 to 12 and from 16 to 18. A column added in the
  // middle shifts every index after it.
  r.UsePrivKeyCrt = st->Int64(0);
  r.Certype = st->Int64(1);
  r.Levelenc = st->Int64(2);
  r.CountryName = st->Text(3);
  r.StateOrProvinceName = st->Text(4);
  r.LocalityName = st->Text(5);
  r.OrganizationName = st->Text(6);
  r.OrganizationalUnit = st->Text(7);
  r.CommonName = st->Text(8);
  r.EmailAddress = st->Text(9);
  r.PfxData = st->Text(10);
  r.PrivateKeyData = st->Text(12);
  r.CertificateData = st->Text(13);
  r.SubjectAltName = st->Text(14);
  r.SubjectAltName1 = st->Text(15);
  r.SubjectAltName2 = st->Text(16);
  r.NotAfter = futils::StrToInt(st->Text(18));
  st = futils::Fail("done");  // the connection goes back before the checks

  // Both columns hold base64 around the PEM text. Text that does not decode becomes empty and is
  // left for the pair check to refuse; the record itself keeps the encoded form.
  const std::string cert = futils::Base64Decode(r.CertificateData).value_or("");
  const std::string key = futils::Base64Decode(r.PrivateKeyData).value_or("");
  if (auto ok = validatePrivateKeyAndCertificate(key, cert); !ok) {
    r.Error = fmt::format("{}({}): Certificate failed {}", tag, id, ok.error().text());
    return r;
  }
  CertificateInfo info = ExtractInfosFromCertString(cert);
  // An extraction error does not stop the load: its text is appended to Error and Status still
  // becomes true, so a filled Error alone does not mean the load failed.
  if (info.Error) r.Error += " " + info.Error->text();
  r.IsCA = info.IsCA;
  r.DNSNames = std::move(info.DNSNames);
  r.ExtendedUsages = std::move(info.ExtendedUsages);
  r.ExpireDate = info.ExpireDate;
  r.SelfSigned = info.SelfSigned;
  r.AIAURLs = std::move(info.AIAURLs);
  r.Status = true;
  return r;
}

}  // namespace classcerts
