// The site loader on a warm parameter cache, and the site record's JSON form.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/files.h"
#include "core/sockets/settings.h"
#include "sites/Configs/Configs.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"

namespace {

using NginxStructs::NginxSingleMainConf;

// A private root with one site of 20 backends, made once per process.
const std::string& Root() {
  // The initialiser of a function-local static runs once, on the first call. Each benchmark can
  // therefore call Root() first, and the CREATE TABLE and INSERT statements are not run a second
  // time.
  static const std::string root = [] {
    std::string tmpl = "/tmp/rpbs.XXXXXX";
    // mkdtemp writes over the six X's in tmpl itself, so it needs a writable buffer and not a
    // literal; dir takes a copy of the finished name.
    std::string dir(::mkdtemp(tmpl.data()));
    ::setenv("REVERSE_PROXY_ROOT", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/home/zelmar/SQLITE");
    std::filesystem::create_directories(dir + "/etc/zelmar-core");
    // The INSERT into nginx_services below names no columns: its 15 values must follow the column
    // order of the CREATE TABLE, so a column added or moved there needs the same change in the
    // INSERT.
    auto db = *SqliteConns::NginxConnectRW();
    (void)db->Exec(
        "CREATE TABLE service_parameters (ID INTEGER PRIMARY KEY AUTOINCREMENT, serviceid "
        "INTEGER, zkey text, zvalue text)");
    (void)db->Exec(
        "CREATE TABLE nginx_services (ID INTEGER PRIMARY KEY, servicename TEXT, type INTEGER, "
        "enabled INTEGER, hosts TEXT, isDefault INTEGER, MaintenanceSite INTEGER, WebDirectory "
        "TEXT, WebContent TEXT, WebContentSize INTEGER, phpengine INTEGER, slalatencyok "
        "INTEGER, latestlatency TEXT, WebDirectoryChmod INTEGER, vitrification INTEGER)");
    (void)db->Exec(
        "CREATE TABLE backends (ID INTEGER PRIMARY KEY AUTOINCREMENT, serviceid INTEGER, "
        "hostname TEXT, port TEXT, weight TEXT, backup TEXT, down TEXT, fail_timeout TEXT, "
        "max_fails TEXT, ssl INTEGER, proxyproto INTEGER, enabled INTEGER)");
    (void)db->Exec(
        "INSERT INTO nginx_services VALUES (3,'shop',2,1,'www.example.com||example.com>www."
        "example.com',0,0,'','',0,0,0,'',0,0)");
    for (int i = 0; i < 20; ++i) {
      (void)db->Exec(
          "INSERT INTO backends (serviceid,hostname,port,weight,ssl,proxyproto,enabled) "
          "VALUES (3,?,?,'1',?,0,1)",
          "10.0.0." + std::to_string(i + 1), i % 2 ? "443" : "80", i % 2);
    }
    (void)db->Exec(
        "INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (3,'limit_conn','50'),"
        "(3,'JSBCWHite','[{\"item\":\"1.2.3.4\",\"enabled\":1}]')");
    sockets::SET_INFO_INT("EnableNginx", 1);
    (void)futils::GobFilePut(dir + std::string(nginxtools::kConfigureArgsFile),
                             {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"srcache-nginx-module", "1"}});
    return dir;
  }();
  return root;
}

// Only the ID is set by hand. It must stay equal to the serviceid 3 that Root() gives its backend
// and parameter rows.
NginxSingleMainConf Seed() {
  NginxSingleMainConf seed;
  seed.ID = 3;
  return seed;
}

void BM_SingleWarmCache(benchmark::State& state) {
  Root();
  benchmark::DoNotOptimize(Configs::Single(Seed()));  // fills the parameter cache
  // A new seed is made in each pass, so its construction is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(Configs::Single(Seed()));
}
BENCHMARK(BM_SingleWarmCache);

// The record is loaded once ahead of the loop, so the time covers Marshal and the string it
// returns, not the database.
void BM_RecordMarshal(benchmark::State& state) {
  Root();
  NginxSingleMainConf r = Configs::Single(Seed());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = NginxStructs::Marshal(r);
    // Keeps the size of the latest text; the total after the loop is this size times the
    // iterations, which presumes that each pass yields the same length.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_RecordMarshal);

void BM_RecordUnmarshal(benchmark::State& state) {
  Root();
  const std::string text = NginxStructs::Marshal(Configs::Single(Seed()));
  for (auto _ : state) {
    // A fresh record in each pass keeps the fields of the previous parse out of this one; making
    // and destroying it is timed too.
    NginxSingleMainConf r;
    benchmark::DoNotOptimize(NginxStructs::Unmarshal(text, r));
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_RecordUnmarshal);

}  // namespace
