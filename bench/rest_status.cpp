// The REST server under load, side by side with nginx in the same run and
// with the same client: GET "/status" over the unix socket with 1 and 32
// clients on keep-alive connections (requests per second, latency
// percentiles) beside nginx serving a static file of the same size on a
// unix socket of its own; "/botnet-detector" answered from the verdict cache
// beside "/status"; and the reply encoder on a 200-site list.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/futils/files.h"
#include "core/futils/jsonwriter.h"
#include "daemon/HTTPServ/replies.h"
#include "nginxbench.h"
#include "restclient.h"

namespace {

constexpr const char* kStatusRequest = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";

// nginx with its usual worker count, serving "/status" as a static file
// that holds the daemon's reply; started once, stopped at the program's
// exit. The socket's path, empty when nginx did not start.
const std::string& NginxSocket() {
  static bench::NginxProcess nginx;
  static const std::string path = [] {
    nginx.root = bench::ScratchDir();
    if (nginx.root.empty()) return std::string();
    const std::string& root = nginx.root;
    ::chmod(root.c_str(), 0755);  // the workers read the file
    futils::CreateDir(root + "/html");
    futils::CreateDir(root + "/logs");
    HTTPServ::Context reply;
    HTTPServ::restStatus(reply);
    (void)futils::FilePutContents(root + "/html/status", reply.reply);
    const std::string socket = root + "/nginx.sock";
    const std::string conf =
        "worker_processes auto;\npid " + root + "/nginx.pid;\nerror_log " + root +
        "/logs/error.log;\nevents { worker_connections 1024; }\nhttp {\n\taccess_log off;\n"
        "\tkeepalive_requests 100000000;\n\tdefault_type application/json;\n"
        "\tclient_body_temp_path " +
        root + "/body;\n\tproxy_temp_path " + root + "/proxy;\n\tfastcgi_temp_path " + root +
        "/fastcgi;\n\tuwsgi_temp_path " + root + "/uwsgi;\n\tscgi_temp_path " + root +
        "/scgi;\n\tserver {\n\t\tlisten unix:" + socket + ";\n\t\troot " + root +
        "/html;\n\t}\n}\n";
    (void)futils::FilePutContents(root + "/nginx.conf", conf);
    nginx.Start(root + "/nginx.conf");
    if (nginx.master == 0) return std::string();
    for (int i = 0; i < 200 && !futils::FileExists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return socket;
  }();
  return path;
}

void BM_NginxStaticOverUnixSocket(benchmark::State& state) {
  if (NginxSocket().empty()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  bench::MeasureUnixSocket(state, NginxSocket(), kStatusRequest);
}

void BM_StatusOverUnixSocket(benchmark::State& state) { bench::MeasureRest(state, kStatusRequest); }

// The pairs run one after the other: nginx, then the daemon, for each
// number of clients.
BENCHMARK(BM_NginxStaticOverUnixSocket)->Threads(1)->UseRealTime();
BENCHMARK(BM_StatusOverUnixSocket)->Threads(1)->UseRealTime();
BENCHMARK(BM_NginxStaticOverUnixSocket)->Threads(32)->UseRealTime();
BENCHMARK(BM_StatusOverUnixSocket)->Threads(32)->UseRealTime();

// A bot check whose verdict is cached: what a visitor's request waits for.
void BM_BotnetDetectorCached(benchmark::State& state) {
  bench::MeasureRest(state, bench::BotnetDetectorRequest());
}
BENCHMARK(BM_BotnetDetectorCached)->Threads(1)->UseRealTime();

// The encoder of the replies on a list of 200 site records.
void BM_EncodeSiteList(benchmark::State& state) {
  for (auto _ : state) {
    futils::JsonWriter w(2);
    w.BeginObject();
    w.Key("Status");
    w.Bool(true);
    w.Key("Sites");
    w.BeginArray();
    for (int i = 0; i < 200; ++i) {
      w.BeginObject();
      w.Key("ID");
      w.Int(i);
      w.Key("servicename");
      w.String("site-" + std::to_string(i) + " <main> & co");
      w.Key("enabled");
      w.Bool(i % 3 != 0);
      w.Key("serverNames");
      w.BeginArray();
      w.String("www.example" + std::to_string(i) + ".com");
      w.String("example" + std::to_string(i) + ".com");
      w.EndArray();
      w.Key("ports");
      w.BeginArray();
      w.Int(80);
      w.Int(443);
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    HTTPServ::Context ctx;
    HTTPServ::WriteJSON(ctx, w.str());
    benchmark::DoNotOptimize(ctx.reply.data());
    state.counters["bytes"] = static_cast<double>(ctx.reply.size());
  }
}
BENCHMARK(BM_EncodeSiteList);

}  // namespace
