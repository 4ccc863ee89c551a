// The certificate files nginx reads. CertificateBuilder turns one stored
// certificate into files under "/etc/nginx/certificates" (the live tree,
// also during staging builds) and the server-block lines naming them; any
// certificate that cannot be used becomes the host's default self-signed
// certificate, so a build always gets usable lines. Called by the TLS
// section of every TLS site and by the Elasticsearch front, from any thread.
#pragma once

#include <string>
#include <string_view>

namespace nginxcert {

// Directory of every certificate file (under the root prefix).
inline constexpr std::string_view kCertificatesDir = "/etc/nginx/certificates";

struct CertificateFiles {
  // Comment lines and the ssl_certificate lines, joined by "\n" without a
  // final newline; empty only when even the default certificate failed.
  std::string Directives;
  std::string CertificateFile;
  std::string KeyFile;
  // The provider bundle's path, set for a stored certificate even when no
  // bundle was written; empty for the default certificate.
  std::string TrustedFile;
};

// The Diffie-Hellman parameter file: Root("/etc/nginx/certificates/dhparam.pem").
std::string DHParamsPath();

// The files of the named certificate (a store name, a row id, "SUB:<n>",
// or "__DEFAULT__"). Never fails: a problem gives the default certificate,
// whose first directive line names the reason, e.g. "#\tCrt is Empty".
CertificateFiles CertificateBuilder(const std::string& name);

// Starts making the parameter file in the background when it is missing;
// returns at once. Builds go on without the file until it is complete.
void CheckDHParams();

// True while the background parameter job runs (for tests and the stop).
bool DHParamsRunning();

// At the daemon's start: when certificate files were made but the parameter
// file is still missing (a job cut short), removes the job's leftover
// temporary files and starts it again.
void ResumeDHParams();

// Ends the running job, if any, and waits until its temporary file is
// removed; no job starts afterwards. For the process's end.
void StopDHParams();

// The directory name of a stored certificate: "*" -> "_ALL_", ":" -> "_",
// then every byte outside [A-Za-z0-9._@+-] -> "_". Empty for a name that
// cannot be a directory ("", ".", ".."). CertificateDirectory("*.example.org")
// returns "_ALL_.example.org"; CertificateDirectory("../x") returns ".._x".
std::string CertificateDirectory(std::string_view name);

// A value made fit for one "#" comment line: control bytes removed, long
// texts cut. CommentText("a\nb") returns "ab".
std::string CommentText(std::string_view value);

}  // namespace nginxcert
