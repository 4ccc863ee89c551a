/*
 * Tests whether each site is reachable under its own names and whether those names resolve in
 * public DNS. CheckFrontend reads listen addresses and server names from the compiled Nginx files,
 * lets GetSiteID ask each pair which site answers, and saves the verdict in the site record. The
 * two passes pick sites by their stored state, resolve their domains first, then probe and stamp
 * what changed. ResolvMyDomains asks a DoH server for each host and passes the address to
 * checkOutside, which has a remote host look at the site. Functions taking a Site by value work on
 * a copy, so their changes reach others only through the saved configuration.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/algorithm/string/finder.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/aencryption/aencryption.h"
#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "sites/NginxLocalConf/NginxLocalConf.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"
#include "stats/nginxWatchdog/probe.h"
#include "storage/dnsclient/dnsclient.h"
#include "storage/httpclient/requests.h"
#include "storage/httpclient/rest.h"
#include "storage/notifs/notifs.h"

namespace nginxWatchdog {
namespace {

constexpr std::int64_t kProbeTimeOut = 5;
constexpr std::int64_t kDoHTimeOut = 3;

std::string ServerFile(std::int64_t id) {
  return futils::Root(fmt::format("/etc/nginx/reverse.d/0-{}.conf", id));
}

std::string StatusServerFile(std::int64_t id) {
  return futils::Root(fmt::format("/etc/nginx/root-directives/ServerDebug.{}.conf", id));
}

// The "unix:" prefix is what GetSiteID looks for to choose the socket request, and it strips these
// five characters again.
std::string StatusSocketTarget(std::int64_t id) {
  return "unix:" + futils::Root(fmt::format("/run/nginx/status-servs/{}.sock", id));
}

// Splits on single blanks: "a  b" gives "a", "", "b".
std::vector<std::string> SplitBlanks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(' ', start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// A setting that is present but empty counts as not set.
std::string SettingOr(std::string_view key, std::string_view fallback) {
  std::string value = sockets::GET_INFO_STR(key);
  return value.empty() ? std::string(fallback) : value;
}

// Marks the frontend failed for `reason` and saves the record.
void MarkFailed(Site& site, std::string_view reason) {
  site.FrontendErr = 1;
  // The detail is kept in Base64, while a cleared, empty detail goes with a working frontend. The
  // site is taken by reference, so the caller's object changes as well.
  site.FrontendErrDetail = futils::Base64Encode(reason);
  (void)NginxLocalConf::SetConfig(site);
}

}  // namespace

// Keeps the unreserved characters of a URL and turns each other byte into a percent sign and two
// hex digits. "a+b" becomes "a%2Bb", and a blank becomes %20, not a plus.
std::string QueryEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte has to be unsigned: a signed char from 0x80 up would be negative and index outside
  // the hex table.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::vector<std::string> CompiledListens(std::int64_t id) {
  static const re2::RE2 kListen(R"(^listen\s+([0-9:.]+))");
  std::vector<std::string> targets;
  const std::string path = ServerFile(id);
  if (!futils::FileExists(path)) return targets;
  const std::string text = futils::FileGetContents(path);
  for (std::string_view raw : futils::SplitLines(text)) {
    const std::string_view line = futils::Trim(raw);
    if (line.empty()) continue;
    std::string address;
    if (!re2::RE2::PartialMatch(line, kListen, &address)) continue;
    rplog::Debug("NginxCompiledListens: Found:  {} site ID: {}", address, id);
    const bool ssl = line.find("ssl") != std::string_view::npos;
    targets.push_back(fmt::format("{}://{}", ssl ? "https" : "http", address));
  }
  return targets;
}

// The first usable server_name line wins, with the status file ahead of the server file.
// "server_name a.test b.test;" gives a.test and b.test. An empty result makes CheckFrontend fail
// the site.
std::vector<std::string> CompiledListensServerNames(std::int64_t id) {
  static const re2::RE2 kServerName(R"(^server_name\s+(.+?);)");
  const std::string debug = StatusServerFile(id);
  if (futils::FileExists(debug)) {
    const std::string text = futils::FileGetContents(debug);
    for (std::string_view raw : futils::SplitLines(text)) {
      const std::string_view line = futils::Trim(raw);
      std::string value;
      if (line.empty() || !re2::RE2::PartialMatch(line, kServerName, &value)) continue;
      // The catch-all name is passed over here only; the server file below may still return it,
      // and CheckFrontend then replaces it.
      if (value == "_") continue;
      rplog::Debug("CompiledListensServerNames: Found server_name: <{}> in <{}>", value, line);
      return SplitBlanks(value);
    }
  }
  const std::string text = futils::FileGetContents(ServerFile(id));
  for (std::string_view raw : futils::SplitLines(text)) {
    const std::string_view line = futils::Trim(raw);
    std::string value;
    if (re2::RE2::PartialMatch(line, kServerName, &value)) return SplitBlanks(value);
  }
  return {};
}

// Requests only the headers of a target and reads from them which site answered. The caller
// recognises a failed request, or an answer without a known ID header, by an ID and a time that
// are both zero.
SiteAnswer GetSiteID(std::string_view target_in, std::string_view name) {
  static const re2::RE2 kBarePort(R"((.+?)://([0-9]+)$)");
  const std::string tag = futils::GetCalleRuntime();
  std::string target(futils::Trim(target_in));
  std::string scheme, port;
  if (re2::RE2::PartialMatch(target, kBarePort, &scheme, &port)) {
    target = fmt::format("{}://127.0.0.1:{}", scheme, port);
  }
  rplog::Debug("{} Servername:{}  ->  [{}]", tag, name, target);

  httpclient::ProxySettings settings;
  // Nginx picks the server block by this header, so one address can be tested for several names.
  settings.HostHeader = std::string(name);
  httpclient::Probe probe;
  std::string kind;
  if (target.starts_with("unix:")) {
    kind = "UNIX ->";
    probe = httpclient::GetHeadersUnix(target.substr(5), settings);
  } else {
    kind = "GET HTTP ->";
    settings.BindInterface = "127.0.0.1";
    settings.TimeOut = kProbeTimeOut;
    // A followed redirect would bring back the headers of some other location and with them a
    // wrong ID or none.
    settings.NoRedirect = true;
    probe = httpclient::GetHeaders(target, settings);
  }
  if (probe.error) {
    rplog::Error("{} {} {} [{}] {}", tag, kind, target, name, probe.error->text());
    return {};
  }
  if (probe.headers.empty()) {
    rplog::Error("{} {} {} [{}] {}", tag, kind, target, name, "No header in response");
    return {};
  }
  const auto& h = probe.headers;
  // Read before the IDs because both returns below carry it. A time without an ID header is
  // dropped at the end of the function.
  std::int64_t time = 0;
  if (auto it = h.find("X-CONFIG-TIME"); it != h.end()) {
    rplog::Debug("{} X-CONFIG-TIME: {}", tag, it->second);
    time = futils::StrToInt(it->second);
  }
  // Takes precedence over X-SERVICE-ID when the response has both.
  if (auto it = h.find("X-CONFIG-ID"); it != h.end()) {
    rplog::Debug("{} X-CONFIG-ID: {}", tag, it->second);
    return {futils::StrToInt(it->second), time};
  }
  if (auto it = h.find("X-SERVICE-ID"); it != h.end()) {
    rplog::Debug("{} X-SERVICE-ID: {}", tag, it->second);
    return {futils::StrToInt(it->second), time};
  }
  for (const auto& [header, value] : h) {
    rplog::Error("{} {} {} [{}] Unknown header [{}]=[{}]", tag, kind, target, name, header, value);
  }
  return {};
}

// One answer with the right ID is enough to pass, and a wrong ID only moves on to the next pair,
// but a request without an answer fails the site at once. Since the parameter is a copy, the
// caller's record keeps its old error fields.
futils::Result<> CheckFrontend(Site site) {
  const std::string tag = futils::GetCalleRuntime();
  // A disabled site loses its stamps and counts as success, which is why both passes test Enabled
  // as well as the result.
  if (site.Enabled == 0) {
    StampRemove(site.ID);
    return {};
  }
  // The status socket comes first, so a site answering there with its own ID passes without any
  // TCP request.
  std::vector<std::string> targets{StatusSocketTarget(site.ID)};
  for (auto& t : CompiledListens(site.ID)) targets.push_back(std::move(t));
  const std::vector<std::string> names = CompiledListensServerNames(site.ID);
  rplog::Debug("{}():: Checking Site ID {} Listen {} interfaces, {} hosts", tag, site.ID,
               targets.size(), names.size());

  if (names.empty()) {
    constexpr std::string_view kNoName = "No ServerName directive";
    MarkFailed(site, kNoName);
    notifs::SquidAdminMysql(
        notifs::kFailure, fmt::format("Frontend issue on reverse-proxy {} rule", site.Servicename),
        kNoName, tag, 0);
    return futils::Fail(std::string(kNoName));
  }

  std::vector<std::string> others;
  for (const std::string& target : targets) {
    for (const std::string& raw : names) {
      std::string name(futils::Trim(raw));
      if (name.empty()) continue;
      // Stands in for the catch-all with a made-up host name, different for each target, that no
      // ordinary server_name should match, so the default server answers.
      if (name == "_") name = futils::Md5String(target) + ".com";
      const SiteAnswer answer = GetSiteID(target, name);
      rplog::Debug("{} id:{} Checking interface:{} [host:{}] --> {}", tag, site.ID, target, name,
                   answer.id);
      rplog::Debug("{} id:{} Tid = {}", tag, site.ID, answer.id);
      rplog::Debug("{} id:{} xTime = {}", tag, site.ID, answer.time);
      // Checked before the ID comparison, so a dead target is reported as a connection error and
      // not listed as foreign site 0.
      if (answer.id == 0 && answer.time == 0) {
        MarkFailed(site, "{connection_error}");
        return futils::Fail(
            fmt::format("[{}]: Connnection Error ID:{} on reverse-proxy {} rule ({} - {})", tag,
                        site.ID, site.Servicename, target, name));
      }
      if (answer.id == site.ID) {
        rplog::Debug("{}({}) Success Detected ID:{} Time:{}", tag, site.ID, answer.id, answer.time);
        site.FrontendErr = 0;
        site.FrontendErrDetail.clear();
        (void)NginxLocalConf::SetConfig(site);
        return {};
      }
      rplog::Debug("{} id:{} {} expected {} FALSE", tag, site.ID, answer.id, site.ID);
      const std::string seen = std::to_string(answer.id);
      // Several names usually reach the same wrong site; each ID is listed once in the error.
      if (std::find(others.begin(), others.end(), seen) == others.end()) others.push_back(seen);
    }
  }
  // Reached only when all names were blank after trimming, because each request either returns or
  // leaves an ID in the list.
  if (others.empty()) {
    MarkFailed(site, "Unknown Error");
    return futils::Fail(
        fmt::format("Frontend issue (unknown) on reverse-proxy {} rule", site.Servicename));
  }
  std::string ids;
  for (const auto& id : others) ids += (ids.empty() ? "" : ",") + id;
  // For site 7 answered by 12 and 40 the text reads "{unavailable} 12,40!=7"; the doubled braces
  // are fmt's way to print single ones.
  MarkFailed(site, fmt::format("{{unavailable}} {}!={}", ids, site.ID));
  return futils::Fail(fmt::format("Frontend issue on reverse-proxy {} rule", site.Servicename));
}

void SingleFrontend(std::int64_t id) { (void)CheckFrontend(NginxLocalConf::GetConfig(id)); }

void CheckFrontendsOK() {
  for (Site site : NginxLocalConf::GetFrontendErrOk()) {
    ResolvMyDomains(site);
    auto probed = CheckFrontend(site);
    if (site.Enabled == 0 || probed) continue;
    const std::string error = probed.error().text();
    // CheckFrontend changed its own copy and saved a short reason. Here the full error text is put
    // into this record and saved over it.
    site.FrontendErr = 1;
    site.FrontendErrDetail = futils::Base64Encode(error);
    (void)NginxLocalConf::SetConfig(site);
    StampDB(kTestFrontend, site.ID, error, kResultFailure);
  }
}

void CheckFrontendsBAD() {
  const std::string tag = futils::GetCalleRuntime();
  for (Site site : NginxLocalConf::GetFrontendErrBAD()) {
    ResolvMyDomains(site);
    auto probed = CheckFrontend(site);
    // Without the Enabled test a disabled site would be announced as revived, since its check
    // returns success.
    if (!probed || site.Enabled == 0) continue;
    const std::string text = fmt::format("Revived Frontend for domain {}", site.Servicename);
    StampDB(kTestFrontend, site.ID, text, kResultSuccess);
    SlaSyslog(fmt::format("[{}]: {} [OK]", tag, text));
    site.FrontendErr = 0;
    site.FrontendErrDetail.clear();
    (void)NginxLocalConf::SetConfig(site);
  }
}

// The result always begins with "RESOLVED:" and the address, followed by "||" and either the
// remote body or "ERROR:" with the reason. Failures therefore travel as text, and the caller can
// store each outcome the same way.
std::string checkOutside(std::string_view address, std::string_view name, const Site& site) {
  const std::string tag = futils::GetCalleRuntime();
  rplog::Debug("{} Checkind Domain {} for Servicename: {}", tag, name, site.Servicename);
  const std::string host = sockets::GET_INFO_STR(kOutsideCheckHostKey);
  if (host.empty()) {
    return fmt::format("RESOLVED:{}||ERROR:outside check host not set", address);
  }
  auto sealed_name = aencryption::EncryptForPHP(name);
  if (!sealed_name)
    return fmt::format("RESOLVED:{}||ERROR:{}", address, sealed_name.error().text());
  auto sealed_site = aencryption::EncryptForPHP(site.Servicename);
  if (!sealed_site)
    return fmt::format("RESOLVED:{}||ERROR:{}", address, sealed_site.error().text());
  // Base64 carries "+", "/" and "=", which a query would read as other
  // characters or separators.
  const std::string data = QueryEncode(*sealed_name + "||" + *sealed_site);
  httpclient::ProxySettings settings;
  settings.TargetURL = fmt::format("https://{}/checkreverses.php?data={}&timestamp={}", host, data,
                                   QueryEncode(futils::TimeStampToString()));
  settings.TimeOut = kProbeTimeOut;
  settings.NoRedirect = true;
  rplog::Debug("{}: {}", tag, settings.TargetURL);
  auto body = httpclient::GetContent(settings);
  if (!body) return fmt::format("RESOLVED:{}||ERROR:{}", address, body.error().text());
  return fmt::format("RESOLVED:{}||{}", address, *body);
}

// Resolves each host of the site on its own; a failing one is recorded and the loop goes on. The
// stamp gets the joined problems, or an empty text with a success result when all names resolved.
void ResolvMyDomains(Site site) {
  const std::string tag = futils::GetCalleRuntime();
  rplog::Debug("{} ResolvMyDomains {}", tag, site.ID);
  // Too short to hold a host name, so neither a stamp nor a saved record results.
  if (site.Hosts.size() < 3) {
    SlaSyslog(fmt::format("[{}]: Site {} no host found [{}]", tag, site.Servicename, site.Hosts));
    return;
  }
  futils::PhpValue::Map outcome;
  std::vector<std::string> problems;
  bool failed = false;
  std::vector<std::string> entries;
  boost::algorithm::iter_split(entries, site.Hosts, boost::algorithm::first_finder("||"));
  for (const std::string& entry : entries) {
    // In Nginx a tilde introduces a regular expression, which cannot be resolved as a name.
    // Entries of up to three characters, such as empty pieces between separators, are passed over
    // too.
    if (entry.size() <= 3 || entry.find('~') != std::string::npos) continue;
    // A wildcard cannot be queried as such, so a fixed label takes the place of each star and the
    // DNS server is asked for an ordinary subdomain.
    const std::string e = boost::algorithm::replace_all_copy(entry, "*", "zelmartech");
    // Keeps what stands before ">": "a.test>b.test" is queried as a.test, and an entry without
    // that sign is used whole.
    const std::string n = e.substr(0, e.find('>'));

    dnsclient::DOHQueryParams params;
    params.Domain = SettingOr(dnsclient::kPublicDoHHostKey, dnsclient::kPublicDoHHostDefault);
    params.IP = SettingOr(dnsclient::kPublicDoHAddressKey, dnsclient::kPublicDoHAddressDefault);
    params.Path = "/dns-query";
    params.Query = n;
    params.TimeOut = kDoHTimeOut;
    auto answer = dnsclient::DOHQuery(params);
    if (!answer) {
      problems.push_back(fmt::format("{} [DNS error]", n));
      outcome[e] = futils::PhpValue("ERROR: " + answer.error().text());
      SlaSyslog(fmt::format("[{}]: Error DoH resolving {} {}", tag, e, answer.error().text()));
      failed = true;
      continue;
    }
    // The query itself worked but brought no address, so this is reported apart from the DNS error
    // above.
    if (answer->empty()) {
      problems.push_back(fmt::format("{} [DNS not found]", e));
      outcome[e] = futils::PhpValue(std::string("ERROR: Unresolvable IP Address"));
      failed = true;
      continue;
    }
    // Its result goes into the outcome alone: whether the stamp says failure depends only on the
    // name resolution.
    const std::string checked = checkOutside(*answer, n, site);
    rplog::Debug("{} {}", tag, checked);
    SlaSyslog(
        fmt::format("[{}]: {} checking resolution of {} [{}]", tag, site.Servicename, e, *answer));
    outcome[e] = futils::PhpValue(checked);
  }
  std::string content;
  for (const auto& p : problems) content += (content.empty() ? "" : ", ") + p;
  StampDB(kTestResolution, site.ID, content, failed ? kResultFailure : kResultSuccess);
  site.BackendErrDetail = futils::Serialize(outcome);
  (void)NginxLocalConf::SetConfig(site);
}

void ResolvMyDomainsCmdLine(std::int64_t id) { ResolvMyDomains(NginxLocalConf::GetConfig(id)); }

}  // namespace nginxWatchdog
