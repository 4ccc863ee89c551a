// Speed of the most called file helpers and of the gzip paths of log
// rotation.
#include "core/futils/files.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/compressor/compressor.h"
#include "scratch.h"

namespace {

// A scratch directory for the life of the program.
const std::string& Dir() {
  // Created by the first caller and shared from then on; the benchmarks stay apart by using
  // different file names in it.
  static const std::string dir = [] { return bench::ScratchDir(); }();
  return dir;
}

// The counter at the end makes every line different, so the compressor doesn't get one line
// repeated. A line is 75 bytes plus the digits of its number: 10,000 lines make 788,890 bytes and
// 20,000 make 1,588,890.
std::string LogText(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) {
    s += "127.0.0.1 - - [14/Dec/2026:14:00:00 +0000] \"GET /index.html HTTP/1.1\" 200 " +
         std::to_string(i) + "\n";
  }
  return s;
}

void BM_FileExists(benchmark::State& state) {
  // The file is written before the loop, so the figure is for a path that exists.
  const std::string path = Dir() + "/exists";
  (void)futils::FilePutContents(path, "x");
  for (auto _ : state) benchmark::DoNotOptimize(futils::FileExists(path));
}
BENCHMARK(BM_FileExists);

void BM_FilePutContents4KiB(benchmark::State& state) {
  const std::string path = Dir() + "/put";
  const std::string text(4096, 'a');
  // The path stays the same, so from the second iteration on the file already exists and is
  // written again.
  for (auto _ : state) benchmark::DoNotOptimize(futils::FilePutContents(path, text));
}
BENCHMARK(BM_FilePutContents4KiB);

void BM_FileTail10(benchmark::State& state) {
  const std::string path = Dir() + "/tail.log";
  (void)futils::FilePutContents(path, LogText(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(futils::FileTail10(path));
  // The rate is reckoned on the size of the whole file, not on the part returned.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(futils::FileSize(path)));
}
BENCHMARK(BM_FileTail10)->Arg(10000);

void BM_CompressGZ(benchmark::State& state) {
  const std::string src = Dir() + "/gz.log";
  (void)futils::FilePutContents(src, LogText(20000));
  for (auto _ : state) benchmark::DoNotOptimize(compressor::CompressGZ(src, src + ".gz"));
  // Counts uncompressed bytes. BM_UnCompressGZ does the same, which makes the two rates
  // comparable.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(futils::FileSize(src)));
}
BENCHMARK(BM_CompressGZ);

void BM_UnCompressGZ(benchmark::State& state) {
  // Builds its own archive, so it also works when a filter leaves BM_CompressGZ out.
  const std::string src = Dir() + "/ungz.log";
  (void)futils::FilePutContents(src, LogText(20000));
  (void)compressor::CompressGZ(src, src + ".gz");
  for (auto _ : state)
    benchmark::DoNotOptimize(compressor::UnCompressGZ(src + ".gz", src + ".out"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(futils::FileSize(src)));
}
BENCHMARK(BM_UnCompressGZ);

void BM_ReadLastLinesGz(benchmark::State& state) {
  const std::string src = Dir() + "/last.log";
  (void)futils::FilePutContents(src, LogText(20000));
  (void)compressor::CompressGZ(src, src + ".gz");
  for (auto _ : state) benchmark::DoNotOptimize(compressor::ReadLastLinesGz(src + ".gz", 20));
  // As with the tail above, the rate refers to the full uncompressed log, although only 20 lines
  // are asked for.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(futils::FileSize(src)));
}
BENCHMARK(BM_ReadLastLinesGz);

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(Dir(), ec);
  }
} cleanup;

}  // namespace
