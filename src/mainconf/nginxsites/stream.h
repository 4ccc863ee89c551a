// The stream forwarder site (type 5): raw TCP/UDP forwarded by nginx's
// stream module to the site's backends, with the site's own JSON access-log
// format. Called by the one-site build (registered for type 5).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites {

// The site's log format line "\tlog_format quorv_<id> escape=json '{...}';"
// whose "proxy_upstream_name" is "<name>-<id>". The name is JSON-escaped
// inside nginx's single-quoted string; a name that cannot stand there (a
// "'", a "$", a line break, ...) fails with "site name cannot stand in the
// stream log format: <reason>".
[[nodiscard]] futils::Result<std::string> StreamLogFormat(std::int64_t id, std::string_view name);

// The site writer: staging flag, record -> the outcome of the build.
BuildResult ForwardReverseProxy(bool staging, NginxStructs::NginxSingleMainConf site);

// What the text of a stream site is made of, read before it is generated.
struct StreamInputs {
  std::string log_format, geoip, upstream, stream_access;
  std::vector<NamedText> side_files;  // the filter's and the access map, for the writer
};

// Everything of ForwardReverseProxy before the text: the tree's stream.d
// and logformat directories, the filters and the backends (the record takes
// what Backends::Build filled). Fails, with nothing done, for a site name
// that cannot stand in the log format.
[[nodiscard]] futils::Result<StreamInputs> ReadStream(NginxStructs::NginxSingleMainConf& site);

// The stream server file and "logformat/<id>.conf"; no I/O.
SiteTexts StreamTexts(const NginxStructs::NginxSingleMainConf& site, const StreamInputs& in);

}  // namespace nginxsites
