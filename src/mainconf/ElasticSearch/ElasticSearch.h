// The nginx front of the local Elasticsearch service (127.0.0.1:9200) on
// port 443: Build writes "ElasticSearch/ElasticSearch.conf" of the mode's
// tree at every main configuration build, a one-line comment when the
// front is off, so that the include of "nginx.conf" always finds a file.
#pragma once

#include <string>
#include <string_view>

#include "core/futils/hook.h"

namespace ElasticSearch {

// The directives text of CertificateBuilder (TLS subsystem): the named
// stored certificate's files written under "/etc/nginx/certificates/<name>"
// and their comment, ssl_certificate and ssl_certificate_key lines.
// Off: empty, which means no certificate.
inline futils::Hook<std::string(const std::string&)> CertificateBuilder{
    "CertificateBuilder", [](const std::string&) { return std::string(); }};

inline constexpr std::string_view kCiphers =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:kEDH+AESGCM:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:"
    "DHE-RSA-AES256-SHA256:DHE-DSS-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:"
    "ECDHE-RSA-RC4-SHA:ECDHE-ECDSA-RC4-SHA:RC4-SHA:HIGH:!aNULL:!eNULL:!EXPORT:!DES:!3DES:!MD5:!PSK";

// What the server block depends on.
struct FrontInput {
  std::string server_name;    // setting ElasticSearchBehindHostname, else the host's name
  std::string dhparam;        // path of the Diffie-Hellman file when it exists, else empty
  std::string certificate;    // directives text of CertificateBuilder (not empty)
  bool authenticate = false;  // setting ElasticsearchAuthenticate is 1
};

// The server block, beginning with a line break and ending with "}". The
// server names (blank-separated) go through the nginx token check: "*"
// alone gives "server_name _;", a name that is not a plain token is left out
// with a comment and a warning. `tag` is the caller tag of the comment.
std::string FrontText(const FrontInput& in, std::string_view tag);

// Writes the file of the mode ("/etc/nginx-temp/builder" when staging, else
// "/etc/nginx") from the settings; into an existing "ElasticSearch"
// directory only. Nothing is reported: nginx's test of the main
// configuration judges the result.
void Build(bool staging);

}  // namespace ElasticSearch
