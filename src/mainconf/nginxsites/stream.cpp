/*
 * Generates the nginx configuration of a site that forwards raw connections to its backends.
 * ForwardReverseProxy hands BuildSite two steps: ReadStream does the I/O and collects the pieces
 * in a StreamInputs, then StreamTexts turns the record and those pieces into file texts.
 * ReadStream also replaces the record with the one Backends::Build returns, so the second step
 * depends on the first having run. The site ID ties the output together: the log format, the
 * upstream and the file under logformat are all named by it, and the names must agree for nginx to
 * take the configuration.
 */
#include "mainconf/nginxsites/stream.h"

#include <fmt/format.h>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "features/ConfiguratorMaps/ConfiguratorMaps.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/Backends/Backends.h"
#include "sites/sitehooks/features.h"

namespace nginxsites {

using NginxStructs::NginxSingleMainConf;

// The name passes through two layers of quoting, JSON inside nginx, and is checked before either
// is applied. The line comes back without a line break; StreamTexts adds it.
futils::Result<std::string> StreamLogFormat(std::int64_t id, std::string_view name) {
  auto fail = [](std::string_view why) {
    return futils::Fail(fmt::format("site name cannot stand in the stream log format: {}", why));
  };
  // A quote would end nginx's string early, and the rest of the JSON would be read as
  // configuration.
  if (name.find('\'') != std::string_view::npos) return fail("value holds \"'\"");
  // nginx reads "$" in a log format as a variable.
  if (auto ok = futils::CheckNginxValue(name); !ok) return fail(ok.error().text());
  std::string json;
  futils::AppendJsonEscaped(json, name);
  // nginx unescapes "\\" and "\"" inside a quoted string: double every
  // backslash so that the JSON escapes reach the log as written.
  std::string quoted;
  // For the name d"b the JSON step gives d\"b and this loop d\\"b; nginx reads that back as d\"b,
  // which is valid JSON in the log.
  for (char c : json) {
    if (c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  // Doubled braces are fmt's way to write a literal one. Braces in the name need no such care,
  // since it is an argument and not part of the format string. With escape=json nginx escapes the
  // values of its variables itself.
  return fmt::format(
      "\tlog_format quorv_{} escape=json "
      "'{{\"source\":\"nginx\",\"timestamp\":\"$msec\",\"remote_addr\":\"$remote_addr\","
      "\"proxy_upstream_name\":\"{}-{}\",\"src_ip\":\"$remote_addr\",\"remote_port\":\"$remote_"
      "port\",\"session_time\":\"$session_time\",\"server_addr\":\"$server_addr\",\"server_"
      "port\":\"$server_port\",\"bytes_out\":\"$bytes_sent\",\"bytes_in\":\"$bytes_received\","
      "\"request_time\":\"$session_time\",\"upstream_addr\":\"$upstream_addr\",\"upstream_"
      "connect_time\":\"$upstream_connect_time\",\"upstream_bytes_sent\":\"$upstream_bytes_"
      "sent\",\"upstream_bytes_received\":\"$upstream_bytes_received\",\"upstream_first_byte_"
      "time\":\"$upstream_first_byte_time\",\"upstream_status\":\"-\",\"sni\":\"$ssl_preread_"
      "server_name\",\"ssl_protocol\":\"$ssl_preread_protocol\",\"geo_cc\":\"-\",\"category\":"
      "\"-\" ,\"http_method\":\"-\",\"user_agent\":\"-\",\"block_country\":\"0\" }}';",
      id, quoted, id);
}

// The name check comes first so that a refused site leaves no directories behind.
futils::Result<StreamInputs> ReadStream(NginxSingleMainConf& site) {
  auto format = StreamLogFormat(site.ID, site.Servicename);
  if (!format) {
    rplog::Error("{} site {}: {}", futils::GetCalleRuntime(), site.ID, format.error().text());
    return format.error();
  }
  const std::string stream_dir = site.BasePath + "/stream.d";
  futils::CreateDir(stream_dir);
  futils::CreateDir(site.BasePath + "/logformat");
  futils::ChownFolder(stream_dir, "nginx", "nginx");

  StreamInputs in;
  in.log_format = std::move(*format);
  in.geoip = sitehooks::SectionText(sitehooks::Section::kGeoIP, site, in.side_files);
  auto upstream = Backends::Build(site);
  // The caller's record takes over what Build filled in, so StreamAccess below and later
  // StreamTexts work on the completed record.
  site = std::move(upstream.record);
  in.upstream = std::move(upstream.text);
  in.stream_access = Take(ConfiguratorMaps::StreamAccess(site), in.side_files);
  return in;
}

SiteTexts StreamTexts(const NginxSingleMainConf& site, const StreamInputs& in) {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<std::string> l{
      fmt::format("#\t{}", tag),
      in.upstream,
      "",
      "",
      "#\t ---------------------------- PRODUCTION SERVER ---------------------------------",
      fmt::format("#\t Server block --------------- [{}]", tag),
      "server {",
      site.Listen_port_directive,
      "#\t ------------------- FILTERS - UserAgents, Countries, by IP, by URLs -------------------",
      in.geoip,
      in.stream_access,
      "#\t ------------------- FILTERS END -------------------",
  };
  // Zero or less writes no limit at all.
  if (site.Limit_conn > 0) {
    // The stream context of the main configuration declares this zone.
    l.push_back(
        fmt::format("\tlimit_conn addrStream {};\n\tlimit_conn_log_level error;", site.Limit_conn));
  }
  // nginx applies the first access rule that matches, so an allow among the stream_access rules
  // above still lets its address in.
  if (site.DenyAccess == 1) l.push_back("\tdeny all;");
  // Must be the name of the upstream block in in.upstream, such as "upstream backends12 {" for
  // site 12.
  l.push_back(fmt::format("\tproxy_pass backends{};", site.ID));
  // The format named at the end is the one StreamLogFormat defines; nginx rejects an access_log
  // whose format it does not know.
  l.push_back(fmt::format(
      "\taccess_log syslog:server=unix:{},tag=nginxaccess,severity=info,nohostname quorv_{};",
      futils::Root("/run/nginx/syslog.sock"), site.ID));
  l.push_back("#");
  l.push_back("}");
  return WithSideFiles(
      in.side_files,
      {JoinEntries(l), {{fmt::format("logformat/{}.conf", site.ID), in.log_format + "\n"}}});
}

// The record is taken by value, so what ReadStream changes in it does not reach the caller's copy.
BuildResult ForwardReverseProxy(bool staging, NginxSingleMainConf site) {
  return BuildSite(
      staging, std::move(site),
      [](NginxSingleMainConf& s, const SiteFiles&) { return ReadStream(s); }, StreamTexts,
      /*stream=*/true);
}

}  // namespace nginxsites
