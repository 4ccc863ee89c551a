// Cost of reading a ModSecurity audit report of about 200 KB (one
// transaction with a large request body and many message lines, as a
// report with the request body part looks), of one message line through
// ParseModSecurityLine, and of the batch writer storing 20,000 rows in the
// statistics database (transactions of 50 rows, a savepoint per row).
// The batch benchmark needs the suite's PostgreSQL: run under the
// REVERSE_PROXY_ROOT of scripts/services.sh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/futils/root.h"
#include "core/sockets/tempcache.h"
#include "storage/PrepareDatabase/PrepareDatabase.h"
#include "storage/apostgres/apostgres.h"
#include "waf/modsecurity/ModSecurityParser/ModSecurityParser.h"
#include "waf/modsecurity/ModSecurityParser/internal.h"

namespace {

namespace msp = ModSecurityParser;

const std::string kMessage =
    R"(ModSecurity: Access denied with code 403 (phase 2). detected XSS using libinjection. )"
    R"([file "/usr/share/modsecurity-crs/rules/REQUEST-941-APPLICATION-ATTACK-XSS.conf"] )"
    R"([line "38"] [id "941100"] [rev ""] [msg "XSS Attack Detected via libinjection"] )"
    R"([data "Matched Data: XSS data found within ARGS:q: <script>alert(1)</script>"] )"
    R"([severity "2"] [ver "OWASP_CRS/3.3.4"] [maturity "0"] [accuracy "0"] )"
    R"([tag "application-multi"] [tag "language-multi"] [tag "platform-multi"] )"
    R"([tag "attack-xss"] [tag "paranoia-level/1"] [tag "OWASP_CRS"] )"
    R"([tag "capec/1000/152/242"] [hostname "127.0.0.1"] [uri "/"] )"
    R"([unique_id "179732134772.223355"] [ref "v8,25t:utf8toUnicode,t:urlDecodeUni"])";

void BM_ParseModSecurityLine(benchmark::State& state) {
  for (auto _ : state) {
    auto r = msp::ParseModSecurityLine(kMessage, msp::MoSecTags());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseModSecurityLine);

// A report of ~200 KB: the request body part holds 1,500 form lines, the
// messages part 100 message lines (only the first makes the record).
std::string BigReport() {
  std::string text =
      "---a---A--\n[15/Dec/2026:07:55:47 +0000] 179732134772.223355 "
      "127.0.0.1 43248 127.0.0.1 18777\n---a---B--\nPOST /form HTTP/1.1\n"
      "Host: waf.test\nUser-Agent: curl/7.88.1\n\n---a---C--\n";
  for (int i = 0; i < 1500; ++i)
    text += "field" + std::to_string(i) + "=" + std::string(80, 'v') + "\n";
  text += "---a---H--\n";
  for (int i = 0; i < 100; ++i) text += kMessage + "\n";
  text += "---a---Z--\n";
  return text;
}

void BM_ReadReport200KB(benchmark::State& state) {
  char dir[] = "/tmp/modsec-bench.XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const char* suite = std::getenv("REVERSE_PROXY_ROOT");
  const std::string previous = suite ? suite : "";
  ::setenv("REVERSE_PROXY_ROOT", dir, 1);
  std::filesystem::create_directories(msp::AuditDir() + "/20261215");
  const std::string path = msp::AuditDir() + "/20261215/big";
  const std::string text = BigReport();
  std::ofstream(path, std::ios::binary) << text;
  for (auto _ : state) {
    auto read = msp::internal::ReadReport(path, msp::MoSecHeader(), 65536);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["report_bytes"] = static_cast<double>(text.size());
  std::filesystem::remove_all(dir);
  if (suite) {
    ::setenv("REVERSE_PROXY_ROOT", previous.c_str(), 1);
  } else {
    ::unsetenv("REVERSE_PROXY_ROOT");
  }
}
BENCHMARK(BM_ReadReport200KB)->Unit(benchmark::kMillisecond);

void BM_BatchWriter20000Rows(benchmark::State& state) {
  sockets::SetTemp("SET:PgBouncerEnabled", std::string("!nil"));
  sockets::SetTemp("SET:DisablePostGres", std::string("!nil"));
  sockets::SetTemp("SET:EnableNginx", std::string("1"));
  PrepareDatabase::Run();
  if (auto db = apostgres::SQLConnect(); !db) {
    state.SkipWithError(("PostgreSQL of scripts/services.sh: " + db.error().text()).c_str());
    return;
  }
  std::int64_t round = 0;
  for (auto _ : state) {
    std::int64_t stored = 0;
    for (int batch = 0; batch < 400; ++batch) {
      std::vector<msp::internal::BatchRecord> rows;
      for (int i = 0; i < 50; ++i) {
        rows.push_back({"bench.test:443/" + std::to_string(round) + "/" + std::to_string(i),
                        "2026-12-15 07:55:47", 1, 941100, 0, 7, 2, "192.0.2.7", 1, "curl/7.88.1"});
      }
      stored += msp::internal::flushBatch(rows);
    }
    ++round;
    if (stored != 20000) state.SkipWithError("rows refused");
  }
  state.SetItemsProcessed(state.iterations() * 20000);
  if (auto db = apostgres::SQLConnect()) {
    (void)(*db)->Exec("DELETE FROM modsecurity_audit WHERE mainurl LIKE 'bench.test:443/%'");
  }
}
BENCHMARK(BM_BatchWriter20000Rows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
