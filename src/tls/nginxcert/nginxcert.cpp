/*
 * Turns a stored certificate into PEM files and the nginx lines that name them. CertificateBuilder
 * loads the record, brings its key to PKCS8, checks key and chain, and only then writes files
 * under a directory derived from the name. Each step that rejects the certificate returns through
 * DefaultCertificate, which drops the lines gathered so far and gives the self-signed pair with
 * the reason on top. That pair is shared by all builds and made under default_mu; the files of
 * named certificates are written without that lock.
 */
#include "tls/nginxcert/nginxcert.h"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "control/classcerts/certstore.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/host.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "tls/classcerts/certfacts.h"
#include "tls/classcerts/store.h"

namespace nginxcert {

namespace {

// Guards the creation of the default certificate: two builds that find one
// of its files missing must not both make a key pair and overwrite each
// other's half.
std::mutex default_mu;

std::string CertificatesDir() { return futils::Root(kCertificatesDir); }

using futils::Join;

// The text trimmed of surrounding white space, one newline at the end.
std::string FileText(std::string_view text) { return std::string(futils::Trim(text)) + "\n"; }

// Replaces the file whole (temporary file and rename) so nginx never reads
// half of it. Failures are only logged: nginx's test shows a missing file.
void WriteWhole(const std::string& path, std::string_view text, mode_t mode) {
  if (auto put = futils::ReplaceFile(path, FileText(text), mode); !put) {
    rplog::Error("{} {}: {}", futils::GetCalleRuntime(), path, put.error().text());
  }
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again: "*.*" becomes "_ALL_._ALL_". `from` must not be empty, since an empty match
// would be found at every position and the loop would not end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The host's default self-signed certificate, made when one of its files is
// missing; `reason` becomes its first directive line.
CertificateFiles DefaultCertificate(std::string_view reason) {
  futils::CreateDir(CertificatesDir());
  const std::string dir = CertificatesDir() + "/default";
  const std::string cert = dir + "/cacert.pem";
  const std::string key = dir + "/privkey.pem";
  {
    // Held over both the test and the writing, so a build that waited here finds the finished pair
    // and skips making its own.
    std::lock_guard<std::mutex> lock(default_mu);
    // Only the presence of the files counts; a pair that is there is used as it is. One missing
    // file renews both, since a new key needs its own certificate.
    if (!futils::FileExists(cert) || !futils::FileExists(key)) {
      rplog::Debug("nginx_certificate_default: Create new SelfSigned Certificate [{}]", cert);
      futils::CreateDir(dir);
      classcerts::CertificateRecord request;
      request.CountryName = "US";
      request.LocalityName = "Wilmington";
      request.OrganizationName = "Zelmar";
      request.OrganizationalUnit = "Zelmar Web Proxy Unit";
      request.CommonName = futils::CurrentHostname();
      // The creator would write each file in place; both are written here
      // instead, each by rename, so no build sees a key of another pair.
      auto created = classcerts::CreateSelfSignedCertificateHook(request);
      if (!created) {
        rplog::Error("nginx_certificate_default: Failed to create certificate with error [{}]",
                     created.error().text());
        return {};
      }
      auto put_key = futils::ReplaceFile(key, FileText(created->PrivateKeyData), 0600);
      // The certificate is written only once the key is in place; otherwise the key's error is
      // carried over, so the single test below covers both writes.
      auto put_cert = put_key ? futils::ReplaceFile(cert, FileText(created->CertificateData), 0644)
                              : futils::Result<>(put_key.error());
      if (!put_cert) {
        rplog::Error("nginx_certificate_default: Failed to create certificate with error [{}]",
                     put_cert.error().text());
        return {};
      }
    }
  }
  CertificateFiles files;
  files.Directives = Join({fmt::format("#\t{}", CommentText(reason)),
                           fmt::format("\tssl_certificate \"{}\";", cert),
                           fmt::format("\tssl_certificate_key \"{}\";", key)});
  files.CertificateFile = cert;
  files.KeyFile = key;
  return files;
}

}  // namespace

std::string DHParamsPath() { return CertificatesDir() + "/dhparam.pem"; }

std::string CommentText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Unsigned, because with a signed char the bytes from 0x80 up would be negative, pass as smaller
  // than 0x20 and be dropped, which would break UTF-8 names. Removing line breaks keeps a value
  // from ending its comment line and having the rest read as a directive.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) continue;
    out += static_cast<char>(c);
  }
  return futils::CommentSafe(out);
}

std::string CertificateDirectory(std::string_view name) {
  std::string dir(name);
  // Has to come before the byte filter, which would turn "*" into a plain "_". A name like
  // "SUB:12" ends up as "SUB_12".
  ReplaceAll(dir, "*", "_ALL_");
  ReplaceAll(dir, ":", "_");
  for (char& c : dir) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '@' || c == '+' || c == '-';
    if (!keep) c = '_';
  }
  // The filter keeps dots, so these two names come through it unchanged and would mean the
  // certificates directory itself or its parent.
  if (dir.empty() || dir == "." || dir == "..") return {};
  return dir;
}

CertificateFiles CertificateBuilder(const std::string& name) {
  const std::string tag = futils::GetCalleRuntime();
  // Comes before the first return, so builds that end with the default certificate also get the
  // parameter file started.
  CheckDHParams();
  rplog::Debug("nginxcert.CertificateBuilder() Certificate=[{}]", name);
  if (name.empty()) {
    rplog::Debug(
        "nginxcert.CertificateBuilder():: -->nginx_certificate_default(No CertificateName data)");
    return DefaultCertificate("No CertificateName data");
  }
  if (name == "__DEFAULT__") return DefaultCertificate("__DEFAULT__ certificate set");

  futils::CreateDir(CertificatesDir());
  futils::CreateDir(CertificatesDir() + "/default");
  std::vector<std::string> l;
  l.push_back(fmt::format("#\tcertificate = [{}]", CommentText(name)));
  rplog::Debug("nginxcert.CertificateBuilder():: LoadCertificateFromDatabase({})", name);
  auto loaded = classcerts::LoadCertificateFromDB(name, 0);
  // A failed load and a record without certificate text give the same reason line, so the reason
  // does not tell which of the two happened.
  if (!loaded || loaded->CertificateData.empty()) return DefaultCertificate("Crt is Empty");
  const classcerts::CertificateRecord& crt = *loaded;

  // A copy, as a PKCS1 key is replaced by its PKCS8 form; the check below and the key file both
  // use this variable, so what is written is what was checked.
  std::string key = crt.PrivateKeyData;
  if (classcerts::IsPKCS1PrivateKey(key)) {
    rplog::Debug("Private Key is a PKCS1 type");
    l.push_back("#\tPCKCS1 Key data");
    auto converted = classcerts::ConvertPKCS1ToPKCS8(key);
    if (!converted) {
      rplog::Error("Convert Private key PKCS1 to PKCS8 failed with error {}",
                   converted.error().text());
      return DefaultCertificate("Convert Private key PKCS1 to PKCS8 return false");
    }
    key = *converted;
  }
  // Runs before anything is written for this name, so a certificate that fails leaves the files of
  // an earlier build as they were.
  if (auto checked = classcerts::CheckCertKeyAndChain(crt.CertificateData, key, crt.ChainData);
      !checked) {
    rplog::Error("{}", checked.error().text());
    return DefaultCertificate("classcerts.CheckCertKeyAndChain return false");
  }
  rplog::Debug("classcerts.CheckCertKeyAndChain: Return [TRUE]");

  // The site's own certificate has to stay first, because nginx takes the first one in the file as
  // the server's and sends the others as its chain.
  std::string text = crt.CertificateData;
  // Texts of 50 bytes or fewer count as absent: 50 bytes add nothing, 51 are appended. The same
  // limit holds for CAData and CABundle below.
  if (crt.ChainData.size() > 50) {
    l.push_back("#\tAdded Certificate Chain");
    rplog::Debug("Adding Certificate chain {} bytes to certificate", crt.ChainData.size());
    text = text + "\n" + crt.ChainData + "\n";
  }
  if (crt.CAData.size() > 50) {
    l.push_back("#\tAdded Certificate Authority");
    rplog::Debug("Adding Certificate Authority {} bytes to certificate", crt.CAData.size());
    text = text + "\n" + crt.CAData + "\n";
  }

  // The name comes from the console: it may only ever name one directory
  // directly under the certificates directory.
  const std::string dirname = CertificateDirectory(name);
  if (dirname.empty()) {
    rplog::Error("{} certificate name [{}] cannot be a directory name", tag, CommentText(name));
    return DefaultCertificate("Certificate name is not usable as a directory");
  }
  const std::string dir = CertificatesDir() + "/" + dirname;
  futils::CreateDir(dir);
  CertificateFiles files;
  // Despite its extension this file holds the certificate followed by any chain and authority, not
  // a signing request.
  files.CertificateFile = dir + "/certificate.csr";
  files.KeyFile = dir + "/CAkey.pem";
  files.TrustedFile = dir + "/trusted.pem";

  l.push_back(fmt::format("#\t{} Official Certificate", tag));
  l.push_back(fmt::format("#\t{} Provider's CA bundle ({} bytes)", tag, crt.CABundle.size()));
  rplog::Debug("{} Saving Private Key Data to [{}]", tag, files.KeyFile);
  rplog::Debug("{} Saving Certificate Data to [{}]", tag, files.CertificateFile);
  // WriteWhole reports no failure to its caller, so the lines below name the files even when a
  // write failed.
  WriteWhole(files.CertificateFile, text, 0644);
  WriteWhole(files.KeyFile, key, 0600);
  l.push_back(fmt::format("\tssl_certificate \"{}\";", files.CertificateFile));
  l.push_back(fmt::format("\tssl_certificate_key \"{}\";", files.KeyFile));
  // Without a usable bundle the directive is left out; a trusted.pem from an earlier build stays
  // on disk, but these lines no longer name it.
  if (crt.CABundle.size() > 50) {
    WriteWhole(files.TrustedFile, crt.CABundle, 0644);
    l.push_back(fmt::format("\tssl_trusted_certificate \"{}\";", files.TrustedFile));
  }
  files.Directives = Join(l);
  return files;
}

}  // namespace nginxcert
