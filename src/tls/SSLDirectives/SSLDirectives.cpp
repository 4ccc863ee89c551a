/*
 * Builds the TLS part of a server block as text. Build first settles protocols, ciphers and buffer
 * size on its own copy of the record, then leaves early with comment lines if there is no
 * certificate name or no TLS port. Otherwise it collects the lines in output order, taking the
 * certificate lines from nginxcert and the client check from ClientCertificate. Console values
 * that fail validation are replaced by defaults and reported both in the log and as comments in
 * the section.
 */
#include "tls/SSLDirectives/SSLDirectives.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/nginx/NginxStructs/sitetype.h"
#include "tls/SSLDirectives/client.h"
#include "tls/nginxcert/nginxcert.h"

namespace SSLDirectives {

namespace {

using NginxStructs::kDefaultSite;
// Sites of this type get no client-certificate check, even with the option switched on.
constexpr std::int64_t kAgentSite = 16;

using futils::Join;

// Every blank-separated word is a protocol name nginx knows.
bool ProtocolsValid(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kKnown = {"SSLv2",   "SSLv3",   "TLSv1",
                                                             "TLSv1.1", "TLSv1.2", "TLSv1.3"};
  // Stays false for a value made of blanks alone, which then counts as invalid instead of giving
  // an empty directive.
  bool any = false;
  size_t start = 0;
  while (start < value.size()) {
    size_t end = value.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view word = value.substr(start, end - start);
    start = end + 1;
    // Two blanks in a row give an empty word: "TLSv1.1  TLSv1.2" passes with two names.
    if (word.empty()) continue;
    bool known = false;
    for (std::string_view k : kKnown) known = known || k == word;
    if (!known) return false;
    any = true;
  }
  return any;
}

// The whole value must match. Quotes, semicolons, blanks and line breaks are not in the set, so
// the value cannot end the quoted string it is written into.
bool CiphersValid(std::string_view value) {
  static const re2::RE2 re("[A-Za-z0-9:+!@._=-]+");
  return re2::RE2::FullMatch(value, re);
}

}  // namespace

std::string Build(NginxStructs::NginxSingleMainConf site) {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<std::string> refused;
  if (site.Ssl_buffer_size == 0) site.Ssl_buffer_size = 16;
  // Fewer than 2 characters counts as not set: the default is taken without a warning.
  if (site.Ssl_protocols.size() < 2) {
    site.Ssl_protocols = kDefaultProtocols;
  } else if (!ProtocolsValid(site.Ssl_protocols)) {
    // Console text inside the directive: only known protocol names may stand there.
    rplog::Warn("{}: ssl_protocols [{}] refused, default used", tag,
                nginxcert::CommentText(site.Ssl_protocols));
    // Kept aside until the section is written, since the name and port checks below may still
    // return early. CommentText keeps the value on one line, so none of it can land outside the
    // comment.
    refused.push_back(fmt::format("#\t{}: ssl_protocols [{}] refused, default used", tag,
                                  nginxcert::CommentText(site.Ssl_protocols)));
    site.Ssl_protocols = kDefaultProtocols;
  }
  if (site.Ssl_ciphers.size() < 2) {
    site.Ssl_ciphers = kDefaultCiphers;
  } else if (!CiphersValid(site.Ssl_ciphers)) {
    rplog::Warn("{}: ssl_ciphers [{}] refused, default used", tag,
                nginxcert::CommentText(site.Ssl_ciphers));
    refused.push_back(fmt::format("#\t{}: ssl_ciphers [{}] refused, default used", tag,
                                  nginxcert::CommentText(site.Ssl_ciphers)));
    site.Ssl_ciphers = kDefaultCiphers;
  }
  // Must come before the name and port checks: the default site then passes both, whatever its
  // record says.
  if (site.Type == kDefaultSite) {
    site.Ssl_certificate = "__DEFAULT__";
    site.CountOfSSLPort = 1;
  }
  const std::string name = nginxcert::CommentText(site.Ssl_certificate);
  rplog::Debug("{}: SSL certificate={}", tag, name);
  if (site.Ssl_certificate.size() < 2) {
    return fmt::format("#\t{}: No certificate returned [{}]", tag, name);
  }

  std::vector<std::string> l;
  if (site.CountOfSSLPort == 0) {
    l.push_back(
        fmt::format("#\t{} No ports using ssl stamped, find 443 certificate:\"{}\"", tag, name));
    // Use443Port stands in for a counted TLS port. The "stamped" comment stays at the top of the
    // section in that case.
    if (site.Use443Port) site.CountOfSSLPort = 1;
    if (site.CountOfSSLPort == 0) {
      l.push_back(fmt::format("#\t{}: No ports using SSL!", tag));
      return Join(l);
    }
  }
  l.push_back("#");
  l.push_back("#\tSSL ----------------------------------");
  l.push_back(fmt::format("#\t{} sslcertificate = <{}>", tag, name));
  // Takes the name as stored; the CommentText form is for comments and the log only.
  l.push_back(nginxcert::CertificateBuilder(site.Ssl_certificate).Directives);
  l.push_back("\tssl_session_cache shared:SSL:50m;");
  l.push_back("\tssl_session_timeout  5m;");
  for (std::string& line : refused) l.push_back(std::move(line));
  l.push_back(fmt::format("\tssl_protocols  {};", site.Ssl_protocols));
  l.push_back(fmt::format("\tssl_ciphers '{}';", site.Ssl_ciphers));
  // Values other than 1, such as 2, give "off".
  l.push_back(fmt::format("\tssl_prefer_server_ciphers {};",
                          site.Ssl_prefer_server_ciphers == 1 ? "on" : "off"));
  l.push_back(fmt::format("\tssl_buffer_size {}k;", site.Ssl_buffer_size));
  if (site.SslStapling == 1) l.push_back("\tssl_stapling on;");
  if (site.SslStaplingVerifies == 1) l.push_back("\tssl_stapling_verify on;");
  if (site.Hts_enabled == 1) {
    // Not add_header: a location with add_header lines of its own (the
    // proxy location always has one) would drop an inherited one.
    l.push_back(
        "\tmore_set_headers \"Strict-Transport-Security: max-age=31536000; includeSubDomains\";");
  }
  if (site.EnableClientCertificate == 1 && site.Type != kAgentSite) {
    l.push_back("#");
    l.push_back("#\tClient-Side Certificate verification builder");
    l.push_back(ClientCertificate(site));
  }
  return Join(l);
}

}  // namespace SSLDirectives
