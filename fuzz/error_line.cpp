// One nginx error datagram through the error-line road as the syslog
// workers run it: the noise, service and skip filters, the converters that
// turn failed requests into access-style records, the reputation lines and
// the ModSecurity alert parser. Two sites are known by host so that the
// converters go all the way to their records. The log writer is paused
// with its queue full, as on a saturated road: every entry is offered and
// dropped, nothing reaches a file, and no memory stays behind from one
// input to the next. The reputation buffer is left out (a no-op hook). Each line also goes through
// every converter's parser and the alert parser directly, whatever its markers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/nginxtools/logentry.h"
#include "fuzzenv.h"
#include "logs/SyslogUnix/errorlines.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "logs/nginx/NginxLogging/errorconverters.h"
#include "logs/nginx/NginxLogging/internal.h"
#include "stats/HostToID/HostToID.h"
#include "waf/modsecurity/ModSecSyslogParser/ModSecSyslogParser.h"

namespace {

using NginxLogging::NginxLog;

void Record(const futils::Result<NginxLog>& parsed) {
  if (!parsed) return;
  (void)nginxtools::LogEntryJSON(NginxLogging::ErrorLineRecord(*parsed, "499", parsed->Message));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::TempRoot();
  fuzzenv::WriteFile(HostToID::kWebHostToIDFile,
                     R"({"example.com":7,"www.shop.test":12,"localhost":3})");
  NginxLogging::PauseWriterForTest(true);
  while (NginxLogging::GetDroppedLogs() == 0) NginxLogging::LogToDebug(std::string());
  SyslogUnix::RegisterErrorLineHooks();
  ModSecSyslogParser::AddBuffer.Set(
      [](std::string_view, std::string_view, std::string_view, int) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SyslogUnix::parseNginxError(text);

  constexpr std::string_view kCaller = "fuzz";
  Record(NginxLogging::parseGenericWithoutUpstream(text, "access forbidden by rule", kCaller));
  Record(NginxLogging::parseGenericUpstream(text, "upstream sent duplicate header", kCaller));
  Record(NginxLogging::parseMessageSSLWriteFailedBrokenPipe(text, kCaller));
  Record(NginxLogging::parseMessageClientTerminatedStream(text));
  Record(NginxLogging::parseMessageClientSentInvalidHeader(text, kCaller));
  Record(NginxLogging::parseMessageClientCanceled(text, kCaller));
  Record(NginxLogging::parseMessageClientReputation(text));
  Record(NginxLogging::parseMessageClientPrematurelyClosed(text));
  (void)ModSecSyslogParser::RecordJSON(ModSecSyslogParser::parseModSec(text));
  return 0;
}
