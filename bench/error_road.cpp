// The road of an nginx error line: the parsers alone on the lines they take
// (no I/O), and the dispatch on a mix of error datagrams with the real site
// lookup and log writer behind it (site 17 serves web17.example). The writer
// is drained outside the timing so that no entry is dropped.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <string>

#include "core/log/log.h"
#include "logs/SyslogUnix/errorlines.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "logs/nginx/NginxLogging/errorconverters.h"
#include "scratch.h"
#include "sites/nginxsites/tables.h"
#include "stats/HostToID/HostToID.h"
#include "storage/SqliteConns/SqliteConns.h"

namespace {

using namespace NginxLogging;

// Each sample line is a head, a message and a tail. The head ends in a space so that a message
// follows it directly. The reputation line spells out its own head because it carries [error]
// instead of [info].
const std::string kHead = "2026/12/14 18:00:00 [info] 4242#4242: *7 ";
// This and the three fragments below begin with a comma, so they can be appended to any message.
// They are joined in the order client, server, request, upstream, host, referrer, and a line
// leaves out those it lacks.
const std::string kTail =
    ", client: 10.0.0.9, server: web17.example, request: \"GET /catalog/items?page=3 HTTP/1.1\"";
const std::string kUpstream = ", upstream: \"http://10.1.1.1:8080/catalog/items?page=3\"";
const std::string kHost = ", host: \"web17.example\"";
const std::string kReferrer = ", referrer: \"https://web17.example/catalog/\"";

// The name serves only as the benchmark's label; the text is what the parser gets.
struct Line {
  const char* name;
  std::string text;
};

// An entry's position is its identity: ParseLine picks the parser by the same index, and Datagrams
// sends entries 0 to 7. Inserting or moving an entry means changing both. The fragments above must
// stay defined before this table, since it joins them during static initialisation, which runs in
// order of definition.
const std::array<Line, 9> kLines = {{
    {"forbidden", kHead + "access forbidden by rule" + kTail + kHost},
    {"duplicate_header",
     kHead +
         "upstream sent duplicate header line: \"Content-Length: 5\" while reading response "
         "header from upstream" +
         kTail + kUpstream + kHost},
    {"broken_pipe", kHead + "SSL_write() failed (32: Broken pipe) while sending to client" + kTail +
                        kUpstream + kHost},
    {"invalid_header",
     kHead + "client sent invalid header line: \"X Y: z\" while reading client request headers" +
         kTail + kHost + kReferrer},
    {"terminated",
     kHead + "client terminated stream 1 with status 8 while sending request to upstream" + kTail +
         kUpstream + kHost + kReferrer},
    {"canceled", kHead + "client canceled stream 3 while sending request to upstream" + kTail +
                     kUpstream + kHost + kReferrer},
    {"canceled_short",
     kHead + "client canceled stream 3 while connecting to upstream" + kTail + kUpstream + kHost},
    {"reputation",
     "2026/12/14 18:00:00 [error] 4242#4242: *13 [lua] reputation.lua:120: check(): denied" +
         kTail + kHost + kReferrer},
    {"prematurely_closed", kHead + "client prematurely closed connection while sending to client" +
                               kTail + kUpstream + kHost},
}};

// Apart from the full form, so that a profile tells the two apart.
[[gnu::noinline]] futils::Result<NginxLog> ParseCanceledShortForm(std::string_view line) {
  return parseMessageClientCanceled(line, "tag");
}

// Calls the parser that belongs to entry i of kLines. Entries 5 and 6 reach the same parser, the
// latter through the wrapper above. The default branch takes index 8, so a tenth entry added
// without its own case would be handed to the parser for prematurely closed connections.
futils::Result<NginxLog> ParseLine(std::size_t i, std::string_view line) {
  switch (i) {
    case 0:
      return parseGenericWithoutUpstream(line, "access forbidden by rule", "tag");
    case 1:
      return parseGenericUpstream(line, "upstream sent duplicate header", "tag");
    case 2:
      return parseMessageSSLWriteFailedBrokenPipe(line, "tag");
    case 3:
      return parseMessageClientSentInvalidHeader(line, "tag");
    case 4:
      return parseMessageClientTerminatedStream(line);
    case 5:
      return parseMessageClientCanceled(line, "tag");
    case 6:
      return ParseCanceledShortForm(line);
    case 7:
      return parseMessageClientReputation(line);
    default:
      return parseMessageClientPrematurelyClosed(line);
  }
}

// Each pattern compiled before any timing.
const bool kWarm = [] {
  for (std::size_t i = 0; i < kLines.size(); ++i)
    benchmark::DoNotOptimize(ParseLine(i, kLines[i].text));
  return true;
}();

void BM_ErrorLineParser(benchmark::State& state) {
  // The parsing took place when kWarm was initialised, not here; this read only gives the constant
  // a use.
  benchmark::DoNotOptimize(kWarm);
  const auto i = static_cast<std::size_t>(state.range(0));
  state.SetLabel(kLines[i].name);
  for (auto _ : state) {
    auto log = ParseLine(i, kLines[i].text);
    // A parser that refuses its line marks the run as failed, so the cost of the error path is not
    // reported as that of a parse.
    if (!log) state.SkipWithError(log.error().text().c_str());
    benchmark::DoNotOptimize(log);
  }
  state.SetItemsProcessed(state.iterations());
}
// DenseRange includes both ends: nine entries give the arguments 0 to 8, one run for each.
BENCHMARK(BM_ErrorLineParser)->DenseRange(0, kLines.size() - 1);

// A root whose site 17 serves web17.example, for the whole program.
void SetUpRoot() {
  // The library may call a benchmark function several times while it settles the iteration count;
  // the local static keeps the root and the insert to the first call.
  static const bool done = [] {
    const std::string root = bench::ScratchDir();
    ::setenv("REVERSE_PROXY_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/home/zelmar/SQLITE");
    std::filesystem::create_directories(root + "/var/log/nginx/realtime");
    (void)rplog::Setup(false);
    // Must come before the INSERT, which needs the nginx_services table.
    nginxsites::FixTables();
    auto db = SqliteConns::NginxConnectRW();
    // Without the row for site 17 the dispatch would be timed on lines of an unknown host, so a
    // failure here ends the program.
    if (!db || !(*db)->Exec("INSERT INTO nginx_services "
                            "(ID,servicename,hosts,enabled,type,zorder,MaintenanceSite) "
                            "VALUES (17,'web-17','web17.example',1,2,0,0)")) {
      std::abort();
    }
    (void)HostToID::Convert("");
    // Reloads the host map after the insert and waits for the background work, so that
    // web17.example resolves to site 17 before the first datagram.
    HostToID::internal::reloadCacheInternal();
    HostToID::internal::WaitBackground();
    return true;
  }();
  benchmark::DoNotOptimize(done);
}

// Every kind the dispatch converts, a line of no site's host, a skipped
// connection error and a line nobody converts: 10 datagrams an iteration.
std::array<std::string, 10> Datagrams() {
  const std::string tag = "<187>Dec 14 18:00:00 nginxerror: ";
  std::array<std::string, 10> out;
  // Stops at entry 7: the last entry, prematurely_closed, is timed by the parser benchmark but not
  // dispatched here.
  for (std::size_t i = 0; i < 8; ++i) out[i] = tag + kLines[i].text;
  // Both server and host name nosite.example, so neither field can lead to site 17.
  out[8] = tag + kHead +
           "access forbidden by rule, client: 10.0.0.9, server: nosite.example, "
           "request: \"GET / HTTP/1.1\", host: \"nosite.example\"";
  out[9] = tag + kHead + "upstream timed out (110: Connection timed out) while reading upstream" +
           kTail + kUpstream + kHost;
  return out;
}

void BM_ErrorDispatch(benchmark::State& state) {
  SetUpRoot();
  const auto datagrams = Datagrams();
  // Repeated on each call of this function, because the previous call ended by closing the
  // writers.
  for (const std::string& d : datagrams) SyslogUnix::parseNginxError(d);  // first-use costs
  (void)FlushLogWriter();
  std::int64_t n = 0;
  for (auto _ : state) {
    for (const std::string& d : datagrams) SyslogUnix::parseNginxError(d);
    // At 10 datagrams an iteration, the writer is drained after every 10,000 datagrams. Draining
    // less often lets more entries pile up in the writer, which could then drop some and make the
    // dispatch look cheaper.
    if (++n % 1000 == 0) {
      state.PauseTiming();
      (void)FlushLogWriter();
      state.ResumeTiming();
    }
  }
  (void)FlushLogWriter();
  CloseAllWriters();
  // Counts datagrams, not iterations, so the rate reads as datagrams per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(datagrams.size()));
  state.SetLabel("datagrams");
}
BENCHMARK(BM_ErrorDispatch);

}  // namespace

// Defines main, so no other source linked into this program may expand it too.
BENCHMARK_MAIN();
