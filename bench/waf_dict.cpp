// The rule-message dictionary as the report workers use it once the cache
// knows every message: each call still checks the caller's connection (a
// round trip to the server) before the cache answers. 30 threads are the 30
// report workers sharing the read-write pool.
// Needs the suite's PostgreSQL: run under REVERSE_PROXY_ROOT of
// scripts/services.sh.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/sockets/tempcache.h"
#include "storage/PrepareDatabase/PrepareDatabase.h"
#include "storage/apostgres/apostgres.h"
#include "waf/modsecurity/modsecurity.h"

namespace {

// As many distinct messages as a busy day's CRS events carry.
constexpr int kMessages = 200;

const std::vector<std::string>& Messages() {
  static const auto* texts = [] {
    auto* out = new std::vector<std::string>();
    for (int i = 0; i < kMessages; ++i) {
      out->push_back("SQL Injection Attack Detected via libinjection, rule " +
                     std::to_string(942100 + i));
    }
    return out;
  }();
  return *texts;
}

// Stores every message once, so that the timed calls find them cached.
bool Warm(benchmark::State& state) {
  static const std::string error = [] {
    // The read-write pool, and the schema gates open, without asking the
    // settings server.
    sockets::SetTemp("SET:PgBouncerEnabled", std::string("!nil"));
    sockets::SetTemp("SET:DisablePostGres", std::string("!nil"));
    sockets::SetTemp("SET:EnableNginx", std::string("1"));
    PrepareDatabase::Run();
    auto db = apostgres::SQLConnect();
    if (!db) return db.error().text();
    for (const std::string& text : Messages()) {
      auto id = modsecurity::MessageToMessageID(*db, text);
      if (!id) return id.error().text();
    }
    return std::string();
  }();
  if (!error.empty()) state.SkipWithError(error.c_str());
  return error.empty();
}

void BM_MessageToMessageIDWarm(benchmark::State& state) {
  if (!Warm(state)) return;
  auto db = apostgres::SQLConnect();
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
    return;
  }
  const auto& texts = Messages();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    auto id = modsecurity::MessageToMessageID(*db, texts[i++ % texts.size()]);
    if (!id || *id <= 0) {
      state.SkipWithError("no id from a warm cache");
      break;
    }
    benchmark::DoNotOptimize(*id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageToMessageIDWarm)->Threads(1)->Threads(30)->UseRealTime();

}  // namespace
