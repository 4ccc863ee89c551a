#include "daemon/startup/startup.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>
#include <string_view>

#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/kvclient.h"
#include "daemon/CommandLines/CommandLines.h"
#include "daemon/startup/version.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"

namespace startup {

namespace {

// Threads may still run: no static destructors, only the flushes of the
// nginx log writer (entries queued and lines buffered) and of the logger.
[[noreturn]] void End(int status) {
  NginxLogging::FlushLogWriter(std::chrono::seconds(2));
  rplog::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int Main(int argc, char** argv) {
  // Read straight from disk: the settings store itself depends on it.
  sockets::SetUseMemCacheClient(futils::StrToInt64(
      futils::FileGetContents(futils::Root("/etc/zelmar-core/settings/Daemons/UseMemCacheClient"))));

  auto& flags = CommandLines::Flags();
  if (auto status = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) End(*status);
  if (flags.GetBool("version")) {
    std::printf("Version: %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    End(0);
  }

  if (auto r = rplog::Setup(flags.GetBool("debug")); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    End(1);
  }
  if (auto status = CommandLines::CommandLines()) End(*status);
  End(0);
}

}  // namespace startup
