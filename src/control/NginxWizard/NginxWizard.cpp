/*
 * Gives a site a certificate signed by an authority that carries the site's service name. The
 * wizard checks that the site has a row, loads its record and host names through the hooks, then
 * finds or creates the authority and the server certificate, and binds the certificate last. Each
 * step needs the id found by the one before, so the first failure ends the run and what was
 * created until then stays in the store.
 */
#include "control/NginxWizard/NginxWizard.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "control/classcerts/certstore.h"
#include "core/futils/caller.h"
#include "core/futils/host.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"

namespace NginxWizard {

namespace {

// Used for the authority and the server certificate alike: ten years of 365 days.
constexpr std::int64_t kValidityDays = 3650;
// A stored authority whose key is shorter than this is taken for none.
constexpr std::size_t kMinKeyLength = 20;

// "<tag>: <text>": the form of every failure of the wizard.
futils::Error Tagged(const std::string& tag, const std::string& text) {
  return futils::Fail(fmt::format("{}: {}", tag, text));
}

// The server certificate of the first name, signed by `authority_id`.
futils::Result<> CreateServerCertificate(const std::vector<std::string>& names,
                                         std::int64_t authority_id, const std::string& tag) {
  // `names` must not be empty. The request has room for four names and the rest are dropped: of
  // six names, the last two do not appear in the certificate.
  classcerts::SubCertificateServer request;
  request.CommonName = names[0];
  if (names.size() > 1) request.SubjectAltName = names[1];
  if (names.size() > 2) request.SubjectAltName1 = names[2];
  if (names.size() > 3) request.SubjectAltName2 = names[3];
  request.CertificateMaxDays = kValidityDays;
  // In this request CertID is the id of the signing authority, not of the new certificate.
  request.CertID = authority_id;
  if (auto created = classcerts::CreateServerCertificateHook(request); !created) {
    return Tagged(tag, created.error().text());
  }
  return {};
}

// Whether the site has a row: the wizard must not make an authority named
// after a site that does not exist.
futils::Result<bool> SiteExists(const dbpool::HandlePtr& db, std::int64_t id) {
  auto st = db->Prepare("SELECT ID FROM nginx_services WHERE ID=?");
  if (!st) return st.error();
  if (auto bound = st->Bind(1, id); !bound) return bound.error();
  auto row = st->Step();
  if (!row) return row.error();
  // False means that the query worked and found no row; a failing database is an error instead.
  return *row;
}

}  // namespace

futils::Result<> WizardCreateSelfSigned(std::int64_t siteID) {
  const std::string tag = futils::GetCalleRuntime();
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{}: {}", tag, db.error().text());
    return Tagged(tag, db.error().text());
  }
  auto exists = SiteExists(*db, siteID);
  if (!exists) {
    rplog::Error("{}: {}", tag, exists.error().text());
    return Tagged(tag, exists.error().text());
  }
  if (!*exists) {
    const futils::Error refused = Tagged(tag, fmt::format("site {} not found", siteID));
    rplog::Error("{}", refused.text());
    return refused;
  }

  // The record starts with just the id and the open handle; the hook fills in the rest.
  NginxSingleMainConf seed;
  seed.ID = siteID;
  seed.Db = *db;
  const NginxSingleMainConf site = SingleHook(std::move(seed));
  const std::string hostname = futils::CurrentHostname();
  std::vector<std::string> names = GetDomainsHook(site);
  // Added last, so the machine's name becomes the common name only when the site has no host
  // names. It also keeps names[0] valid.
  names.push_back(hostname);
  const std::string& authority = site.Servicename;

  auto stored = classcerts::LoadCertificateFromDBHook(authority, 0);
  // A failed load gives an empty record, whose CertID of 0 leads to creation below.
  classcerts::CertificateRecord ca = stored ? *stored : classcerts::CertificateRecord{};
  if (ca.CertID == 0 || ca.PrivateKeyData.size() < kMinKeyLength) {
    rplog::Info("{} Create Certificate [{}]", tag, authority);
    classcerts::CertificateRecord request;
    request.CommonName = authority;
    request.SubjectAltName = hostname;
    request.CertificateMaxDays = kValidityDays;
    if (auto created = classcerts::CreateSelfSignedCertificateHook(request); !created) {
      rplog::Error("{}: {}", tag, created.error().text());
      return Tagged(tag, created.error().text());
    }
    // Loaded again by name, because the id used for signing is the one in the store.
    auto reloaded = classcerts::LoadCertificateFromDBHook(authority, 0);
    ca = reloaded ? *reloaded : classcerts::CertificateRecord{};
    if (ca.CertID == 0) return Tagged(tag, "No ID after certificate creation");
    // A new authority has signed nothing yet, so the certificate is issued without a lookup first.
    if (auto server = CreateServerCertificate(names, ca.CertID, tag); !server) return server;
  }

  // An error counts as not found, so the caller tries to issue the certificate.
  auto lookup = [&]() -> std::int64_t {
    auto id = classcerts::ClientCertificateIDHook(names[0], authority);
    return id ? *id : 0;
  };
  std::int64_t id = lookup();
  // Reached with 0 when an existing authority has no certificate for this name, or when the one
  // just issued cannot be found.
  if (id == 0) {
    if (auto server = CreateServerCertificate(names, ca.CertID, tag); !server) return server;
    id = lookup();
  }
  if (id == 0) return Tagged(tag, "find sub-certificate failed (2)");

  // A binding that was not stored leaves the site without its certificate:
  // that is a failure, not a success.
  if (auto bound = SetInfoHook("ssl_certificate", fmt::format("SUB:{}", id), siteID); !bound) {
    rplog::Error("{}: {}", tag, bound.error().text());
    return Tagged(tag, bound.error().text());
  }
  return {};
}

}  // namespace NginxWizard
