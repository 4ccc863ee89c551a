// Requests per second that nginx serves to a site running the fingerprint
// check for visitors who carry its cookie (the check's usual road: the
// daemon is never asked), against the same site without access Lua. One
// worker; the content is a small static file, so the figures show the
// check's per-request cost.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "control/nginxtools/modules.h"
#include "core/futils/files.h"
#include "features/nginx/FingerPrinting/FingerPrinting.h"
#include "httpload.h"
#include "nginxbench.h"
#include "scratch.h"

namespace {

// Both ports belong to the same nginx process, so the two benchmarks share its single worker and
// its settings.
constexpr int kCheckPort = 18721;
constexpr int kPlainPort = 18722;

// The constructor lays out the root, writes the scripts and the configuration, and starts nginx
// last, since nginx reads them from disk. If no scratch directory could be made it returns early
// with an empty root, which Run uses as the sign that there is no server.
struct Nginx : bench::NginxProcess {
  Nginx() {
    root = bench::ScratchDir();
    if (root.empty()) return;
    ::chmod(root.c_str(), 0755);
    for (const char* dir : {"/html", "/logs", "/lualib/resty"}) futils::CreateDir(root + dir);
    (void)futils::FilePutContents(root + "/html/index.html", "<p>hello</p>\n");
    (void)futils::FilePutContents(root + "/lualib/syslog_unix.lua", FingerPrinting::kSyslogModule);
    std::error_code ec;
    std::filesystem::copy_file(std::string(RP_SOURCE_DIR) + "../share/lua/resty/http.lua",
                               root + "/lualib/resty/http.lua", ec);
    NginxStructs::NginxSingleMainConf site;
    site.ID = 5;
    site.FingerPrinting = 1;
    const std::string check = root + "/bdtect.lua";
    (void)futils::FilePutContents(check, FingerPrinting::CheckScript(site));
    // Builds one server block. The access text is the only difference between the two besides the
    // port: with an empty string the same file is served without Lua.
    auto server = [&](int port, const std::string& access) {
      return "\tserver {\n\t\tlisten 127.0.0.1:" + std::to_string(port) + ";\n" + access +
             "\t\troot " + root + "/html;\n\t\tlocation / {\n\t\t}\n\t}\n";
    };
    // The module lines come first because nginx rejects load_module after the events block. The
    // high keepalive_requests stops nginx from closing connections in mid-run, which would add
    // reconnects to the figures. The temp paths stay under the root instead of nginx's built-in
    // directories, and the closing ";;" of the package path keeps Lua's default search path.
    const std::string conf = nginxtools::LoadModuleLines() + "worker_processes 1;\npid " + root +
                             "/nginx.pid;\nerror_log " + root + "/logs/error.log;\n" +
                             "events { worker_connections 1024; }\nhttp {\n\taccess_log off;\n"
                             "\tkeepalive_requests 1000000;\n\tlua_package_path \"" +
                             root + "/lualib/?.lua;;\";\n" + "\tclient_body_temp_path " + root +
                             "/body;\n\tproxy_temp_path " + root + "/proxy;\n\tfastcgi_temp_path " +
                             root + "/fastcgi;\n\tuwsgi_temp_path " + root +
                             "/uwsgi;\n\tscgi_temp_path " + root + "/scgi;\n" +
                             server(kCheckPort, "\t\taccess_by_lua_file " + check + ";\n") +
                             server(kPlainPort, "") + "}\n";
    const std::string conf_path = root + "/nginx.conf";
    (void)futils::FilePutContents(conf_path, conf);

    Start(conf_path);
  }
};

// Starts nginx on first use and keeps it for both benchmarks until the program exits.
Nginx& Server() {
  static Nginx nginx;
  return nginx;
}

// The call to Server() is evaluated before RunPortLoad is entered, so nginx has been started by
// the time the load begins.
void Run(benchmark::State& state, int port, const std::vector<std::string>& headers) {
  bench::RunPortLoad(state, !Server().root.empty(), port, headers);
}

void BM_FingerprintCheckWithCookie(benchmark::State& state) {
  Run(state, kCheckPort, {"Cookie: visitorId=bench"});
}
// With manual time the library takes the duration reported for each iteration, so starting nginx
// isn't counted. The fixed count of 3 keeps it from calibrating with extra rounds.
BENCHMARK(BM_FingerprintCheckWithCookie)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The baseline: the gap between this and the cookie run is what the access check costs.
void BM_NoAccessLua(benchmark::State& state) { Run(state, kPlainPort, {}); }
BENCHMARK(BM_NoAccessLua)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
