/*
 * Puts together the opening of a site's nginx configuration as a list of lines that is joined at
 * the end. Build first gathers comments and upstream pools, then the port-80 server, the redirect
 * servers and the status include, and last the open main server block. Most pieces come from
 * sitehooks, which receive the record as it stands at that moment. Side files collect in one
 * vector, passed through Take so that a name occurs once, and go back to the caller unwritten.
 * Values from the record are checked, quoted or turned into safe comment text at several points
 * before they enter a line.
 */
#include "sites/sitehooks/head.h"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/gentext.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/Backends/Backends.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/nginx/NginxStructs/sitetype.h"
#include "storage/ipclass/interfaces.h"

namespace ConfiguratorFirstSection {
namespace {

using NginxStructs::kDohSite;
using NginxStructs::kPhpSite;
// The command and log text in EnsureDohAddress and the upstream in Build spell this address out
// again, so all of them have to change together.
constexpr const char* kDohAddress = "127.0.0.223";

using futils::Join;

// The value in double quotes; check it with CheckNginxValue first.
std::string InQuotes(std::string_view value) {
  // NginxQuote adds quotes where the value needs them: "my site" comes back quoted and stays as it
  // is, while "shop" gets its quotes here. Reading front() relies on a result that is not empty.
  std::string q = futils::NginxQuote(value);
  return q.front() == '"' ? q : "\"" + q + "\"";
}

std::string IncludeHeaders(const NginxSingleMainConf& site) {
  return fmt::format("include {};", HeadersFile(site));
}

// The lines of `piece`; its side files go to `files`, each name once (the
// WAF lines of every server block of a site come with the same loader).
std::string Take(nginxsites::SectionTexts piece, std::vector<nginxsites::NamedText>& files) {
  for (auto& side : piece.side_files) {
    // The first file of a name wins. A later one is dropped without comparing its content, so two
    // different files must not share a name.
    const bool known = std::any_of(files.begin(), files.end(), [&](const nginxsites::NamedText& f) {
      return f.name == side.name;
    });
    if (!known) files.push_back(std::move(side));
  }
  return std::move(piece.text);
}

// Declared ahead because Build needs it and the body stands further down, in a second unnamed
// namespace that is the same one within a source file.
std::string RedirectServers(const NginxSingleMainConf& site,
                            std::vector<nginxsites::NamedText>& files);

// The DNS-over-HTTPS site talks to its own stream server on a private
// loopback address, which must exist on "lo".
void EnsureDohAddress() {
  // Makes repeated builds harmless: once the address exists, no command runs.
  if (ipclass::IsLocalIPAddress(kDohAddress)) return;
  rplog::Info("{} creating the IP address 127.0.0.223", futils::GetCalleRuntime());
  const std::string command =
      fmt::format("{} addr add 127.0.0.223 brd + dev lo", futils::FindProgram("ip"));
  const auto run = futils::ExecuteShell(command);
  // A failure is logged and nothing more. Build still returns its text, with an upstream on the
  // missing address.
  if (!run.ok()) {
    rplog::Error("{}, unable to create Ip address {} [{}]", futils::GetCalleRuntime(),
                 run.error->text(), run.output);
  }
}

}  // namespace

// Takes the record by value because Backends::Build hands back a changed one that replaces it
// halfway through. Order counts: what is called before that point sees the record as passed in,
// what is called after it sees the new one.
HeadResult Build(NginxSingleMainConf site) {
  const std::string tag = futils::GetCalleRuntime();
  // Fetched before the pools are built, though the lines are placed much further down in the main
  // block.
  const std::string tls = sitehooks::SSLDirectives(site);
  // The hiding file is the first side file and is there on the error path too, since the server
  // blocks include it by path.
  std::vector<nginxsites::NamedText> files{Headers(site)};

  std::vector<std::string> l;
  l.push_back(fmt::format("#\t ----------------- {} -----------------", tag));
  l.push_back(fmt::format("#\tEnableModSecurity = {}", site.EnableModSecurity));
  l.push_back(fmt::format("#\tVitrification Active = {}", site.Vitrification));
  l.push_back(fmt::format("#\tVitrificationEnabled for this site = {}", site.VitrificationEnabled));
  l.push_back(fmt::format("#\tSigned JavaScript Browser Challenge for this site = {}", site.JsBC));
  l.push_back(fmt::format("#\tConfig From cache = {}", site.FromCache ? "True" : "False"));

  // PHP and DNS-over-HTTPS sites get no pools from Backends; the latter gets its own upstream
  // below. The Bind call further down leaves out the same two types.
  if (site.Type != kPhpSite && site.Type != kDohSite) {
    auto pools = Backends::Build(site);
    l.push_back(std::move(pools.text));
    site = std::move(pools.record);
  }
  l.push_back("");
  l.push_back("");

  // Asked once and used in one of two places: the port-80 server when Redirect80To443 is 1, the
  // main block when it is 0. An error here does not stop the build.
  const auto redirect = sitehooks::RedirectUri(site);
  if (site.Redirect80To443 == 1) {
    l.push_back("#\t-------------------- Return a 301 to https --------------------");
    const auto names = sitehooks::Redirect80To443ServerNames(site);
    // Without names the port-80 server is replaced by a comment and the build goes on.
    if (!names) {
      l.push_back(fmt::format("#\t{} ERROR {}", tag, futils::CommentSafe(names.error().text())));
    } else {
      l.push_back(fmt::format("#\t Server block --------------- [{}]", tag));
      l.push_back("server {");
      l.push_back(fmt::format("#\t{}", tag));
      l.push_back(UpstreamNameTag(site));
      l.push_back(sitehooks::ListenPortForceHttp(site));
      l.push_back(*names);
      l.push_back(sitehooks::LetsEncryptLocation(site));
      l.push_back(Take(sitehooks::ModSecurityInConfig(site), files));
      l.push_back(fmt::format("\tadd_header X-service-id {};", site.ID));
      if (site.VitrificationEnabled == 1) l.push_back("\tadd_header X-Vitrification \"Y\";");
      // The name ends up in a header value, so one that fails the check is left out with a comment
      // while the server block stays complete.
      if (auto ok = futils::CheckNginxValue(site.Servicename); ok) {
        l.push_back(fmt::format("\tadd_header X-service-name {};", InQuotes(site.Servicename)));
      } else {
        rplog::Warn("{} X-service-name of site {} left out: {}", tag, site.ID, ok.error().text());
        l.push_back(fmt::format("#\tX-service-name left out: {}", ok.error().text()));
      }
      l.push_back("\tlocation / {");
      l.push_back("\t" + IncludeHeaders(site));
      if (site.DenyAccess == 1) l.push_back("\t\tdeny all;");
      if (!redirect)
        l.push_back(fmt::format("#\t{} ", futils::CommentSafe(redirect.error().text())));
      l.push_back(fmt::format("#\tReturn the redirect {};", tag));
      // Without a rule of its own the site still sends visitors to HTTPS, keeping host and request
      // path.
      l.push_back(redirect ? *redirect : "\t\treturn 301 https://$host$request_uri;");
      l.push_back("\t}");
      l.push_back("}");
      l.push_back("");
      l.push_back("");
    }
  }

  l.push_back(RedirectServers(site, files));
  l.push_back(Take(sitehooks::DebugServer(site), files));

  // Checked after the redirect servers and the status include, so their text and side files reach
  // the caller together with the error.
  if (site.ServerNames.empty()) {
    return {Join(l), futils::Fail(fmt::format("{} No ServerNames for this site", tag)),
            std::move(files)};
  }
  l.push_back("");
  if (site.Type == kDohSite) {
    l.push_back(fmt::format("upstream dohloop{}{{", site.ID));
    l.push_back(fmt::format("zone dohloop{} 64k;", site.ID));
    l.push_back(fmt::format("server 127.0.0.223:{};", site.DNSDOHPort));
    l.push_back("keepalive_timeout 60s;");
    l.push_back("keepalive_requests 100;");
    l.push_back("keepalive 10;");
    l.push_back("}\n");
    // Changes the machine and not just the text: building such a site may add an address to the
    // loopback interface.
    EnsureDohAddress();
  }
  l.push_back(fmt::format("#\t Server block --------------- [{}]", tag));
  l.push_back("server {");
  l.push_back(UpstreamNameTag(site));
  l.push_back(site.Listen_port_directive);
  if (site.Type != kPhpSite && site.Type != kDohSite) l.push_back(sitehooks::Bind(site));
  l.push_back(site.ServerNames);
  l.push_back(Take(sitehooks::ModSecurityInConfig(site), files));
  // A limit of 0 leaves both lines out. nginx accepts the directive only if a limit_conn_zone
  // named addr is defined in its configuration.
  if (site.Limit_conn > 0) {
    l.push_back(fmt::format("\tlimit_conn\taddr {};", site.Limit_conn));
    l.push_back("\tlimit_conn_log_level error;");
  }
  l.push_back(sitehooks::SysGuard(site));
  l.push_back("#\t ----------------------- SSL Directives");
  l.push_back(tls);
  std::size_t redirect_len = 0;
  if (!redirect) {
    l.push_back(fmt::format("#\t{} ", futils::CommentSafe(redirect.error().text())));
  } else {
    // The length is for the comment below and is noted even when the rule is not added here.
    redirect_len = redirect->size();
    if (site.Redirect80To443 == 0) l.push_back(*redirect);
  }
  l.push_back(fmt::format("#\t{} GlobalRedirect={}, Redirect80To443={}", tag, redirect_len,
                          site.Redirect80To443));
  l.push_back(fmt::format("\tlocation /loadlimit{} {{", site.ID));
  l.push_back("\t\treturn 503;");
  l.push_back("\t}");
  l.push_back(sitehooks::JsBCHead(site));
  l.push_back(sitehooks::PerSiteExpertCache(site));
  l.push_back(fmt::format("#\t ----------------- {} ----------------- END ------------", tag));
  return {Join(l), std::nullopt, std::move(files)};
}

std::string ServersBlockRedirects(const NginxSingleMainConf& site) {
  std::vector<nginxsites::NamedText> files;
  return RedirectServers(site, files);
}

namespace {

std::string RedirectServers(const NginxSingleMainConf& site,
                            std::vector<nginxsites::NamedText>& files) {
  const std::string tag = futils::GetCalleRuntime();
  // A missing map and an empty one are treated alike.
  if (!site.RedirectsServerNames || site.RedirectsServerNames->empty()) {
    return fmt::format("\n#\tNo redirects for {}\n", futils::CommentSafe(site.Servicename));
  }
  const std::string tls = sitehooks::SSLDirectives(site);
  const std::string include = IncludeHeaders(site);
  std::vector<std::string> l;
  l.push_back("");
  for (const auto& [name, target] : *site.RedirectsServerNames) {
    // Console values: a server name must be one plain token that nginx
    // takes as a name, a target one value without nginx variables of its own.
    if (!futils::IsNginxToken(name) || name.find('$') != std::string::npos ||
        !futils::CheckServerName(name)) {
      rplog::Warn("{} redirect server name left out: {}", tag, futils::CommentSafe(name));
      l.push_back(fmt::format("#\tredirect server name left out: {}", futils::CommentSafe(name)));
      continue;
    }
    // The value check comes first, so its own message is the reason given if it fails; "empty
    // target" is for a value that passed but holds nothing. Skipping affects this entry alone.
    if (auto ok = futils::CheckNginxValue(target); !ok || target.empty()) {
      const std::string why = ok ? "empty target" : ok.error().text();
      rplog::Warn("{} redirect target of {} left out: {}", tag, name, why);
      l.push_back(fmt::format("#\tredirect of {} left out: {}", name, why));
      continue;
    }
    const bool url = target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0;
    const std::string to =
        futils::NginxQuote(url ? target : fmt::format("$scheme://{}$request_uri", target));
    l.push_back(fmt::format("#\t Server block --------------- [{}]", tag));
    l.push_back("server {");
    l.push_back(fmt::format("#\t{}", tag));
    // Carries the tag of the site itself, so requests to a redirect name are counted under that
    // site.
    l.push_back(UpstreamNameTag(site));
    l.push_back(fmt::format("\tserver_name {};", name));
    l.push_back(site.Listen_port_directive);
    l.push_back(Take(sitehooks::ModSecurityInConfig(site), files));
    l.push_back(fmt::format("#\tSSL directives {}bytes", tls.size()));
    l.push_back(tls);
    l.push_back(include);
    l.push_back(LetsEncryptPath(site));
    l.push_back("\tlocation / {");
    l.push_back(fmt::format("\t\treturn 302 {};", to));
    l.push_back("\t}");
    l.push_back("}");
    l.push_back("");
    l.push_back("");
  }
  return Join(l);
}

}  // namespace

std::string LetsEncryptPath(const NginxSingleMainConf& site) {
  std::vector<std::string> l;
  l.push_back("");
  // The "^~" stops nginx from trying regular-expression locations once this prefix matches. Being
  // longer than "/", it also wins over the redirect location of the same server.
  l.push_back("\tlocation ^~ /.well-known/acme-challenge/ {");
  // nginx refuses a directive that no loaded module provides, hence the test before this line is
  // added.
  if (nginxtools::ModSecurityCanBeOn(site.ModuleModSecurity)) l.push_back("\t\tmodsecurity off;");
  l.push_back("\t\tdefault_type \"text/plain\";");
  // An empty value makes nginx leave the header out, so the challenge service is not asked for a
  // compressed answer.
  l.push_back("\t\tproxy_set_header Accept-Encoding \"\";");
  l.push_back("\t\tproxy_set_header X-Real-IP $remote_addr;");
  l.push_back("\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;");
  l.push_back("\t\tproxy_set_header X-Forwarded-Proto $scheme;");
  l.push_back("\t\tproxy_set_header Host $http_host;");
  l.push_back("\t\tproxy_pass http://127.0.0.1:2232;");
  l.push_back("\t}");
  l.push_back("");
  return Join(l);
}

}  // namespace ConfiguratorFirstSection
