// Requests per second that nginx serves to a site whose location / runs the
// challenge gate (a valid pass cookie, so every request is verified and let
// through), the gate behind the address rules in one merged access block,
// the same site with an empty access block and with no access Lua, and a
// site whose expert cache normalises every request's key in Lua. One
// worker; the content is a small static file, so the figures show the
// per-request Lua cost.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "control/nginxtools/modules.h"
#include "core/futils/files.h"
#include "features/ConfiguratorCaches/ConfiguratorCaches.h"
#include "features/GlobalConfigs/challenge.h"
#include "httpload.h"
#include "nginxbench.h"
#include "scratch.h"
#include "sites/nginxsites/access.h"

namespace {

constexpr const char* kSecret = "bench-secret-0123456789abcdef0123456789abcdef";
constexpr int kGatePort = 18701;
constexpr int kChainPort = 18702;
constexpr int kPlainPort = 18703;
constexpr int kEmptyLuaPort = 18704;
constexpr int kCacheKeyPort = 18705;
constexpr int kCacheSite = 7;

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::string Sha256Hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return Hex(md, sizeof md);
}

std::string HmacHex(const std::string& key, const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(s.data()), s.size(), md, &len);
  return Hex(md, len);
}

// A pass cookie as the verifier issues it, fresh now.
std::string PassCookie() {
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const std::string token =
      nonce + ":" + Sha256Hex(nonce) + ":" + std::to_string(std::time(nullptr));
  return "Cookie: bdpassed=" + token + "." + HmacHex(kSecret, token);
}

// nginx with the three sites, started once for the program and stopped at
// its exit; empty root when it did not start.
struct Nginx : bench::NginxProcess {
  Nginx() {
    root = bench::ScratchDir();
    if (root.empty()) return;
    ::chmod(root.c_str(), 0755);  // nginx's workers read the script and the page
    futils::CreateDir(root + "/html");
    futils::CreateDir(root + "/logs");
    (void)futils::FilePutContents(root + "/html/index.html", "<p>hello</p>\n");
    const std::string gate = root + "/access_gate.lua";
    (void)futils::FilePutContents(gate, GlobalConfigs::AccessGateLua("bench-fallback"));

    NginxStructs::NginxSingleMainConf cached;
    cached.ID = kCacheSite;
    cached.AdvancedCaching = 1;
    cached.Hosts = "bench.test";
    cached.AdvancedCacheParams.TTLCache = 3600;
    const std::string key_map = root + "/expert-cache.map";
    const std::string key_script = root + "/build_cache_key.lua";
    (void)futils::FilePutContents(key_map, ConfiguratorCaches::ExpertCacheMap(cached));
    (void)futils::FilePutContents(key_script, ConfiguratorCaches::CacheKeyLua(kCacheSite));
    const std::string id = std::to_string(kCacheSite);
    const std::string cache_key = "\t\t\tset $forced_cache_bypass" + id +
                                  " 0;\n\t\t\tset_by_lua_file $forced_cache_key" + id + " " +
                                  key_script + ";";

    const std::string vars =
        "\t\tset $bd_enable 1;\n\t\tset $bd_max_age 7200;\n\t\tset $bd_exempt_ips \"10.9.9.9\";\n";
    const nginxsites::AccessCheck rules =
        nginxsites::LuaBlockCheck({"\t\tif ngx.var.remote_addr == \"10.9.9.9\" then",
                                   "\t\t\treturn ngx.exit(ngx.HTTP_FORBIDDEN)", "\t\tend"});
    const std::string chain =
        nginxsites::RenderAccess({rules, nginxsites::LuaFileCheck(gate)}, "\t");
    auto server = [&](int port, const std::string& access) {
      return "\tserver {\n\t\tlisten 127.0.0.1:" + std::to_string(port) + ";\n" + vars +
             "\t\troot " + root + "/html;\n\t\tlocation / {\n" + access + "\n\t\t}\n\t}\n";
    };
    const std::string indented_chain = [&] {
      std::string out;
      std::size_t start = 0;
      while (start < chain.size()) {
        auto nl = chain.find('\n', start);
        if (nl == std::string::npos) nl = chain.size();
        out += "\t\t" + chain.substr(start, nl - start) + "\n";
        start = nl + 1;
      }
      return out;
    }();
    const std::string conf =
        nginxtools::LoadModuleLines() + "worker_processes 1;\nenv BOT_SECRET;\npid " + root +
        "/nginx.pid;\nerror_log " + root + "/logs/error.log;\n" +
        "events { worker_connections 1024; }\nhttp {\n\taccess_log off;\n"
        "\tkeepalive_requests 1000000;\n"
        "\tlua_shared_dict bot_tokens 10m;\n\tinclude " +
        key_map + ";\n\tclient_body_temp_path " + root + "/body;\n\tproxy_temp_path " + root +
        "/proxy;\n\tfastcgi_temp_path " + root + "/fastcgi;\n\tuwsgi_temp_path " + root +
        "/uwsgi;\n\tscgi_temp_path " + root + "/scgi;\n" +
        server(kGatePort, "\t\t\taccess_by_lua_file " + gate + ";") +
        server(kChainPort, indented_chain) + server(kPlainPort, "") +
        server(kEmptyLuaPort, "\t\t\taccess_by_lua_block {\n\t\t\t\treturn\n\t\t\t}") +
        server(kCacheKeyPort, cache_key) + "}\n";
    const std::string conf_path = root + "/nginx.conf";
    (void)futils::FilePutContents(conf_path, conf);

    Start(conf_path, kSecret);
  }
};

Nginx& Server() {
  static Nginx nginx;
  return nginx;
}

void Run(benchmark::State& state, int port, const std::vector<std::string>& headers,
         std::string_view path = "/") {
  bench::RunPortLoad(state, !Server().root.empty(), port, headers, path);
}

void BM_GateWithValidPass(benchmark::State& state) { Run(state, kGatePort, {PassCookie()}); }
BENCHMARK(BM_GateWithValidPass)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_AddressRulesThenGateInOneBlock(benchmark::State& state) {
  Run(state, kChainPort, {PassCookie()});
}
BENCHMARK(BM_AddressRulesThenGateInOneBlock)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The fixed cost of running any access Lua, against which the gate's own
// work shows.
void BM_EmptyAccessLua(benchmark::State& state) { Run(state, kEmptyLuaPort, {}); }
BENCHMARK(BM_EmptyAccessLua)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_NoAccessLua(benchmark::State& state) { Run(state, kPlainPort, {}); }
BENCHMARK(BM_NoAccessLua)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The key script sorts the query and drops tracking parameters on every
// request of the site (and logs at error level, as it does on appliances).
void BM_ExpertCacheKey(benchmark::State& state) {
  Run(state, kCacheKeyPort, {}, "/index.html?b=2&a=1&utm_source=x");
}
BENCHMARK(BM_ExpertCacheKey)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
