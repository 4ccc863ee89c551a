// A site's gzip directives: compression off, of a default set of types, or
// of the MIME types the administrator chose in the web console. The
// reverse-proxy, static, PHP and DNS-over-HTTPS writers call Build through
// sitehooks::Section::kGZIP, and so does the command-line flag "nginx-dump-gzip";
// any thread.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace ConfiguratorGZIP {

// The types compressed when the site keeps no list of its own.
inline constexpr const char* kDefaultTypes =
    "text/plain text/css application/javascript text/xml application/xml+rss";

// "\tgzip off;" while Gzip is 0, or when the list (base64 of a serialized
// array of {"mime", "enable"} entries) does not decode or holds no enabled
// type. Otherwise the compression lines, zero level and minimum length
// replaced by 6 and 50:
//   "\tgzip on;\n\tgzip_vary off;\n\tgzip_min_length 50;\n\tgzip_proxied any;\n"
//   "\tgzip_comp_level 6;\n\tgzip_buffers 4 32k;\n\tgzip_http_version 1.0;\n"
//   "\tgzip_types text/html;\n\tgzip_disable \"MSIE [1-6].\";"
// with the enabled types in ascending entry number (kDefaultTypes and a
// comment line first when the list is empty). A type that is not a MIME
// type is left out with a comment and a warning.
std::string Build(const NginxStructs::NginxSingleMainConf& site);

// Fills sitehooks::Section::kGZIP with Build.
void RegisterHooks();

}  // namespace ConfiguratorGZIP
