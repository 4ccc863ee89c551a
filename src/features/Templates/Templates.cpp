#include "features/Templates/Templates.h"

#include <fmt/core.h>

#include <string_view>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/sockets/settings.h"
#include "sites/Params/Params.h"

namespace Templates {
namespace {

constexpr std::string_view kConsoleDir = "/usr/share/zelmar-core";

// What the console's default pages carry where their own look belongs.
constexpr std::string_view kDefaultMarker = "<!-- TPL_IS_DEFAULT --->";

constexpr std::string_view kDefaultStyle =
    "<style type=\"text/css\">"
    "html,body{height:100%;}"
    "body{font-family:\"Helvetica Neue\",Helvetica,Arial,sans-serif;font-size:14px;"
    "color:#676a6c;height:100%;margin:0;}"
    "*,*:before,*:after{-webkit-box-sizing:border-box;-moz-box-sizing:border-box;"
    "box-sizing:border-box;}"
    ".gray-bg,.bg-muted{background-color:#f3f3f4;}"
    ".font-bold{font-weight:600;}"
    ".middle-box{max-width:400px;z-index:100;margin:0 auto;padding-top:40px;}"
    ".text-center{text-align:center;}"
    "@-webkit-keyframes fadeInDown{0%{opacity:0;-webkit-transform:translateY(-20px);}"
    "100%{opacity:1;-webkit-transform:translateY(0);}}"
    "@keyframes fadeInDown{0%{opacity:0;transform:translateY(-20px);}"
    "100%{opacity:1;transform:translateY(0);}}"
    ".animated{-webkit-animation-duration:1s;animation-duration:1s;"
    "-webkit-animation-fill-mode:both;animation-fill-mode:both;}"
    ".fadeInDown{-webkit-animation-name:fadeInDown;animation-name:fadeInDown;}"
    "h1,h2,h3,h4,h5,h6{font-weight:100;margin-top:20px;margin-bottom:10px;}"
    "h1{font-size:30px;}h2{font-size:24px;}h3{font-size:16px;}"
    "h4{font-size:14px;}h5{font-size:12px;}h6{font-size:10px;}"
    "</style>";

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
    out.append(text, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos);
  text = std::move(out);
}

std::string ConsoleFile(std::string_view relative) {
  return futils::FileGetContents(futils::Root(fmt::format("{}/{}", kConsoleDir, relative)));
}

std::string StyleElement(const std::string& css) {
  return fmt::format("<style type=\"text/css\">{}</style>", css);
}

// With the site's WAF on, an error page must neither lose the refused
// request's audit nor judge the request a second time. ModSecurity's
// connector forgets its transaction on every redirect, audits a request
// refused on its body only at the end of the request, and runs a new
// transaction in the page's location; a redirect to a page path also turns
// the request into a GET. So a request that went through the site's phases
// goes to a named location (same method, URI, headers and body), whose
// transaction is the one audited: only when its own phase 1 passes (a
// request refused on its headers was audited at once), and with its
// messages kept out of the error log, where the refusal already stands. A
// request nginx refused while reading it never reached those phases: it
// keeps the plain page location, where no rule runs.
constexpr std::string_view kWafRoute = "@error_page_waf";

std::string WafAuditRules() {
  const std::string_view audit =
      sockets::GET_INFO_INT("ModSecurityDebug") > 5 ? "On" : "RelevantOnly";
  return fmt::format(
      "\t\tmodsecurity_rules 'SecAction \"id:399990,phase:1,pass,nolog,ctl:auditEngine=Off\"\\n"
      "SecAction \"id:399991,phase:2,pass,nolog,ctl:auditEngine={}\"';",
      audit);
}

// The named location's lines: the page read by Lua, since nginx's static
// files answer a POST with 405.
std::vector<std::string> WafPageLocation(const NginxStructs::NginxSingleMainConf& site,
                                         const std::string& dir) {
  return {fmt::format("\tlocation {} {{", kWafRoute),
          "\t\tallow all;",
          "\t\tdefault_type text/html;",
          fmt::format("\t\terror_log syslog:server=unix:{},tag=nginxerror,nohostname crit;",
                      futils::Root("/run/nginx/syslog.sock")),
          WafAuditRules(),
          "\t\tcontent_by_lua_block {",
          fmt::format("\t\t\tlocal page = io.open({} .. \"/error_page.\" .. ngx.status .. "
                      "\".{}.html\")",
                      futils::LuaQuote(dir), site.ID),
          "\t\t\tif not page then return ngx.exit(ngx.status) end",
          "\t\t\tlocal text = page:read(\"*a\")",
          "\t\t\tpage:close()",
          "\t\t\tngx.header.content_length = #text",
          "\t\t\tngx.print(text)",
          "\t\t}",
          "\t}"};
}

}  // namespace

nginxsites::NamedText TemplatePage(std::int64_t status,
                                   const NginxStructs::NginxSingleMainConf& site) {
  const std::string key = fmt::format("error_page.{}.{}", status, site.ID);
  // The administrator's page is HTML by intent: it is written as it stands.
  std::string page = Params::GETinfo(key, site.ID);
  const std::string bootstrap = ConsoleFile("angular/bootstrap.min.css");
  const std::string fontawesome = ConsoleFile("angular/font-awesome/css/font-awesome.css");
  const std::string animate = ConsoleFile("angular/animate.css");
  const std::string style = ConsoleFile("angular/style.css");

  if (page.size() < 10) page = ConsoleFile(fmt::format("{}.html", status));

  ReplaceAll(page, "<link href=\"/angular.css.php\" rel=\"stylesheet\">", "");
  ReplaceAll(page, "<link href=\"/angular/bootstrap.min.css\" rel=\"stylesheet\">",
             StyleElement(bootstrap));
  ReplaceAll(page, "<link href=\"/angular/font-awesome/css/font-awesome.css\" rel=\"stylesheet\">",
             StyleElement(fontawesome));
  ReplaceAll(page, "<link href=\"/angular/animate.css\" rel=\"stylesheet\">",
             StyleElement(animate));
  ReplaceAll(page, "<link href=\"/angular/style.css\" rel=\"stylesheet\">", StyleElement(style));
  ReplaceAll(page, kDefaultMarker, kDefaultStyle);

  // Whole or not at all: nginx's workers read the page while it is rewritten,
  // and an interrupted build must not leave an empty one behind. Every build
  // of the site writes it, mostly unchanged: that costs a read.
  return nginxsites::NamedText::IfChanged(fmt::format("{}/{}.html", kTemplatesDir, key),
                                          std::move(page), 0644, futils::GetCalleRuntime());
}

std::string SaveTemplate(std::int64_t status, const NginxStructs::NginxSingleMainConf& site) {
  auto page = TemplatePage(status, site);
  const std::string path = futils::Root(page.name);
  nginxsites::WriteSideFiles(site.BasePath, {std::move(page)});
  return path;
}

nginxsites::SectionTexts Build(const NginxStructs::NginxSingleMainConf& site) {
  const std::string dir = futils::Root(kTemplatesDir);
  futils::CreateDir(dir);
  if (!site.TemplatesValidErrorCodes || site.TemplatesValidErrorCodes->empty()) return {};

  // The root prefix is the only outside text of these lines; statuses and
  // page names are numbers of our own.
  std::string root;
  const auto checked = futils::CheckNginxValue(dir);
  if (checked) {
    root = fmt::format("\t\troot {};", futils::NginxQuote(dir));
  } else {
    root = fmt::format("#\t\troot {}: {}", futils::CommentSafe(dir), checked.error().text());
  }

  // One location for all of the site's pages, the page chosen by the
  // status: nine locations a site made nginx's test of a large tree about
  // twice as slow (each location is configured for every module, and the
  // WAF's rules are merged into each).
  std::string statuses;
  std::vector<nginxsites::NamedText> pages;
  for (const std::int64_t status : *site.TemplatesValidErrorCodes) {
    pages.push_back(TemplatePage(status, site));
    statuses += fmt::format("{} ", status);
  }
  const bool waf = nginxtools::ModSecurityCanBeOn(site.ModuleModSecurity) &&
                   site.EnableModSecurity != 0 && checked;
  std::vector<std::string> lines;
  if (!waf) {
    lines = {fmt::format("\terror_page {}/error_page.{}.html;", statuses, site.ID),
             fmt::format("\tlocation = /error_page.{}.html {{", site.ID)};
  } else {
    // $error_page_route is "/error_page.html" (the main configuration's
    // default) until the server's rewrite phase sets it.
    lines = {fmt::format("\terror_page {}$error_page_route;", statuses),
             fmt::format("\tset $error_page_route {};", kWafRoute),
             "\tlocation = /error_page.html {"};
  }
  lines.insert(lines.end(),
               {root, "\t\tallow all;", "\t\tinternal;",
                fmt::format("\t\ttry_files /error_page.$status.{}.html =404;", site.ID)});
  if (waf) lines.emplace_back("\t\tmodsecurity off;");
  lines.emplace_back("\t}");
  if (waf) {
    const auto named = WafPageLocation(site, dir);
    lines.insert(lines.end(), named.begin(), named.end());
  }
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return {std::move(out), std::move(pages)};
}

}  // namespace Templates
