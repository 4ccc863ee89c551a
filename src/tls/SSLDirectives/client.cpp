/*
 * Turns a site's client-certificate setting into the nginx lines that enforce it. The setting
 * names the authority in one of two ways: a "CC:<n>" value is loaded through classcerts, and other
 * values are read as a row id of nginx_servers_certs. Both paths meet at the length check, after
 * which the PEM text goes to CertClient.crt in its own directory, the ban maps are rewritten and
 * the returned lines refer to both. A setting that yields no authority gives nginx comment lines
 * without a directive.
 */
#include "tls/SSLDirectives/client.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/atomicfile.h"
#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "tls/classcerts/store.h"
#include "tls/nginxcert/nginxcert.h"

namespace SSLDirectives {

namespace {

using futils::Join;

}  // namespace

// The prefix keeps the two id ranges apart: store certificate 7 lands in "CC_7" and table row 7 in
// "7", so neither overwrites the other's CertClient.crt.
std::string ClientAuthorityDir(std::int64_t n, bool store_form) {
  return fmt::format("{}/{}{}", futils::Root(nginxcert::kCertificatesDir), store_form ? "CC_" : "",
                     n);
}

// The ca_crt column holds base64, decoded here. A missing row, a database error or undecodable
// text all give an empty string, which the caller's length check turns into an error line.
std::string ClientAuthority(std::int64_t id) {
  const std::string tag = futils::GetCalleRuntime();
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{}: {}", tag, db.error().text());
    return {};
  }
  auto st = (*db)->Prepare("SELECT ID,ca_crt FROM nginx_servers_certs WHERE ID=?");
  if (st) {
    // A bind error is moved into st so that the single check below handles both prepare and bind
    // failures.
    if (auto bound = st->Bind(1, id); !bound) st = bound.error();
  }
  if (!st) {
    rplog::Error("{}: {}", tag, st.error().text());
    return {};
  }
  auto step = st->Step();
  if (!step || !*step) {
    rplog::Error("{}: Could not find configuration for id:{}", tag, id);
    return {};
  }
  if (st->Int64(0) == 0) return {};
  return futils::Base64Decode(st->Text(1)).value_or("");
}

std::string ClientCertificate(const NginxStructs::NginxSingleMainConf& site) {
  futils::CreateDir(futils::Root(nginxcert::kCertificatesDir));
  const std::string value = nginxcert::CommentText(site.Ssl_client_certificate);
  rplog::Debug("Client Side Certificate: {}", value);
  const std::string first = fmt::format("#\tLoading Server Certificate #{}", value);

  static const re2::RE2 store_re("CC:([0-9]+)");
  std::string digits;
  std::int64_t n = 0;
  std::string authority;
  std::string dir;
  // The match is not anchored: "CC:12" anywhere in the value gives digits "12" and n = 12. With
  // "CC:0" nothing is loaded, and the empty authority is refused by the length check.
  if (re2::RE2::PartialMatch(site.Ssl_client_certificate, store_re, &digits)) {
    n = futils::StrToInt(digits);
    if (n > 0) {
      auto loaded = classcerts::LoadCertificateFromDB(std::to_string(n), 0);
      if (!loaded) {
        return Join(
            {first, fmt::format("#\tError {}", nginxcert::CommentText(loaded.error().text()))});
      }
      authority = loaded->CertificateData;
    }
    dir = ClientAuthorityDir(n, true);
  } else {
    n = futils::StrToInt(site.Ssl_client_certificate);
    // A literal "0" is refused too, so 0 never serves as a row id.
    if (n == 0) {
      return Join(
          {first,
           fmt::format("#\tnginxCertificateClientBuilder Error CertID is not a numeric value {}",
                       value)});
    }
    authority = ClientAuthority(n);
    dir = ClientAuthorityDir(n, false);
    if (!futils::IsDirDirectory(dir)) futils::CreateDir(dir);
  }
  // The BEGIN and END lines of a PEM certificate take 52 characters by themselves, so anything
  // under 50 cannot be one.
  if (authority.size() < 50) {
    return Join({first, "#\tnginxCertificateClientBuilder() Error: Empty Certificate Content"});
  }
  if (!futils::IsDirDirectory(dir)) futils::CreateDir(dir);
  const std::string file = dir + "/CertClient.crt";
  if (auto put = futils::ReplaceFile(file, authority, 0644); !put) {
    rplog::Error("{} {}: {}", futils::GetCalleRuntime(), file, put.error().text());
  }
  // The rules below test $deny_client_cert<ID> and $deny_client_cert0, matching these two calls.
  // nginx rejects a configuration that uses an undefined variable.
  nginxtools::BanCertificates(site.ID, site.TempBuilder);
  nginxtools::BanCertificates(0, site.TempBuilder);
  // Return code 444 makes nginx close the connection without an answer. With "optional" a client
  // that presents no certificate still passes the TLS check; with "on" it gets an error.
  return Join({first, fmt::format("#\tCertificates: {}", n), "\tif ($deny_client_cert0) {",
               "\t\treturn 444;", "\t}", fmt::format("\tif ($deny_client_cert{}) {{", site.ID),
               "\t\treturn 444;", "\t}",
               "#\tSuccess:", fmt::format("\tssl_client_certificate \"{}\";", file),
               fmt::format("\tssl_verify_client\t{};",
                           site.OptionalClientCertificate == 1 ? "optional" : "on"),
               "\tssl_verify_depth 1;"});
}

}  // namespace SSLDirectives
