/*
 * Builds the nginx texts of a DNS-over-HTTPS site in two steps that ReverseDOH hands to BuildSite.
 * ReadDoh collects the inputs and stores Proxy_pass and the loop port in the record, then DohTexts
 * turns record and inputs into the server file and its side files. The http server and the stream
 * server meet on that loop port, so it must be set before a text is made. Apart from the single
 * site, DNSJsPlugin keeps one njs import file per mode in step with the NgxStreamJS setting and
 * the enabled sites in the database.
 */
#include "mainconf/nginxsites/doh.h"

#include <fmt/format.h>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "features/ConfiguratorMaps/ConfiguratorMaps.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/GlobalConfigs/sitehelpers.h"
#include "mainconf/nginxsites/skeleton.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/Backends/Backends.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"
#include "sites/Locations/Locations.h"
#include "sites/ReverseProxyTools/ReverseProxyTools.h"
#include "sites/sitehooks/head.h"
#include "sites/sitehooks/proxy.h"
#include "storage/SqliteConns/SqliteConns.h"

namespace nginxsites {

using NginxStructs::NginxSingleMainConf;

namespace {

std::string UpstreamDir(bool staging) { return GlobalConfigs::BaseDir(staging) + "/upstream.d"; }

// A failed write ends in the log and the caller goes on, as neither of the void writers that use
// this has a result to pass on.
void Put(const std::string& path, std::string_view text) {
  if (auto r = futils::ReplaceFile(path, text); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
  }
}

// The same shape goes to ReadFilters, ReadServerFeatures and SectionsOf, so what is read and what
// is laid out agree. They must not be given different shapes.
constexpr SkeletonShape kDohShape{.rewrites = false};

}  // namespace

// Ids of one, two and three digits land in separate ranges: 0-9 in 10000-10009, 10-99 in
// 20010-20099 and 100-999 in 30100-30999.
futils::Result<std::int64_t> DohLoopPort(std::int64_t id) {
  std::int64_t port = id;
  // A negative id takes this branch too: -1 gives 9999, which looks like a usable port, so the
  // range check below has to test the id as well.
  if (id < 10) {
    port = id + 10000;
  } else if (id < 100) {
    port = id + 20000;
  } else if (id < 1000) {
    port = id + 30000;
  }
  // Large ids keep the id itself; beyond 65535 neither the http loop
  // upstream nor the stream server could name it.
  if (id < 0 || port > 65535) return futils::Fail("DoH loop port out of range");
  return port;
}

bool IsDOHSites() {
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), db.error().text());
    return false;
  }
  auto st =
      (*db)->Prepare("SELECT count(*) as tcount FROM nginx_services WHERE enabled=1 AND type=15");
  if (!st) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), st.error().text());
    return false;
  }
  auto row = st->Step();
  if (!row) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), row.error().text());
    return false;
  }
  // The row flag is tested before the column is read; count(*) yields 0, not an empty result, when
  // no site matches.
  return *row && st->Int64(0) > 0;
}

void DNSJsPlugin(bool staging) {
  const std::string dir = UpstreamDir(staging);
  const std::string file = dir + "/00-js.conf";
  // The setting is tested first, so the database is not asked when the module is missing.
  if (sockets::GET_INFO_INT("NgxStreamJS") == 0 || !IsDOHSites()) {
    // An nginx without the stream njs module rejects js_import as an unknown directive, so the
    // file must not stay behind.
    futils::DeleteFile(file);
    return;
  }
  futils::CreateDir(dir);
  // js_import with a bare path names the module after its file, so dns.js gives the prefix used in
  // dns.get_qname and in the js_filter line of DohStreamServer. Renaming the file would break
  // them.
  const std::string text =
      JoinEntries({fmt::format("js_import {};", futils::NginxQuote(futils::Root(kDnsJsModule))),
                   "js_set $dns_qname dns.get_qname;", "js_set $dns_response dns.get_response;"});
  rplog::Debug("{} {} [OK]", futils::GetCalleRuntime(), file);
  Put(file, text);
}

void RegisterDohHooks() { GlobalConfigs::DNSJsPlugin.Set(&DNSJsPlugin); }

// Takes the port from the record and does not work it out: for site 7 the record must already hold
// 10007. The upstream text comes first and has to define the backends7 that proxy_pass names.
std::string DohStreamServer(const NginxSingleMainConf& site, const std::string& upstream) {
  return JoinEntries({
      upstream,
      fmt::format("#\t Server block --------------- [{}]", futils::GetCalleRuntime()),
      "server {",
      fmt::format("\tlisten 127.0.0.223:{};", site.DNSDOHPort),
      "\tjs_filter dns.filter_doh_request;",
      GlobalConfigs::Bind(site),
      fmt::format("\tproxy_pass backends{};", site.ID),
      "\t}",
  });
}

// Writes the same file name that DohTexts returns as a side file. The caller must have set
// DNSDOHPort, since only ReadDoh fills it here.
void dohBackends(bool staging, const NginxSingleMainConf& site) {
  const std::string dir = UpstreamDir(staging);
  futils::CreateDir(dir);
  const std::string file = fmt::format("{}/0-{}.conf", dir, site.ID);
  const std::string text = DohStreamServer(site, Backends::Build(site).text);
  rplog::Debug("{} {} [OK]", futils::GetCalleRuntime(), file);
  Put(file, text);
}

futils::Result<DohInputs> ReadDoh(bool staging, NginxSingleMainConf& site,
                                  const std::string& site_file) {
  const std::string tag = futils::GetCalleRuntime();
  DohInputs in;
  site.Proxy_pass = ReverseProxyTools::ProxyPass(site);
  in.security = sitehooks::HeadersSecurity(site);
  GlobalConfigs::CachesBuild(staging);
  if (sockets::GET_INFO_INT("NgxStreamJS") == 0) {
    // The setting is 0 here, so this call can only take the branch that removes the import file.
    DNSJsPlugin(staging);
    futils::DeleteFile(site_file);
    return futils::Fail("Stream JS module not compiled");
  }
  auto port = DohLoopPort(site.ID);
  if (!port) {
    rplog::Error("{} site {}: {}", tag, site.ID, port.error().text());
    futils::DeleteFile(site_file);
    return port.error();
  }
  // Kept in the record, not in DohInputs: DohTexts reads it from there through DohStreamServer.
  site.DNSDOHPort = *port;
  in.filters = ReadFilters(site, kDohShape);
  GlobalConfigs::PagespeedGlobalConf(staging);
  in.upstream = Backends::Build(site).text;
  in.proxy_body = ConfiguratorProxyBlock::Build(site);
  in.side_files.push_back(ConfiguratorMaps::CookieBackend(site));
  in.head = ConfiguratorFirstSection::Build(site);
  // A failed head still counts as a successful read. Features and locations stay empty, the import
  // file is left as it is, and DohTexts turns the head's error into the site file's text.
  if (!in.head.ok()) return in;
  DNSJsPlugin(staging);
  in.features = ReadServerFeatures(staging, site, kDohShape);
  in.locations = Locations::Build(site);
  return in;
}

SiteTexts DohTexts(const NginxSingleMainConf& site, const DohInputs& in) {
  // Made before the head is checked because both outcomes return it.
  NamedText stream{fmt::format("upstream.d/0-{}.conf", site.ID),
                   DohStreamServer(site, in.upstream)};
  if (!in.head.ok()) {
    return WithSideFiles(JoinSideFiles({in.filters.side_files, in.side_files, in.head.side_files}),
                         {HeadErrorText(in.head.error->text(), in.head.text), {stream}});
  }

  ContextText l(in.head.text);
  AppendServerSkeleton(l, SectionsOf(site, in.filters, in.features, kDohShape, in.security));
  // /dns-query includes the proxy body, whose own checks would hide the
  // server's: the server's run first in the body's block.
  auto access = RootAccess(l, "", RootDirectivesText(site.StubModulesRules, in.proxy_body),
                           futils::GetCalleRuntime());
  l.Add(fmt::format("\tinclude {}/root-directives/RemoveHeaders.{}.conf;", site.BasePath, site.ID));
  l.Add(in.locations);
  // Requests to "/" end in 404. The empty Connection value makes nginx leave that header out of
  // the request to the loop, and the two empty entries give the blank lines between the locations.
  for (const char* entry : {"\tlocation / {", "\t\treturn 404;", "\t}", "", "",
                            "\tlocation /dns-query {", "\t\tproxy_set_header Connection \"\";"}) {
    l.Add(entry);
  }
  // Names the file returned below with access.body as its text; the two names must stay equal.
  l.Add(fmt::format("\t\tinclude {}/root-directives/{}.conf;", site.BasePath, site.ID));
  l.Add(fmt::format("\t\tproxy_pass http://dohloop{};", site.ID));
  for (const char* entry : {"\t}", "#\t End of Block", "}"}) l.Add(entry);
  // The order is part of the result: filter maps, cookie map, head files, feature files, then the
  // stream server and the root directives.
  return WithSideFiles(
      JoinSideFiles(
          {in.filters.side_files, in.side_files, in.head.side_files, in.features.side_files}),
      {l.Render("\t"),
       {std::move(stream),
        {fmt::format("root-directives/{}.conf", site.ID), std::move(access.body)}}});
}

// The record is taken by value, so the port and Proxy_pass that ReadDoh stores do not reach the
// caller's copy.
BuildResult ReverseDOH(bool staging, NginxSingleMainConf site) {
  return BuildSite(
      staging, std::move(site),
      [staging](NginxSingleMainConf& s, const SiteFiles& files) {
        return ReadDoh(staging, s, files.site_file);
      },
      DohTexts);
}

}  // namespace nginxsites
