/*
 * Fills a site record with database rows and with two rendered text blocks, and holds a few
 * helpers that work on the disk. The loaders select rows by the site's ID; on a failure they log
 * it and still return the record, so a caller can go on with the next operation. The sub_filter
 * part decodes the stored rules, then checks and escapes each operand before writing it, because a
 * single operand that nginx refuses would keep the whole configuration from loading.
 */
#include "sites/nginxsites/pieces.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/futils/urls.h"
#include "core/log/log.h"
#include "sites/Backends/Backends.h"
#include "sites/sitehooks/proxy.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/handle.h"
#include "storage/dbpool/rows.h"

namespace nginxsites {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using futils::Join;

// The sub_filter line of one pattern and its replacement, or a comment and a
// warning when nginx would refuse one of them.
void AddSubFilterLine(std::vector<std::string>& lines, std::string_view indent,
                      std::string_view pattern, std::string_view replace) {
  auto p = CheckSubFilterOperand(pattern, true);
  // The replacement is checked once the pattern has passed; otherwise r carries the pattern's
  // error, so one branch reports either. An empty replacement is allowed and deletes the matched
  // text.
  auto r = p ? CheckSubFilterOperand(replace, false) : p;
  if (!r) {
    rplog::Warn("{} sub_filter rule left out: {}", futils::GetCalleRuntime(), r.error().text());
    // The comment holds one of the fixed error texts and none of the rule's own bytes, and the
    // remaining rules are still written.
    lines.push_back(fmt::format("#{}sub_filter rule left out: {}", indent, r.error().text()));
    return;
  }
  lines.push_back(fmt::format("{}sub_filter '{}'  '{}';", indent, SubFilterOperand(pattern),
                              SubFilterOperand(replace)));
}

std::string DynamicDestinationHost(const NginxSingleMainConf& site) {
  return Backends::DynamicDestinationVars(site).host;
}

}  // namespace

// Rows are added to those already in the record, so calling this twice on one record lists each
// rule twice.
NginxSingleMainConf GetCacheExcludesRules(const NginxStructs::DbHandle& given,
                                          NginxSingleMainConf site) {
  NginxStructs::DbHandle db = given;
  if (!db) {
    auto ro = SqliteConns::connectRO("nginx.db");
    if (!ro) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), ro.error().text());
      return site;
    }
    db = *ro;
  }
  auto st = dbpool::CachedQuery(
      *db, "SELECT pattern,enabled,regex FROM bypass_cache WHERE serviceid=? AND enabled=1",
      site.ID);
  if (!st) {
    rplog::Error("{}: {}", futils::GetCalleRuntime(), st.error().text());
    return site;
  }
  (void)dbpool::ForEachRow(*st, futils::GetCalleRuntime() + ":", [&](dbpool::Statement& row) {
    NginxStructs::ExcludeCacheRules rule;
    rule.Pattern = row.Text(0);
    rule.Enabled = row.Int64(1);
    rule.Regex = row.Int64(2);
    // The list is created with the first row; a site without enabled rules keeps it unset, not
    // empty.
    if (!site.ExcludeCaches) site.ExcludeCaches.emplace();
    site.ExcludeCaches->push_back(std::move(rule));
  });
  return site;
}

NginxSingleMainConf GetDirBackends(const NginxStructs::DbHandle& db, NginxSingleMainConf site) {
  // Used in the log lines alone; the query that runs binds the ID as a parameter.
  const std::string shown = fmt::format(
      "SELECT hostname,port,directory_id,options,root FROM directories_backends WHERE "
      "serviceid='{}'",
      site.ID);
  if (!db) {
    rplog::Error("{}:{} {}", futils::GetCalleRuntime(), shown, "no database handle");
    return site;
  }
  auto st = dbpool::CachedQuery(*db,
                                "SELECT hostname,port,directory_id,options,root FROM "
                                "directories_backends WHERE serviceid=?",
                                site.ID);
  if (!st) {
    rplog::Error("{}:{} {}", futils::GetCalleRuntime(), shown, st.error().text());
    return site;
  }
  (void)dbpool::ForEachRow(*st, futils::GetCalleRuntime() + ":", [&](dbpool::Statement& row) {
    NginxStructs::NginxBackendsDirectories entry;
    entry.Hostname = row.Text(0);
    entry.Port = row.Text(1);
    entry.Directory_id = row.Int64(2);
    entry.Options = row.Text(3);
    entry.Root = row.Text(4);
    // Options stays encoded in the entry; the decoded copy serves just to find UseSSL. Text that
    // is not base64 counts as empty, and without the key the field keeps its default.
    auto plain = futils::Base64Decode(entry.Options);
    const auto options = futils::UnserializeMap1(plain ? *plain : std::string());
    if (auto it = options.find("UseSSL"); it != options.end()) {
      entry.UseSSL = futils::StrToInt(it->second);
    }
    if (!site.BackendsDir) site.BackendsDir.emplace();
    site.BackendsDir->push_back(std::move(entry));
  });
  return site;
}

NginxSingleMainConf GetServiceName(const NginxStructs::DbHandle& db, NginxSingleMainConf site) {
  if (!db) {
    rplog::Error("{}:SELECT servicename FROM nginx_services WHERE ID=.. {}",
                 futils::GetCalleRuntime(), "no database handle");
    return site;
  }
  auto st = dbpool::CachedQuery(*db, "SELECT servicename FROM nginx_services WHERE ID=?", site.ID);
  if (!st) {
    rplog::Error("{}:SELECT servicename FROM nginx_services WHERE ID=.. {}",
                 futils::GetCalleRuntime(), st.error().text());
    return site;
  }
  (void)dbpool::ForEachRow(*st, futils::GetCalleRuntime() + ":",
                           [&](dbpool::Statement& row) { site.Servicename = row.Text(0); });
  return site;
}

NginxSingleMainConf ProxydIntro(NginxSingleMainConf site) {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<std::string> f;
  f.emplace_back();
  f.push_back(fmt::format("# {}\t-------- -------- Start", tag));
  f.push_back(fmt::format("#\t{} WebSocketsSupport={}", tag, site.WebSocketsSupport));
  f.push_back(sitehooks::HeadersSecurity(site));
  // An empty value makes nginx send no Connection header to the backend. The WebSocket branch adds
  // a second line with its own value.
  f.emplace_back("\tproxy_set_header Connection \"\";");
  if (site.WebSocketsSupport == 1) {
    f.emplace_back("\tproxy_set_header Upgrade $http_upgrade;");
    // $connection_upgrade is not built into nginx: a map in the configuration has to define it, or
    // nginx refuses to load.
    f.emplace_back("\tproxy_set_header Connection $connection_upgrade;");
  }
  f.emplace_back("\tproxy_set_header X-Real-IP $remote_addr;");
  f.emplace_back("\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;");
  f.emplace_back("\tproxy_set_header X-Forwarded-Proto $scheme;");
  // Asks the backend for an uncompressed body, since sub_filter cannot find its patterns in
  // compressed data.
  f.emplace_back("\tproxy_set_header Accept-Encoding \"\";");
  f.push_back(fmt::format("# {}\t-------- -------- END", tag));
  f.emplace_back();
  site.Proxy_d_intro = Join(f, "\n");
  return site;
}

std::string ToolCleanUri(std::string_view text) {
  std::string t = Lower(futils::Trim(text));
  if (t.find("://") == std::string::npos) {
    if (t.find('/') == std::string::npos) return t;
    t = "http://" + t;
  }
  std::string host = futils::ExtractURLComponents(t).host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The empty host is still returned; HttpReverseSubFilter then drops it because it has fewer than
  // four characters.
  if (host.empty()) {
    rplog::Error("NginxToolCleanUri() Error parsing URL: {} {}", t, "no host in URL");
  }
  return host;
}

futils::Result<std::vector<SubFilterRule>> DecodeSubFilterRules(std::string_view text) {
  auto plain = futils::Base64Decode(text);
  if (!plain || plain->empty()) return std::vector<SubFilterRule>();
  auto value = futils::PhpDecode(*plain);
  if (!value) return value.error();
  // Ordered by number and not by key text, so rule 2 comes before rule 10. Of two keys that read
  // as the same number, the later one stays.
  std::map<std::int64_t, SubFilterRule> rules;
  const auto* outer = value->AsMap();
  if (!outer) return std::vector<SubFilterRule>();
  for (const auto& [key, inner_value] : *outer) {
    const auto* inner = inner_value.AsMap();
    if (!inner) continue;
    auto field = [inner](const char* name) {
      auto it = inner->find(name);
      return it == inner->end() ? std::string() : futils::PhpValueText(it->second);
    };
    SubFilterRule rule;
    rule.number = futils::StrToInt(key);
    rule.enabled = futils::StrToInt(field("enable")) != 0;
    rule.pattern = field("pattern");
    rule.replace = field("replace");
    rule.description = field("description");
    rules.insert_or_assign(rule.number, std::move(rule));
  }
  std::vector<SubFilterRule> out;
  out.reserve(rules.size());
  for (auto& [number, rule] : rules) out.push_back(std::move(rule));
  return out;
}

std::string SubFilterOperand(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  // A single pass, so the backslash put before a quote is not doubled in turn: a\'b becomes
  // a\\\'b.
  for (char c : value) {
    if (c == '\r' || c == '\n') continue;
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\'') {
      out.append("\\'");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

futils::Result<> CheckSubFilterOperand(std::string_view value, bool is_pattern) {
  // Tests the escaped form, since that is what nginx reads: ten backslashes count as 20 bytes,
  // plus 2 for the quotes. A pattern of line breaks alone escapes to nothing and is refused as
  // empty.
  const std::string operand = SubFilterOperand(value);
  if (is_pattern && operand.empty()) return futils::Fail("empty sub_filter pattern");
  if (operand.find('\0') != std::string::npos) return futils::Fail("value holds a NUL byte");
  if (operand.size() + 2 > futils::kNginxMaxToken) {
    return futils::Fail("value is longer than 4000 bytes");
  }
  return {};
}

NginxSingleMainConf HttpReverseSubFilter(NginxSingleMainConf site) {
  const std::string tag = futils::GetCalleRuntime();
  // Without the module, sub_filter is an unknown directive and nginx would reject the
  // configuration, so just a comment is written.
  if (!site.ModuleHTTPSub) {
    site.StubModulesRules = fmt::format("#\t{}: ModuleHTTPSub not compiled", tag);
    return site;
  }
  std::vector<std::string> lines;
  if (site.HostHeaderReplace == 1) {
    if (site.ForwardServersDynamics == 1) {
      const std::string dyn = DynamicDestinationHost(site);
      if (auto ok = CheckSubFilterOperand(dyn, true); ok) {
        // $host is expanded per request, so the response shows the name the visitor asked for.
        lines.push_back(fmt::format("\tsub_filter '{}'  $host;", SubFilterOperand(dyn)));
      } else {
        rplog::Warn("{} sub_filter host left out: {}", tag, ok.error().text());
        lines.push_back(fmt::format("#\tsub_filter host left out: {}", ok.error().text()));
      }
    }
    const std::string host = ToolCleanUri(site.HostHeader);
    // A very short pattern would match unrelated text: "a.b" is left out, "a.io" is kept.
    if (host.size() >= 4) {
      if (auto ok = CheckSubFilterOperand(host, true); ok) {
        lines.push_back(fmt::format("\tsub_filter '{}'  $host;", SubFilterOperand(host)));
      } else {
        rplog::Warn("{} sub_filter host left out: {}", tag, ok.error().text());
        lines.push_back(fmt::format("#\tsub_filter host left out: {}", ok.error().text()));
      }
    }
  }
  if (site.ProtoReplaceContent == 1) {
    lines.emplace_back("\tsub_filter 'http://'  'https://';");
    lines.emplace_back("\tsub_filter 'http%3A%2F%2F' 'https%3A%2F%2F';");
  }
  // Two bytes or fewer cannot hold a rule set and count as unset, which leaves just the tag
  // comment.
  if (site.Sub_filters.size() > 2) {
    auto rules = DecodeSubFilterRules(site.Sub_filters);
    if (!rules) {
      rplog::Error("{} Unable to deserialize sub_filters {}", tag, rules.error().text());
      lines.push_back(fmt::format("#\t{} Unserialize failed", tag));
    } else if (rules->empty()) {
      // Text that is not base64 ends here too, as it decodes to no rules. Unlike a PHP decoding
      // error, this is not logged.
      lines.push_back(fmt::format("#\t{} Unserialize failed", tag));
    } else {
      for (const auto& rule : *rules) {
        if (!rule.enabled) continue;
        // The description is free text, and a line break in it would end the comment and start a
        // configuration line, hence CommentSafe.
        lines.push_back(
            fmt::format("#\tRule: {}", futils::CommentSafe(futils::Trim(rule.description))));
        AddSubFilterLine(lines, "\t", rule.pattern, rule.replace);
      }
    }
  } else {
    lines.push_back("#\t" + tag);
  }
  site.StubModulesRules = Join(lines, "\n");
  return site;
}

// Changes the disk although the record is const: a call with Debug off removes the log an earlier
// debug run left.
std::string ServerInDebug(const NginxSingleMainConf& site) {
  const std::string path = futils::Root(fmt::format("/var/log/nginx/{}.debug", site.ID));
  if (site.Debug != 0) return fmt::format("\terror_log {} debug;", futils::NginxQuote(path));
  if (futils::FileExists(path)) futils::DeleteFile(path);
  return {};
}

std::vector<NginxStructs::MapUpstreamZone> BackendsInConf() {
  std::vector<NginxStructs::MapUpstreamZone> out;
  auto files = futils::ScanDir(futils::Root("/etc/nginx/reverse.d"));
  if (!files) return out;
  // Takes the site ID from the file name: 0-12.conf gives 12. Files without such a number are
  // skipped.
  static const re2::RE2 name("^[0-9]+-([0-9]+)");
  static const re2::RE2 server("^server\\s+(.+?)[;|\\s+]");
  for (const auto& path : *files) {
    const std::string base = std::filesystem::path(path).filename().string();
    std::string id_text;
    if (!re2::RE2::PartialMatch(base, name, &id_text)) continue;
    const std::int64_t id = futils::StrToInt(id_text);
    if (id == 0) continue;
    const std::string content = futils::FileGetContents(path);
    std::string_view rest = content;
    while (!rest.empty()) {
      // On a last line without a line break eol is npos: substr takes the whole remainder, and
      // rest becomes empty, which ends the loop.
      const auto eol = rest.find('\n');
      std::string_view line = futils::Trim(rest.substr(0, eol));
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (line.starts_with("#") || line.find("server") == std::string_view::npos) continue;
      std::string host;
      // Captures of three characters or fewer are dropped. An address found twice is listed twice.
      if (re2::RE2::PartialMatch(line, server, &host) && host.size() > 3) {
        out.push_back({host, id});
      }
    }
  }
  return out;
}

void ModSecurityCreateCurDir() {
  const std::time_t now = std::chrono::system_clock::to_time_t(futils::Now());
  std::tm local{};
  // Local time makes the directory change at local midnight. The name takes 9 bytes of the buffer:
  // eight digits and the final NUL.
  localtime_r(&now, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &local);
  const std::string base = futils::Root("/home/zelmar/modsecurity");
  const std::string dir = base + "/" + day;
  futils::CreateDir(dir);
  futils::ChownFolder(base, "www-data", "www-data");
  futils::ChownFolder(dir, "www-data", "www-data");
}

}  // namespace nginxsites
