// Decoding of one access record as nginx sends it, and its JSON form.
#include "control/nginxtools/logentry.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

namespace {

// A real-sized access line (about 1.3 KB): a browser request with a long
// user agent, referer and cookie, every key of the http format.
std::string AccessLine() {
  const std::string ua =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91";
  const std::string cookie =
      "_ga=GA1.2.1234567890.1700000000; session=4f2a9c0e7b1d4e8f9a3b5c6d7e8f9a0b";
  // Doubled braces come out as single ones, so the text is one JSON object; {0} and {1} take the
  // user agent and the cookie. The adjacent literals join without a separator, which is why the
  // request value can break off after q= and go on with shoes in the next one.
  // BM_DecodeLogEntryNotUtf8 searches for that word, so it has to stay in the line.
  return fmt::format(
      R"({{"source":"nginx","type":"standard","timestamp":"1734109200.123",)"
      R"("remote_addr":"203.0.113.77","src_ip":"10.20.30.40","remote_user":"-",)"
      R"("time_local":"13/Dec/2024:17:00:00 +0100","request":"GET /catalog/products/search?q=)"
      R"(shoes&page=3 HTTP/1.1","status":"200",)"
      R"("user_agent":"{0}","body_bytes_sent":"48213",)"
      R"("http_referer":"https://shop.example.com/catalog/",)"
      R"("http_x_forwarded_for":"203.0.113.77, 10.20.30.40","cache_status":"MISS",)"
      R"("realip_remote_addr":"10.20.30.40","protocol":"HTTP/1.1","bytes_out":"48790",)"
      R"("bytes_in":"49102","nginx_version":"1.22.1","http_x_header":"-",)"
      R"("uri_path":"/catalog/products/search","http_method":"GET",)"
      R"("response_time":"0.084","cookie":"{1}","request_time":"0.091",)"
      R"("category":"text/html; charset=UTF-8","proxy_upstream_name":"shop.example.com-12",)"
      R"("server_name":"shop.example.com","upstream_response_length":"48213",)"
      R"("upstream_response_time":"0.084","upstream_status":"200",)"
      R"("upstream_addr":"10.0.12.21:8080","ClientCert":"","upstream_bytes_sent":"1387",)"
      R"("upstream_connect_time":"0.001","upstream_header_time":"0.079",)"
      R"("upstream_bytes_received":"49102","block_country":"0","block_ip":"0",)"
      R"("block_url":"0","block_ext":"0"}})",
      ua, cookie);
}

void BM_DecodeLogEntry(benchmark::State& state) {
  const std::string line = AccessLine();
  for (auto _ : state) {
    // A new result is made and destroyed on each pass, so that cost is part of the figure, unlike
    // in BM_DecodeLogEntryInto.
    auto e = nginxtools::DecodeLogEntry(line);
    if (!e) {
      state.SkipWithError(e.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(e);
  }
  // The total over the whole run, from which the library derives bytes per second; the early
  // return above leaves it unset.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_DecodeLogEntry);

// The workers' form: one record reused for every datagram.
void BM_DecodeLogEntryInto(benchmark::State& state) {
  const std::string line = AccessLine();
  // Lives outside the loop, so each pass decodes over what the previous one left in it.
  nginxtools::LogEntry e;
  for (auto _ : state) {
    if (!nginxtools::DecodeLogEntryInto(line, e)) {
      state.SkipWithError("decode");
      return;
    }
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_DecodeLogEntryInto);

// A request line with a stray non-UTF-8 byte takes the repair path.
void BM_DecodeLogEntryNotUtf8(benchmark::State& state) {
  std::string line = AccessLine();
  // The byte 0xFF never occurs in valid UTF-8. It replaces the first s of shoes one for one, so
  // the length and the JSON quoting stay as they were and only the encoding is broken.
  if (const auto pos = line.find("shoes"); pos != std::string::npos) line[pos] = '\xFF';
  nginxtools::LogEntry e;
  for (auto _ : state) {
    if (!nginxtools::DecodeLogEntryInto(line, e)) {
      state.SkipWithError("decode");
      return;
    }
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_DecodeLogEntryNotUtf8);

void BM_LogEntryJSON(benchmark::State& state) {
  // Decoded once before the loop, so that only the building of the JSON text is timed.
  auto e = nginxtools::DecodeLogEntry(AccessLine());
  for (auto _ : state) benchmark::DoNotOptimize(nginxtools::LogEntryJSON(*e));
}
BENCHMARK(BM_LogEntryJSON);

}  // namespace
