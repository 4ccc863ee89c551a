// One datagram of the log road as nginx sends it to the syslog socket: the
// access text is cut out after "nginxaccess:" (a datagram without the
// marker counts as the text itself), repaired and decoded into the access
// record exactly as the listener's workers do, without the fan-out to the
// statistics, threat queues and log files. A decoded record must give
// valid UTF-8 for the site logs and survive its own JSON form; the value
// helpers of the fan-out read its fields.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control/nginxtools/logentry.h"
#include "core/futils/text.h"
#include "fuzzenv.h"
#include "logs/SyslogUnix/accessroad.h"
#include "logs/SyslogUnix/repairscan.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::TempRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  std::string_view cut = SyslogUnix::internal::CutAccessText(datagram);
  if (datagram.find("nginxaccess:") == std::string_view::npos) cut = datagram;

  std::string buffers[2];
  const std::string_view repaired = SyslogUnix::internal::RepairAccessText(cut, buffers);
  std::string text;
  nginxtools::LogEntry record;
  if (SyslogUnix::internal::DecodeAccessText(repaired, cut, text, record)) {
    if (!simdjson::validate_utf8(text.data(), text.size())) std::abort();
    auto again = nginxtools::DecodeLogEntry(nginxtools::LogEntryJSON(record));
    if (!again || *again != record) std::abort();
    (void)SyslogUnix::ClientAddress(record);
    (void)SyslogUnix::SiteIDFromUpstream(record.proxy_upstream_name);
    (void)SyslogUnix::TimeSecStringFloatToInt(record.response_time);
    (void)SyslogUnix::TimeSecStringFloatToInt(record.upstream_response_time);
    (void)futils::StrToInt64(record.body_bytes_sent);
    (void)futils::StrToInt(record.status);
  }
  (void)SyslogUnix::removeBadCharacters(cut);
  (void)SyslogUnix::cleanLogs(cut);
  return 0;
}
