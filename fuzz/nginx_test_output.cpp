// Any text as the output of "nginx -t": the readers that decide what the
// configuration tests repair (files to create, certificate ban maps, sites
// on a vanished address), which staging file is set aside and which error
// stands. Nginx prints the paths the configuration names; under the root
// prefix those lie under the root, so "/etc/nginx" in the input is read
// there. Whatever file a reader asks to create or copy must lie inside the
// nginx trees of the root, with no ".." segment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "control/nginxtools/checkconfig.h"
#include "core/futils/root.h"
#include "fuzzenv.h"

namespace {

bool HasDotDot(std::string_view path) {
  for (const auto& part : std::filesystem::path(path)) {
    if (part == "..") return true;
  }
  return false;
}

bool Inside(std::string_view path, std::string_view tree) {
  const std::string dir = futils::Root(tree) + "/";
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && !HasDotDot(path);
}

bool InsideNginxTrees(std::string_view path) {
  return Inside(path, "/etc/nginx") || Inside(path, "/etc/nginx-temp");
}

std::string UnderRoot(std::string_view text) {
  const std::string root = futils::Root("");
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = text.find("/etc/nginx"); at != std::string_view::npos;
       at = text.find("/etc/nginx", pos)) {
    out.append(text.substr(pos, at - pos)).append(root);
    pos = at;
    out.append("/etc/nginx");
    pos += 10;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::TempRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string output = UnderRoot(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)nginxtools::FailureInPassingTest(output);

  const nginxtools::FailedTest failed = nginxtools::ReadFailedTest(output, "fuzz");
  if (failed.kind == nginxtools::FailedTest::Kind::kMissingFile && !InsideNginxTrees(failed.path)) {
    std::abort();
  }
  if (failed.kind == nginxtools::FailedTest::Kind::kEmerg && !failed.path.empty() &&
      !Inside(failed.path, "/etc/nginx-temp/builder")) {
    std::abort();
  }

  const nginxtools::LiveTestRepair repair = nginxtools::ReadLiveTest(output, "fuzz");
  if (repair.kind == nginxtools::LiveTestRepair::Kind::kCreateFile &&
      !InsideNginxTrees(repair.path)) {
    std::abort();
  }
  return 0;
}
