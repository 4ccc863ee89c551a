// Build of the main configuration: the side files, the text of nginx.conf
// and nginx's test of it.
#include <fmt/core.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/nginxdirs.h"
#include "control/nginxtools/nginxtools.h"
#include "control/nginxtools/staging.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/journal.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/sockets.h"
#include "core/zelmarsys/zelmarsys.h"
#include "mainconf/ElasticSearch/ElasticSearch.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/GlobalConfigs/accesslog.h"
#include "mainconf/GlobalConfigs/bodybuffers.h"
#include "mainconf/GlobalConfigs/inturn.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/GlobalConfigs/statusserver.h"
#include "sites/CleanConfs/CleanConfs.h"
#include "sites/Params/Params.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/ipclass/addresses.h"

namespace GlobalConfigs {
namespace {

// The turns of the builds of nginx.conf, for the life of the process.
struct Turns {
  // Busy flags of the two modes; a build sets its mode's flag with one
  // exchange and clears it on every way out. Both change under flag_mu, so
  // that a build waiting for its turn (BuildInTurn) hears of every end.
  std::atomic<bool> BuildConfigurationTrue{false};
  std::atomic<bool> BuildConfigurationFalse{false};
  std::mutex flag_mu;
  std::condition_variable flag_ended;
  // Held from a build's look at the tree's modules to its write of
  // nginx.conf, and by LoadModules: a site whose modules LoadModules saw
  // loaded already is then written already.
  std::mutex lua_mu;

  std::atomic<bool>& Flag(bool staging) {
    return staging ? BuildConfigurationTrue : BuildConfigurationFalse;
  }
};

// Never freed: a build may still run on another thread as the process ends.
Turns& BuildTurns() {
  static auto* turns = new Turns;
  return *turns;
}

class BusyFlag {
 public:
  explicit BusyFlag(std::atomic<bool>& flag) : flag_(flag) {}
  ~BusyFlag() {
    {
      std::lock_guard lock(BuildTurns().flag_mu);
      flag_.store(false);
    }
    BuildTurns().flag_ended.notify_all();
  }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

constexpr std::string_view kLuaLib = "/usr/share/nginx/lualib/resty";

// Processors this process may run on.
std::int64_t CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

void Put(const std::string& path, std::string_view text) {
  if (auto r = futils::ReplaceFile(path, text); !r) {
    rplog::Error("{} {} {}", futils::GetCalleRuntime(), path, r.error().text());
  }
}

// What nginx.conf's text depends on, from the settings and the host; the
// modules are the caller's to decide (SetModules).
MainConfInput ReadInput(bool staging, std::int64_t cpus, double memory) {
  MainConfInput in;
  in.staging = staging;
  in.debug = futils::StrToInt(Params::GETinfo("NginxDebugMode", 0)) == 1;
  in.real_ip_from = RealIPFrom(Params::GETinfo("set_real_ip_from", 0));
  in.sizing = ComputeSizing(cpus, memory, ListeningSockets());
  in.healthcheck = sockets::GET_INFO_BOOL("NginxActiveHealthCheckDaemonEnabled");
  in.traffic_status = nginxtools::ConfigureArguments().contains("nginx-module-vts");
  in.pagespeed = sockets::GET_INFO_INT("nginx_pagespeed_installed") == 1;
  in.forwarder = sockets::GET_INFO_INT("SplunkForwarderEnabled") == 1;
  if (auto r = futils::RandHex32()) in.random_value = *r;
  return in;
}

// The health-check daemon's start-up blocks are Lua.
void SetModules(MainConfInput& in, nginxtools::ModuleSet used) {
  if (in.healthcheck) used.insert(nginxtools::kLuaModule);
  in.lua = used.contains(nginxtools::kLuaModule);
  in.load_modules = nginxtools::LoadModuleLines(nginxtools::kModulesDir, used);
}

std::string LuaMapFile(const MainConfInput& in) {
  return in.lua ? LuaMapText(in.healthcheck) : "# Lua is not loaded: no file of the tree uses it\n";
}

bool RunBuild(bool staging) {
  const std::string base = BaseDir(staging);
  // The status server goes into conf.d before the WAF build makes it; on a
  // fresh tree it must exist already, or its server (the one that always
  // sets $proxy_upstream_name) would be missing from the first test.
  futils::CreateDir(base + "/conf.d");

  LuaChallenge();
  rplog::Debug("{}: --> pagespeed.GlobalConf(..", futils::GetCalleRuntime());
  PagespeedGlobalConf(staging);
  nginxtools::BanCertificates(0, staging);
  PagespeedLibrary(staging);
  ElasticSearch::Build(staging);
  defaultOne(staging);
  const std::int64_t cpus = CpuCount();
  const double memory = zelmarsys::TotalMemorymb();
  ModSecurityBuild(staging);
  mimeTypes(base);

  futils::CreateDir(base + "/modsecurities");
  const std::string loader = base + "/modsecurities/loader.conf";
  if (!futils::FileExists(loader)) Put(loader, "# Not found in first step");

  const auto features = nginxtools::ConfigureArguments();
  const bool vts = features.contains("nginx-module-vts");
  if (vts) {
    rplog::Debug("{} Reverse-Proxy module-vts is compiled", futils::GetCalleRuntime());
  } else {
    rplog::Warn("{} Reverse-Proxy module-vts is not compiled", futils::GetCalleRuntime());
  }
  if (features.contains("http_sub_module")) {
    sockets::SET_INFO_INT("NginxHTTPSubModule", 1);
    rplog::Debug("{} Reverse-Proxy module HTTP sub is compiled", futils::GetCalleRuntime());
  }

  futils::CreateDir(base + "/maps.d");
  futils::ChownFile(base + "/maps.d", "www-data", "www-data");

  MainConfInput in = ReadInput(staging, cpus, memory);
  rplog::Info(
      "{} Build Reverse-proxy configuration for {} CPU(s) and {}MB memory Max connections {} "
      "limit to {} open files",
      futils::GetCalleRuntime(), in.sizing.workers, memory, in.sizing.connections,
      in.sizing.open_files);

  // The side files of the text, in the order the text meets them.
  nginxtools::GeoIPMainConfig(base);
  PrepareBodyBuffers();
  futils::CreateDir(futils::Root("/home/nginx/fastcgi_cache"));
  CachesBuild(staging);
  const std::string conf = base + "/nginx.conf";
  {
    // Every other file of the tree is written: they tell which modules
    // load. A site written after the scan loads its own (LoadModules).
    std::lock_guard lock(BuildTurns().lua_mu);
    SetModules(in, TreeModules(base));
    Put(base + "/maps.d/00_lua.map", LuaMapFile(in));
    Put(conf, MainConfText(in));
  }

  const std::string es_dir = base + "/ElasticSearch";
  futils::CreateDir(es_dir);
  const std::string es_conf = es_dir + "/ElasticSearch.conf";
  if (!futils::FileExists(es_conf)) {
    rplog::Debug("{} Saving {} [OK]", futils::GetCalleRuntime(), es_conf);
    Put(es_conf, "# missing");
  }

  const std::string lib = futils::Root("/var/lib/nginx");
  const std::string proxy = futils::Root("/var/lib/nginx/proxy");
  if (!futils::IsDirDirectory(proxy)) {
    rplog::Info("BuildConfiguration() Creating {}", proxy);
    futils::CreateDir(proxy);
  }
  futils::ChownFile(lib, "nginx", "nginx");
  futils::ChownFile(proxy, "nginx", "nginx");

  DNSJsPlugin(staging);
  rplog::Debug("{} Saving {} [OK]", futils::GetCalleRuntime(), conf);

  auto tested = nginxtools::CheckConfig(conf);
  if (!tested && tested.error().text().find("unknown directive") != std::string::npos &&
      nginxtools::LoadedModules(in.load_modules) !=
          nginxtools::LoadedModules(nginxtools::LoadModuleLines())) {
    // A file outside the tree that a site includes uses a module.
    rplog::Warn("{} {}: every module loaded after all", futils::GetCalleRuntime(),
                tested.error().text());
    SetModules(in, nginxtools::OnUseModules());
    {
      std::lock_guard lock(BuildTurns().lua_mu);
      Put(base + "/maps.d/00_lua.map", LuaMapFile(in));
      Put(conf, MainConfText(in));
    }
    tested = nginxtools::CheckConfig(conf);
  }
  if (!tested) {
    rplog::Error("{}", tested.error().text());
    return false;
  }
  return true;
}

void Add(std::vector<std::string>& lines, std::initializer_list<std::string_view> more) {
  for (auto l : more) lines.emplace_back(l);
}

// The http block's Lua lines: dictionaries and start-up blocks.
void LuaLines(const MainConfInput& in, std::vector<std::string>& l) {
  using futils::Root;
  l.push_back("\tlua_shared_dict bot_tokens 10m;");
  static constexpr std::string_view kLoadHealth[] = {
      "\t\t-- Load modules", "\t\tlocal healthcheck = require \"healthcheck_active\"",
      "\t\tlocal backend_metrics = require \"backend_metrics\"", "\t\t-- Initialize"};
  if (in.healthcheck) {
    Add(l, {"\tlua_shared_dict healthcheck_status 1m;", "\tlua_shared_dict balancer_counters 1m;",
            "\tlua_shared_dict balancer_stats 1m;", "\tlua_shared_dict backend_metrics 2m;",
            "\tlua_shared_dict health_state 1m;"});
  }
  l.push_back("\tinit_by_lua_block {");
  if (in.healthcheck) {
    l.insert(l.end(), std::begin(kLoadHealth), std::end(kLoadHealth));
    Add(l, {"\t\thealthcheck.init()",
            "\t\tbackend_metrics.init(\"http://127.0.0.1:9090/api/metrics/backend-performance\")"});
  }
  // The value is our own hex draw; LuaQuote keeps it a literal whatever it is.
  l.push_back("\t\tlocal s = " + futils::LuaQuote(in.random_value));
  Add(l, {"\t\tif #s < 32 then",
          "\t\t\tngx.log(ngx.ERR, \"BOT_SECRET too weak; export a 32+ char random string\")",
          "\t\tend", "\t}"});
  if (in.healthcheck) {
    l.push_back("\tinit_worker_by_lua_block {");
    l.insert(l.end(), std::begin(kLoadHealth), std::end(kLoadHealth));
    Add(l, {"\t\thealthcheck.init_worker()", "\t\tbackend_metrics.start_exporter()", "\t}"});
    l.push_back(fmt::format("\tinclude {};", Root("/etc/nginx/conf.d/healthcheck-api.conf")));
  }
}

}  // namespace

void PrepareBodyBuffers() {
  const std::string home = futils::Root("/home/nginx");
  const std::string body = futils::Root("/home/nginx/client_body_temp_path");
  if (auto r = nginxtools::MakeRealDir(body); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
  }
  futils::CreateDir(body);
  futils::Chmod(home, 0755);
  futils::Chmod(body, 0755);
  futils::ChownFile(home, "www-data", "www-data");
  futils::ChownFile(body, "www-data", "www-data");
}

Sizing ComputeSizing(std::int64_t cpus, double memory_mib, std::int64_t listening) {
  Sizing s;
  if (memory_mib < 624288) {
    s.workers = 4;
    s.connections = 1024;
  } else {
    s.workers = std::max<std::int64_t>(cpus, 1);
    s.connections = 8192;
  }
  s.connections += std::max<std::int64_t>(listening, 0);
  s.open_files = std::min<std::int64_t>(s.workers * 4096, 65535);
  return s;
}

std::int64_t ListeningSockets() {
  // The status server, the default server and the few other servers of
  // the main configuration, with room to spare.
  constexpr std::int64_t kMainListeners = 16;
  auto db = SqliteConns::NginxConnectRO();
  if (!db) return kMainListeners;
  auto st = (*db)->Prepare(
      "SELECT (SELECT COUNT(*) FROM nginx_services WHERE enabled=1), (SELECT COUNT(*) FROM "
      "stream_ports WHERE serviceid IN (SELECT ID FROM nginx_services WHERE enabled=1))");
  if (!st) {
    // No site table yet: no site either.
    rplog::Debug("{} {}", futils::GetCalleRuntime(), st.error().text());
    return kMainListeners;
  }
  auto row = st->Step();
  if (!row || !*row) return kMainListeners;
  // Per site: its status socket and its default listen when it has no port.
  return kMainListeners + 2 * st->Int64(0) + st->Int64(1);
}

std::vector<std::string> RealIPFrom(std::string_view parameter) {
  std::vector<std::string> out;
  if (parameter.size() <= 4) return out;
  std::size_t start = 0;
  while (start <= parameter.size()) {
    std::size_t comma = parameter.find(',', start);
    if (comma == std::string_view::npos) comma = parameter.size();
    const std::string_view item = parameter.substr(start, comma - start);
    start = comma + 1;
    if (item.size() < 4) continue;
    const std::string trimmed(futils::Trim(item));
    const bool valid =
        trimmed == "unix:" || ipclass::isValidIP(trimmed) || ipclass::isValidCIDR(trimmed);
    if (!valid || !futils::CheckNginxValue(trimmed)) {
      rplog::Warn("{} set_real_ip_from: [{}] is not an address or a network, skipped",
                  futils::GetCalleRuntime(), futils::CommentSafe(trimmed));
      continue;
    }
    out.push_back(futils::NginxQuote(trimmed));
  }
  return out;
}

std::string WithoutStartupValue(std::string_view text) {
  static constexpr std::string_view kLine = "\n\t\tlocal s = ";
  const std::size_t at = text.find(kLine);
  if (at == std::string_view::npos) return std::string(text);
  const std::size_t value = at + kLine.size();
  const std::size_t end = text.find('\n', value);
  std::string out(text.substr(0, value));
  if (end != std::string_view::npos) out.append(text.substr(end));
  return out;
}

std::string LuaMapText(bool healthcheck) {
  // Debian's own search path lacks the lualib directory of resty.http and
  // syslog_unix.
  std::string text = fmt::format("\tlua_package_path \"{0}/?.lua;{0}/?.lua;{1}/?.lua;;\";", kLuaLib,
                                 futils::Root("/usr/share/nginx/lualib"));
  if (healthcheck && futils::FileExists(std::string(kLuaLib) + "/librestychash.so") &&
      futils::FileExists(std::string(kLuaLib) + "/balancer/utils.lua")) {
    text += fmt::format("\n\tlua_package_cpath \"{0}/?.so;{0}/?.so;;\";", kLuaLib);
  }
  return text;
}

std::string MainConfText(const MainConfInput& in) {
  using futils::Root;
  const std::string base = BaseDir(in.staging);
  const std::string syslog = Root("/run/nginx/syslog.sock");
  std::vector<std::string> l;

  // Debian's modules are dynamic: they load before anything names them.
  std::string head = in.load_modules;
  if (!head.empty() && head.back() == '\n') head.pop_back();
  if (!head.empty()) l.push_back(head);

  l.push_back("user www-data;");
  l.push_back(fmt::format("worker_processes {};", in.sizing.workers));
  l.push_back(fmt::format("worker_rlimit_nofile {};", in.sizing.connections));
  Add(l, {"timer_resolution      1ms;", "env BOT_SECRET;", "", "", "events {"});
  l.push_back(fmt::format("    worker_connections  {};", in.sizing.connections));
  Add(l, {"    multi_accept  on;", "    use epoll;", "\t  accept_mutex_delay 1ms;", "}", "", ""});

  l.push_back("http {");
  if (in.lua) LuaLines(in, l);
  Add(l, {"\tmap_hash_bucket_size 256;", "\tmap \"\" $block_country_flag { default 0; }",
          "\tmap \"\" $block_ip_flag { default 0; }", "\tmap \"\" $block_url_flag { default 0; }",
          "\tmap \"\" $block_ext_flag { default 0; }", "\tgeo $dollar { default \"$\"; }"});
  // A WAF site's error pages: the plain page location for a request nginx
  // refused while reading it; the site's rewrite phase sets its own route.
  l.push_back("\tmap \"\" $error_page_route { default /error_page.html; }");
  Add(l, {"\tmap $request_uri $normalized_uri {", "\t\t~^(?P<base>[^?]*)(\\?[0-9]+])?$ $base;",
          "\t\t~^([^?]*)(\\?buildTime=\\d+)?$ $1;", "\t\tdefault $request_uri;", "\t}", ""});
  Add(l, {"\tmap $ssl_client_s_dn $ssl_client_cn {", "\t\t~CN=(?<CN>[^/]+) $CN;",
          "\t\tdefault \"\";", "\t}"});
  if (in.traffic_status) l.push_back("\tvhost_traffic_status_zone;");
  Add(l, {"\tmap $http_upgrade $connection_upgrade {", "\t\tdefault upgrade;", "\t\t'' close;",
          "\t}"});
  Add(l, {"\tmap $http_user_agent $log_ua {", "\t\t~Monit\\/ 0;", "\t\tdefault 1;", "\t}", "", ""});
  // Site files name $dynaPrefix and $dynaExt: the first and the last label
  // of the host name.
  Add(l, {"\tmap $host $dynaPrefix {", "\t\t~^(?<p>[^.]+) $p;", "\t\tdefault \"\";", "\t}",
          "\tmap $host $dynaExt {", "\t\t~(?<e>[^.]+)$ $e;", "\t\tdefault \"\";", "\t}"});
  l.push_back(fmt::format("\tinclude {}/maps.d/*.map;", base));
  l.push_back(fmt::format("\tinclude {}/mime.types;", base));
  for (const auto& item : in.real_ip_from) {
    l.push_back(fmt::format("\tset_real_ip_from   {};", item));
  }
  Add(l, {"\tsub_filter_types text/xml text/css text/javascript application/x-javascript;",
          "\tsub_filter_once off;", "\tsub_filter_last_modified on;"});

  l.push_back(buildAccessLogPattern("quorv_log", "standard"));
  l.push_back("");
  l.push_back(fmt::format(
      "\taccess_log syslog:server=unix:{},tag=nginxaccess,severity=info,nohostname quorv_log "
      "if=$log_ua;",
      syslog));
  l.push_back(fmt::format("\terror_log  syslog:server=unix:{},tag=nginxerror,nohostname {};",
                          syslog, in.debug ? "debug" : "info"));
  if (in.forwarder) {
    l.push_back(KvAccessLogFormat());
    l.push_back("");
    l.push_back(fmt::format("\taccess_log {} kv;", Root("/var/log/nginx/uf/access.log")));
  }

  if (in.pagespeed) {
    l.push_back(fmt::format(
        "\tinclude {};",
        Root(in.staging ? "/etc/nginx-temp/builder/pagespeed.conf" : "/etc/nginx/pagespeed.conf")));
  }
  l.push_back("\tlimit_conn_zone $binary_remote_addr zone=LimitCnx:10m;");
  l.push_back("\tlimit_conn_log_level info;");
  l.push_back(
      fmt::format("\tclient_body_temp_path {} 1 2;", Root("/home/nginx/client_body_temp_path")));
  Add(l, {"\tclient_header_timeout 5s;",
          "\tclient_body_timeout 5s;",
          "\tsend_timeout 10m;",
          "\tconnection_pool_size 128k;",
          "\tclient_header_buffer_size 16k;",
          "\tlarge_client_header_buffers 1024 128k;",
          "\trequest_pool_size 128k;",
          "\tkeepalive_requests 1000;",
          "\tkeepalive_timeout 10;",
          "\tclient_max_body_size 10g;",
          "\tclient_body_buffer_size 1m;",
          "\tclient_body_in_single_buffer on;",
          "\topen_file_cache max=10000 inactive=300s;",
          "\treset_timedout_connection on;",
          "\ttypes_hash_max_size 8192;",
          "\tserver_names_hash_bucket_size 128;",
          "\tserver_names_hash_max_size 512;",
          "\tvariables_hash_max_size 512;",
          "\tvariables_hash_bucket_size 128;",
          "\tmap $scheme $server_https {",
          "\t\tdefault off;",
          "\t\thttps on;",
          "\t}\t",
          "#",
          "\toutput_buffers 1000 128k;",
          "\tpostpone_output 1460;",
          "\tsendfile on;",
          "\tsendfile_max_chunk 256k;",
          "\ttcp_nopush on;",
          "\ttcp_nodelay on;",
          "\tserver_tokens off;",
          "\tignore_invalid_headers on;",
          "\tindex index.html;",
          "\tadd_header X-CDN \"Served by myself\";",
          "\tlimit_req_zone $binary_remote_addr zone=phpddos:10m rate=1r/s;",
          "\tlimit_conn_zone $binary_remote_addr zone=addr:10m;",
          "\tproxy_cache_use_stale updating invalid_header error timeout http_404 http_500 "
          "http_502 http_503 http_504;",
          "\tproxy_next_upstream error timeout invalid_header http_404 http_500 http_502 "
          "http_503 http_504;",
          "\tproxy_redirect off;",
          "\tproxy_set_header Host $http_host;",
          "\tproxy_set_header Server Apache;",
          "\tproxy_set_header Connection Close;",
          "\tproxy_pass_header Set-Cookie;",
          "\tproxy_pass_header User-Agent;",
          "\tproxy_set_header X-Accel-Buffering on;",
          "\tproxy_hide_header X-CDN;",
          "\tproxy_hide_header X-Server;",
          "\tproxy_intercept_errors off;",
          "\tproxy_ignore_client_abort on;",
          "\tproxy_connect_timeout 60s;",
          "\tproxy_send_timeout 60s;",
          "\tproxy_read_timeout 150s;",
          "\tproxy_buffer_size 64k;",
          "\tproxy_buffers 16384 128k;",
          "\tproxy_busy_buffers_size 256k;",
          "\tproxy_temp_file_write_size 128k;",
          "\tproxy_headers_hash_bucket_size 128;",
          "\tproxy_cache_min_uses 1;"});
  // nginx's own temporary paths, named so that a root prefix holds them
  // too (without one they are nginx's defaults); and the FastCGI cache zone
  // "php" that the PHP sites name.
  for (const char* kind : {"proxy", "fastcgi", "uwsgi", "scgi"}) {
    l.push_back(
        fmt::format("\t{}_temp_path {};", kind, Root(std::string("/var/lib/nginx/") + kind)));
  }
  l.push_back(fmt::format("\tfastcgi_cache_path {} levels=1:2 keys_zone=php:10m;",
                          Root("/home/nginx/fastcgi_cache")));

  l.push_back(fmt::format("\tinclude {}/caches.conf;", base));
  for (const char* dir : {"caches.d", "backends.d", "reverse.d", "sites-enabled", "local-sites",
                          "wordpress", "conf.d"}) {
    l.push_back(fmt::format("\tinclude {}/{}/*.conf;", base, dir));
  }
  l.push_back(fmt::format("\tinclude {}/ElasticSearch/ElasticSearch.conf;", base));
  Add(l, {"\t}", "", "stream {"});
  l.push_back(StreamAccessLogFormat());
  for (const char* dir : {"logformat", "upstream.d", "stream.d"}) {
    l.push_back(fmt::format("\tinclude {}/{}/*.conf;", base, dir));
  }
  l.push_back(fmt::format(
      "\taccess_log syslog:server=unix:{},tag=nginxaccess,severity=info,nohostname quorv_log;",
      syslog));
  Add(l, {"\tlimit_conn_zone $binary_remote_addr zone=addrStream:10m;", "}", ""});

  std::string out;
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += '\n';
    out += l[i];
  }
  return out;
}

nginxtools::ModuleSet TreeModules(const std::string& base) {
  namespace fs = std::filesystem;
  const fs::path conf = base + "/nginx.conf";
  const fs::path lua_map = base + "/maps.d/00_lua.map";
  nginxtools::ModuleSet used;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const auto ext = path.extension();
    if ((ext != ".conf" && ext != ".map") || path == conf || path == lua_map) continue;
    if (!it->is_regular_file(ec)) continue;
    used.merge(nginxtools::ModulesUsedBy(futils::FileGetContents(path.string())));
  }
  return used;
}

namespace {

bool ConfLoadsLua(std::string_view conf_text) {
  return conf_text.find("\n\tinit_by_lua_block {\n") != std::string_view::npos;
}

}  // namespace

bool TreeLoadsLua(const std::string& base) {
  return ConfLoadsLua(futils::FileGetContents(base + "/nginx.conf"));
}

bool LoadModules(bool staging, const nginxtools::ModuleSet& used) {
  const std::string base = BaseDir(staging);
  const std::string conf = base + "/nginx.conf";
  std::unique_lock staging_lock(nginxtools::StagingLock(), std::defer_lock);
  if (staging) staging_lock.lock();
  std::lock_guard lock(BuildTurns().lua_mu);
  // A tree without its main configuration yet gets its modules from its build.
  if (!futils::FileExists(conf)) return true;
  // Read once: nearly every site of a whole rebuild comes here.
  const std::string conf_text = futils::FileGetContents(conf);
  const nginxtools::ModuleSet loaded = nginxtools::LoadedModules(conf_text);
  const bool loads_lua = ConfLoadsLua(conf_text);
  nginxtools::ModuleSet all = loaded;
  all.insert(used.begin(), used.end());
  if (loads_lua) all.insert(nginxtools::kLuaModule);
  // A module that is not installed stays out of the lines whatever uses it.
  // Checked before the settings are read: nearly every site comes here.
  if (nginxtools::LoadedModules(nginxtools::LoadModuleLines(nginxtools::kModulesDir, all)) ==
          loaded &&
      all.contains(nginxtools::kLuaModule) == loads_lua) {
    return true;
  }
  MainConfInput in = ReadInput(staging, CpuCount(), zelmarsys::TotalMemorymb());
  SetModules(in, all);
  rplog::Info("{} a site of {} uses a module the tree does not load: loading it",
              futils::GetCalleRuntime(), base);
  // Outside the journals of this thread's build: a site put back leaves
  // the module loaded, which passes as well, and the other sites of a whole
  // rebuild that use it keep it.
  bool written = true;
  std::thread([&] {
    for (const auto& [path, text] : {std::pair{base + "/maps.d/00_lua.map", LuaMapFile(in)},
                                     std::pair{conf, MainConfText(in)}}) {
      if (auto r = futils::ReplaceFile(path, text); !r) {
        rplog::Error("{} {} {}", futils::GetCalleRuntime(), path, r.error().text());
        written = false;
        return;
      }
    }
  }).join();
  return written;
}

bool LoadLua(bool staging) { return LoadModules(staging, {nginxtools::kLuaModule}); }

NginxService::MainBuild BuildInTurn(bool staging, std::chrono::milliseconds wait) {
  using NginxService::MainBuild;
  // A live build tests the live tree: not in the middle of a whole rebuild.
  std::optional<nginxtools::LiveTreeTurn> turn;
  if (!staging) turn.emplace();
  // The live build starts from a tree without the files of removed sites.
  if (!staging) (void)CleanConfs::Run();
  Turns& turns = BuildTurns();
  std::atomic<bool>& flag = turns.Flag(staging);
  const char* name = staging ? "BuildConfigurationTrue" : "BuildConfigurationFalse";
  {
    std::unique_lock lock(turns.flag_mu);
    if (flag.exchange(true)) {
      if (wait.count() > 0) {
        rplog::Info("{} {} is true: waiting for the running build", futils::GetCalleRuntime(),
                    name);
      }
      if (!turns.flag_ended.wait_for(lock, wait, [&] { return !flag.exchange(true); })) {
        rplog::Info("{} {} is true", futils::GetCalleRuntime(), name);
        return MainBuild::kBusy;
      }
    }
  }
  BusyFlag clear(flag);
  std::unique_lock staging_lock(nginxtools::StagingLock(), std::defer_lock);
  if (staging) staging_lock.lock();
  try {
    futils::WriteJournal journal(BaseDir(staging));
    bool built = RunBuild(staging);
    if (const auto& failed = journal.Failure()) {
      rplog::Error("{} {}", futils::GetCalleRuntime(), failed->text());
      built = false;
    }
    // The live tree keeps passing nginx's test: a failed build leaves it as
    // it was.
    if (!built && !staging) {
      if (auto r = journal.Rollback(); !r) {
        rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
      }
    }
    return built ? MainBuild::kBuilt : MainBuild::kFailed;
  } catch (const std::exception& e) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), e.what());
  } catch (...) {
    rplog::Error("{} unexpected failure", futils::GetCalleRuntime());
  }
  return MainBuild::kFailed;
}

bool Build(bool staging) {
  return BuildInTurn(staging, std::chrono::milliseconds(0)) == NginxService::MainBuild::kBuilt;
}

bool Building(bool staging) { return BuildTurns().Flag(staging).load(); }

}  // namespace GlobalConfigs
