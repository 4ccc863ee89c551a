/*
 * Turns single fields of a site record into nginx directive lines. Outgoing and port-80 interfaces
 * are resolved to addresses first, while a redirect rule is normalised, split into ports and
 * target, and rebuilt as one return line per port. Redirect targets all pass through
 * parseRedirectsUri and end in ReturnLine, the one place where they are checked and quoted. An
 * empty return line means the target was unusable, and callers have to test for it. Nothing is
 * kept between calls except the compiled patterns.
 */
#include "mainconf/GlobalConfigs/sitehelpers.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <cctype>

#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/ipclass/interfaces.h"

namespace GlobalConfigs {

using NginxStructs::NginxSingleMainConf;

namespace {

using futils::Join;

// The text starts with a blank, so callers can put it straight after the port number.
std::string DefaultServer(const NginxSingleMainConf& site) {
  return site.IsDefault == 1 ? " default_server" : "";
}

// The parts of a URL that the redirect line uses. The port is the one the
// URL names, empty when it names none.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};

futils::Result<UrlParts> ParseUrl(std::string_view text) {
  UrlParts u;
  std::string_view rest = text;
  const std::size_t colon = rest.find(':');
  if (colon == 0) return futils::Fail("missing protocol scheme");
  // A colon past position 0 proves that rest[0] exists. If a character before the colon cannot
  // belong to a scheme, nothing is removed and the colon stays part of the rest.
  if (colon != std::string_view::npos && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme = true;
    for (char c : rest.substr(0, colon)) {
      scheme = scheme &&
               (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (scheme) {
      for (char c : rest.substr(0, colon)) {
        u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
      rest.remove_prefix(colon + 1);
    }
  }
  // Fragment and query go before the authority is split, so an '@' or ':' inside a query cannot be
  // taken for part of the host. When the mark is absent, find gives npos and substr keeps the
  // whole text.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    // The last '@' ends the user info, which is dropped and so never appears in the redirect.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return futils::Fail("missing ']' in host");
      u.host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':')
          return futils::Fail(fmt::format("invalid port \"{}\" after host", after));
        port = after.substr(1);
      }
    } else {
      const std::size_t pc = authority.rfind(':');
      u.host = std::string(authority.substr(0, pc));
      if (pc != std::string_view::npos) port = authority.substr(pc + 1);
    }
    for (char c : port) {
      if (c < '0' || c > '9')
        return futils::Fail(fmt::format("invalid port \":{}\" after host", port));
    }
    u.port = std::string(port);
  } else {
    u.path = std::string(rest);
  }
  return u;
}

// The return line for an argument; empty when the argument cannot stand in
// nginx text (variables are the administrator's to use).
std::string ReturnLine(const std::string& argument) {
  if (auto ok = futils::CheckNginxValue(argument, true); !ok) {
    rplog::Warn("{} redirect target left out: {}", futils::GetCalleRuntime(), ok.error().text());
    return "";
  }
  return fmt::format("\treturn 302 {};", futils::NginxQuote(argument));
}

// Brings its own colon, so a dropped port leaves no stray one: "8443" gives ":8443" and "443"
// gives nothing.
std::string PortPart(const std::string& port) { return port == "443" ? "" : ":" + port; }

}  // namespace

std::string Bind(const NginxSingleMainConf& site) {
  std::vector<std::string> l;
  // The name ends up inside an nginx comment, where a raw line break would turn the remainder into
  // a directive; hence CommentSafe.
  l.push_back(
      fmt::format("#\tOutGoingInterface = {}", futils::CommentSafe(site.OutGoingInterface)));
  l.push_back(fmt::format("#\tOutGoingTransparent = {}", site.OutGoingTransparent));
  // A name of fewer than three characters counts as no interface. Then only the transparent flag
  // can add a proxy_bind line, and without it the result is just the two comment lines.
  if (site.OutGoingInterface.size() < 3) {
    if (site.OutGoingTransparent == 1) {
      l.push_back(fmt::format("#\t{} OutGoingTransparent is enabled: [{}]",
                              futils::GetCalleRuntime(), site.OutGoingTransparent));
      l.push_back("\tproxy_bind $remote_addr transparent;");
    }
    return Join(l);
  }
  // InterfaceToIPv4 answers an address (127.0.0.1 for an unknown
  // interface), never the console's text.
  const std::string address = ipclass::InterfaceToIPv4(site.OutGoingInterface);
  l.push_back(fmt::format("\tproxy_bind {}{};", address,
                          site.OutGoingTransparent == 1 ? " transparent" : ""));
  return Join(l);
}

std::string ListenPortForceHttp(const NginxSingleMainConf& site) {
  std::vector<std::string> l;
  if (site.ListentPorts) {
    for (const auto& port : *site.ListentPorts) {
      if (port.Port != 80) continue;
      std::string prefix;
      if (port.Interface.size() > 3) {
        const std::string address = ipclass::InterfaceToIPv4(port.Interface);
        if (address == "127.0.0.1") continue;
        prefix = address + ":";
      }
      l.push_back(fmt::format("\tlisten {}80{};", prefix, DefaultServer(site)));
    }
  }
  // Reached with no port list, no port-80 entry or only skipped ones, so the result has a listen
  // line in every case.
  if (l.empty()) {
    return fmt::format("#\tNot Port found for the redirect, assume default\n\tlisten 80{};",
                       DefaultServer(site));
  }
  return Join(l);
}

futils::Result<std::string> Redirect80To443ServerNames(const NginxSingleMainConf& site) {
  if (site.ServerNamesAll.empty()) {
    return futils::Fail(fmt::format("{} No ServerNames", futils::GetCalleRuntime()));
  }
  return site.ServerNamesAll;
}

futils::Result<std::string> RedirectUri(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  if (site.RedirectQueries.size() < 2) {
    return futils::Fail(fmt::format("No  redirect queries ({})", site.RedirectQueries));
  }
  // White space of every kind goes, so no line break reaches the text.
  std::string rule;
  for (char c : site.RedirectQueries) {
    if (!std::isspace(static_cast<unsigned char>(c))) rule.push_back(c);
  }
  static const re2::RE2 kSchemeForm("^([0-9,]+)=(http|https):([0-9]+)$");
  static const re2::RE2 kPortForm("^([0-9,]+)=([0-9]+)$");
  static const re2::RE2 kConditional("^([0-9,]+)=(.+)");
  std::string ports, scheme, port, target;
  if (RE2::FullMatch(rule, kSchemeForm, &ports, &scheme, &port)) {
    rule = fmt::format("{}={}://$host{}$request_uri", ports, scheme, PortPart(port));
  }
  if (RE2::FullMatch(rule, kPortForm, &ports, &port)) {
    rule = fmt::format("{}=$scheme://$host{}$request_uri", ports, PortPart(port));
  }
  // The short forms write into ports too, so it is emptied first; from here on, empty ports means
  // a rule without a port condition.
  ports.clear();
  if (!RE2::PartialMatch(rule, kConditional, &ports, &target)) ports.clear();
  rplog::Debug("{} Redirect ConditionalPort=[{}] Url=[{}]", tag, ports, target);
  // An unusable target without ports comes back as a successful empty text, whereas the same
  // target behind a port list is an error below.
  if (ports.empty()) return parseRedirectsUri(rule);

  const std::string line = parseRedirectsUri(target);
  if (line.empty()) {
    return futils::Fail(fmt::format("No NginxConfig.RedirectQueries==0 ({})", line));
  }
  // Entries that are not positive are dropped, so "0=https:443" leaves an empty list and only the
  // comment line is returned.
  const auto list = stringToPortsList(ports);
  std::string numbers;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) numbers += ' ';
    numbers += std::to_string(list[i]);
  }
  std::vector<std::string> l;
  l.push_back(fmt::format("# Ports=[[{}]] {}", numbers, tag));
  for (auto p : list) {
    l.push_back(fmt::format("\tif ($server_port = \"{}\") {{", p));
    l.push_back("\t" + line);
    l.push_back("\t}");
  }
  return Join(l);
}

std::string parseRedirectsUri(std::string_view target) {
  const std::string t(target);
  // Text with one of these variables is an nginx expression, not a URL, so it skips ParseUrl and
  // keeps its path as written.
  if (t.find("$scheme") != std::string::npos || t.find("$host") != std::string::npos) {
    return ReturnLine(t);
  }
  if (t.rfind("http", 0) == 0 || t.find('/') != std::string::npos) {
    auto url = ParseUrl(t);
    if (!url) {
      rplog::Error("# Error parsing URL: {} {}", futils::CommentSafe(t), url.error().text());
      return "";
    }
    // A variable in a host would be read by nginx; a URL host never has one.
    if (url->host.find('$') != std::string::npos) {
      rplog::Warn("{} redirect host left out: {}", futils::GetCalleRuntime(),
                  futils::CommentSafe(url->host));
      return "";
    }
    // An empty port and port 0 both become 0 and are left out of the target.
    const std::int64_t port = url->port.empty() ? 0 : futils::StrToInt(url->port);
    // A scheme shorter than four characters, or none as in "//a.example", is replaced by $scheme.
    // $request_uri is added only when the URL had no path.
    return ReturnLine(fmt::format("{}://{}{}{}", url->scheme.size() >= 4 ? url->scheme : "$scheme",
                                  url->host, port > 0 ? fmt::format(":{}", port) : "",
                                  url->path.empty() ? "$request_uri" : ""));
  }
  return ReturnLine(fmt::format("$scheme://{}/$request_uri", t));
}

// Order and duplicates are kept, so "80,80" would give two if blocks in RedirectUri.
std::vector<std::int64_t> stringToPortsList(std::string_view text) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::int64_t n = futils::StrToInt(text.substr(start, comma - start));
    if (n > 0) out.push_back(n);
    // Must come before start is moved: npos + 1 wraps to 0 and the loop would begin again without
    // end.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace GlobalConfigs
