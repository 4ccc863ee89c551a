// The REST server under load: GET "/status" over the unix socket with 1 and
// 32 clients on keep-alive connections (requests per second, latency
// percentiles), and the reply encoder on a 200-site list.
#include <benchmark/benchmark.h>

#include <string>

#include "core/futils/jsonwriter.h"
#include "daemon/HTTPServ/replies.h"
#include "restclient.h"

namespace {

void BM_StatusOverUnixSocket(benchmark::State& state) {
  bench::MeasureRest(state, "GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
}
BENCHMARK(BM_StatusOverUnixSocket)->Threads(1)->Threads(32)->UseRealTime();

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
