/*
 * Loads one stored certificate into a CertificateRecord. The requested name decides the route:
 * "SUB:" with digits goes to the issued-certificate hook, a decimal number selects a row by ID,
 * and anything else selects by CommonName. For a row, the columns are copied first, a second query
 * reads the domains, and the certificate text is then split for a chain and parsed for its facts.
 * Connection, query and lookup problems fail the load, while undecodable base64 just leaves its
 * field empty.
 */
#include "tls/classcerts/store.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "tls/classcerts/certfacts.h"
#include "tls/classcerts/links.h"

namespace classcerts {

namespace {

const RE2& SubCertificatePattern() {
  // Compiled once, on first use. It needs at least one digit, so "xSUB:12" captures "12" and a
  // bare "SUB:" does not match.
  static const RE2 re("SUB:([0-9]+)");
  return re;
}

const RE2& CountryPattern() {
  // Needs at least one character before the underscore: "FRANCE_FR" captures "FR", while "_US" and
  // "US" do not match. The lazy prefix takes the earliest fit, so "X_AB_CD" gives "AB".
  static const RE2 re(".+?_([A-Z]+)");
  return re;
}

// Texts of 50 bytes or less hold no key or certificate; the console may
// store line breaks as the two characters backslash and n.
std::string PemColumn(const std::string& text) {
  if (text.size() <= 50) return {};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bounds test lets a backslash at the very end be copied as it is. The four characters A,
    // backslash, n, B become three.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The whole name as a decimal integer with an optional sign.
std::optional<std::int64_t> DecimalName(std::string_view name) {
  std::string_view digits = name;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Catches both the empty name and a sign on its own, and makes the name[0] access below valid.
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // std::from_chars accepts a leading minus but not a plus.
  if (name[0] == '+') name.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  // A number outside the 64-bit range, such as 9223372036854775808, yields no ID, so the caller
  // looks it up as a CommonName.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

futils::Result<CertificateRecord> LoadSubCertificate(const std::string& tag, std::int64_t number,
                                                     std::int64_t node_id,
                                                     CertificateRecord record) {
  // The hook supplies everything but the chain, CA, CSR, domains and CA bundle, which keep what
  // the passed record held.
  const SubCertificateServer sub = LoadSubServerCertificateHook(number, node_id);
  // An Error text of three bytes or less does not count as a failure.
  if (sub.Error.size() > 3) return futils::Fail(fmt::format("{} {}", tag, sub.Error));
  // Text that is not valid base64 becomes empty and the load still succeeds.
  record.CertificateData = futils::Base64Decode(sub.CertificateData).value_or("");
  record.PrivateKeyData = futils::Base64Decode(sub.PrivateKeyData).value_or("");
  record.UsePrivKeyCrt = sub.UsePrivKeyCrt;
  record.CertID = sub.CertID;
  record.CountryName = sub.CountryName;
  record.StateOrProvinceName = sub.StateOrProvinceName;
  record.LocalityName = sub.LocalityName;
  record.OrganizationName = sub.OrganizationName;
  record.OrganizationalUnit = sub.OrganizationalUnit;
  record.EmailAddress = sub.EmailAddress;
  record.CommonName = sub.CommonName;
  record.SubjectAltName = sub.SubjectAltName;
  record.SubjectAltName1 = sub.SubjectAltName1;
  record.SubjectAltName2 = sub.SubjectAltName2;
  // Both name fields take the issued certificate's name, so the requested "SUB:<n>" does not
  // remain in the record.
  record.CertificateName = sub.CommonName;
  record.DNSNames = sub.DNSNames;
  record.ExpireDate = sub.ExpireDate;
  record.IsCA = sub.IsCA;
  record.SelfSigned = sub.SelfSigned;
  record.ExtendedUsages = sub.ExtendedUsages;
  record.AIAURLs = sub.AIAURLs;
  return record;
}

// A statement with its one parameter bound.
template <typename T>
futils::Result<dbpool::Statement> Query(dbpool::Handle& db, const std::string& sql,
                                        const T& value) {
  auto st = db.Prepare(sql);
  if (!st) return st.error();
  // Parameters are numbered from 1. Binding keeps a quote in a name as data instead of SQL.
  if (auto bound = st->Bind(1, value); !bound) return bound.error();
  return st;
}

// Ends at WHERE; the caller appends the condition with its single placeholder.
constexpr std::string_view kSelect =
    "SELECT ID,privkey,CountryName,stateOrProvinceName,OrganizationName,OrganizationalUnit,"
    "emailAddress,localityName,csr,CommonName,SquidCert,Squidkey,UsePrivKeyCrt,crt,bundle,srca,"
    "subjectAltName, subjectAltName1, subjectAltName2,CommonName,domains,CABundleProvider "
    "FROM sslcertificates WHERE ";

// Column positions of kSelect.
enum Column {
  // Counts from 0 in the exact order of the SELECT list, so a column added or moved there must
  // change here too. CommonName is selected twice, at 9 and 19.
  kID,
  kPrivkey,
  kCountryName,
  kState,
  kOrganizationName,
  kOrganizationalUnit,
  kEmail,
  kLocality,
  kCsr,
  kCommonName,
  kSquidCert,
  kSquidkey,
  kUsePrivKeyCrt,
  kCrt,
  kBundle,
  kSrca,
  kAltName,
  kAltName1,
  kAltName2,
  kCommonName2,
  kDomains,
  kCABundleProvider,
};

}  // namespace

futils::Result<CertificateRecord> LoadCertificateFromDB(const std::string& name,
                                                        std::int64_t node_id) {
  const std::string tag = futils::GetCalleRuntime();
  CertificateRecord record;
  record.CommonName = name;

  auto db = SqliteConns::CertifcatesConnectRO();
  if (!db) {
    return futils::Fail(fmt::format("{}: Connect to Database failed {}", tag, db.error().text()));
  }
  rplog::Debug("{} Loading certificate {}", tag, name);

  std::string sub_digits;
  // Checked before the ID and name lookups but after connecting, so an unreachable database fails
  // issued certificates as well.
  if (RE2::PartialMatch(name, SubCertificatePattern(), &sub_digits)) {
    return LoadSubCertificate(tag, futils::StrToInt(sub_digits), node_id, std::move(record));
  }

  // A CommonName made only of digits is therefore searched as an ID, not as a name.
  const std::optional<std::int64_t> id = DecimalName(name);
  if (id) rplog::Debug("{} is an Integer, load via ID", name);
  auto st = id ? Query(**db, std::string(kSelect) + "ID=?", *id)
               : Query(**db, std::string(kSelect) + "CommonName=?", name);
  if (!st) return futils::Fail(fmt::format("{} {}", tag, st.error().text()));
  auto row = st->Step();
  if (!row) return futils::Fail(fmt::format("{} {}", tag, row.error().text()));
  const auto not_found = [&] {
    return futils::Fail(
        fmt::format("{}: Could not find configuration for CommonName [{}]", tag, name));
  };
  // Only the first row is read, and the query sets no order among rows that share a CommonName. An
  // ID of 0 counts as not found.
  if (!*row || st->Int64(kID) == 0) return not_found();
  // Reached through an ID lookup only, since "CommonName=?" is not true for NULL.
  if (st->IsNull(kCommonName)) {
    return futils::Fail(fmt::format("{} row {} has a NULL CommonName", tag, st->Int64(kID)));
  }

  record.CertID = st->Int64(kID);
  record.CommonName = st->Text(kCommonName);
  record.CertificateName = record.CommonName;
  rplog::Debug("{} Loading [{}] Data ID:{}", tag, record.CertificateName, record.CertID);
  record.UsePrivKeyCrt = futils::StrToInt(st->Text(kUsePrivKeyCrt));

  std::string key, certificate, chain;
  // The flag picks a whole set of columns, so key and certificate come from the same source; the
  // Squid set has no chain.
  if (record.UsePrivKeyCrt == 1) {
    key = st->Text(kPrivkey);
    certificate = st->Text(kCrt);
    chain = st->Text(kBundle);
  } else {
    key = st->Text(kSquidkey);
    certificate = st->Text(kSquidCert);
  }
  record.PrivateKeyData = PemColumn(key);
  record.CertificateData = PemColumn(certificate);
  record.ChainData = PemColumn(chain);
  record.CAData = PemColumn(st->Text(kSrca));
  const std::string csr = st->Text(kCsr);
  // PemColumn would drop a short request, so it is stored unchanged here, escapes included.
  record.CSRData = csr.size() > 50 ? PemColumn(csr) : csr;

  std::string country;
  // Without a match CountryName keeps its default.
  if (RE2::PartialMatch(st->Text(kCountryName), CountryPattern(), &country)) {
    record.CountryName = country;
  }
  record.StateOrProvinceName = st->Text(kState);
  record.OrganizationName = st->Text(kOrganizationName);
  record.OrganizationalUnit = st->Text(kOrganizationalUnit);
  record.EmailAddress = st->Text(kEmail);
  record.LocalityName = st->Text(kLocality);
  record.SubjectAltName = st->Text(kAltName);
  record.SubjectAltName1 = st->Text(kAltName1);
  record.SubjectAltName2 = st->Text(kAltName2);
  record.CABundle = futils::Base64Decode(st->Text(kCABundleProvider)).value_or("");
  // Every column must be copied before this point, because `st` no longer holds a statement
  // afterwards.
  st = futils::Fail("done");  // gives the connection back before the next query

  record.Domains = CertificateDomainsFromDB(**db, record.CertID);
  rplog::Debug("{} Loading Certificate({}) [{}], domains=[{}]", tag, record.CertID,
               record.CertificateName, record.Domains);
  rplog::Debug("{} CountryName=[{}] stateOrProvinceName=[{}]", tag, record.CountryName,
               record.StateOrProvinceName);

  // A bundle pasted after the certificate: its last authority is the chain.
  if (auto parts = ExtractCertsAndClassify(record.CertificateData); parts && parts->size() > 1) {
    for (const ParsedCertificate& part : *parts) {
      // Each match overwrites the one before, so the last one wins and also replaces the chain
      // read from the bundle column.
      if (part.Type == "chain") record.ChainData = part.CertPEM;
    }
  }

  rplog::Debug("{} -->ExtractInfosFromCertString({})", tag, record.CertificateData.size());
  CertificateInfo info = ExtractInfosFromCertString(record.CertificateData);
  // The error is kept in the record instead of returned, so callers still get the key and the
  // certificate text.
  if (info.Error) record.Error = futils::Fail(fmt::format("{} {}", tag, info.Error->text()));
  record.DNSNames = std::move(info.DNSNames);
  record.ExpireDate = info.ExpireDate;
  record.IsCA = info.IsCA;
  record.ExtendedUsages = std::move(info.ExtendedUsages);
  record.SelfSigned = info.SelfSigned;
  // Rows carry no AIA URLs; only issued certificates bring them, from the hook.
  record.AIAURLs.clear();
  rplog::Debug("{} -->END", tag);
  return record;
}

std::string CertificateDomainsFromDB(dbpool::Handle& db, std::int64_t id) {
  const std::string tag = futils::GetCalleRuntime();
  auto st = Query(db, "SELECT domains FROM sslcertificates WHERE ID=?", id);
  // Folds a failed prepare or bind into `row`, so the single check below covers query errors and a
  // missing row.
  futils::Result<bool> row = st ? st->Step() : futils::Result<bool>(st.error());
  if (!row || !*row) {
    rplog::Error("{}({}) {}", tag, id, row ? "no rows in result set" : row.error().text());
    return {};
  }
  std::string domains = st->Text(0);
  if (domains.size() > 3) rplog::Error("{}({} Domains=[{}]", tag, id, domains);
  return domains;
}

}  // namespace classcerts
