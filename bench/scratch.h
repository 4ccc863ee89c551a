// A scratch directory under /tmp for one benchmark program, removed when
// the program exits: the log benchmarks write gigabytes into it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

inline std::vector<std::string>& ScratchDirs() {
  static auto* dirs = new std::vector<std::string>();
  return *dirs;
}

// Makes a new directory "/tmp/rpbench.XXXXXX"; empty on failure.
inline std::string ScratchDir() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] {
      std::error_code ec;
      for (const std::string& dir : ScratchDirs()) std::filesystem::remove_all(dir, ec);
      // The removal's writes and discards end here, not in the next
      // program's runs.
      ::sync();
    });
  });
  std::string tmpl = "/tmp/rpbench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  ScratchDirs().push_back(tmpl);
  return tmpl;
}

}  // namespace bench
