#include "daemon/startup/startup.h"

#include <cstdio>
#include <string_view>

#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/kvclient.h"
#include "daemon/startup/version.h"

namespace startup {

namespace {

void PrintUsage() {
  std::fputs(
      "Usage of reverse-proxy:\n"
      "  -version\n"
      "    \tprint the version and exit\n",
      stderr);
}

}  // namespace

int Main(int argc, char** argv) {
  // Read straight from disk: the settings store itself depends on it.
  sockets::SetUseMemCacheClient(futils::StrToInt64(
      futils::FileGetContents(futils::Root("/etc/zelmar-core/settings/Daemons/UseMemCacheClient"))));

  bool version = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    const std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name == "version") {
      version = true;
    } else if (name == "h" || name == "help") {
      PrintUsage();
      return 0;
    } else {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()),
                   name.data());
      PrintUsage();
      return 2;
    }
  }
  if (version) {
    std::printf("Version: %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }

  if (auto r = rplog::Setup(false); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  rplog::Flush();
  return 0;
}

}  // namespace startup
