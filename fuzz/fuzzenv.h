// What every fuzz target shares: a private root prefix, so that nothing the
// code under test writes or reads can reach the host's own trees, removed
// again when the fuzzer exits normally.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzzenv {

inline std::string& RootPath() {
  static std::string path;
  return path;
}

// Creates the root, points REVERSE_PROXY_ROOT at it and returns it. Call
// once, from LLVMFuzzerInitialize.
inline const std::string& TempRoot() {
  std::string& root = RootPath();
  if (!root.empty()) return root;
  char dir[] = "/tmp/rp-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  root = dir;
  ::setenv("REVERSE_PROXY_ROOT", dir, 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(RootPath(), ec);
  });
  return root;
}

// Writes `content` to `path` inside the root, creating its directories.
inline void WriteFile(std::string_view path, std::string_view content) {
  const std::filesystem::path full = TempRoot() + std::string(path);
  std::filesystem::create_directories(full.parent_path());
  std::FILE* f = std::fopen(full.c_str(), "w");
  if (f == nullptr) {
    std::perror(full.c_str());
    std::abort();
  }
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

}  // namespace fuzzenv
