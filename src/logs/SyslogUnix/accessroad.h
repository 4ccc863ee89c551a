// The road of one access record: the listener's workers hand every
// "nginxaccess" datagram to parseNginxAccess, which repairs nginx's JSON
// text, decodes it, works out the client address and the site id, and hands
// the request on without waiting: to the connection monitor, the crawler
// check and the reputation buffer, to the two statistics aggregators, and to
// the log writer (CrowdSec and Filebeat lines, latency events, the site's
// realtime and access logs). Runs in the calling worker, on the live road's
// tables and the worker's own buffers (road.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/nginxtools/logentry.h"
#include "core/futils/result.h"
#include "logs/SyslogUnix/consumers.h"

namespace SyslogUnix {

// The road of one access datagram: cuts the access text out of `text`,
// repairs it and calls toAccessLog.
void parseNginxAccess(std::string_view text);

// Decodes one repaired access text and fans it out.
void toAccessLog(std::string text);

// While one exists on a thread's batches, the records of that thread reach
// the statistics, crawler and monitor consumers in batches, one hand-over
// and wake-up per batch and not per record; the rest is handed over when
// the last one ends. Without one, each record is handed over at once. A
// worker of the road opens one on its own batches; the default one is for
// a thread the road does not own.
class ConsumerBatch {
 public:
  ConsumerBatch();
  explicit ConsumerBatch(ConsumerBatches& batches);
  ~ConsumerBatch();
  ConsumerBatch(const ConsumerBatch&) = delete;
  ConsumerBatch& operator=(const ConsumerBatch&) = delete;

 private:
  ConsumerBatches& batches_;
};

// Writes an undecodable access text to the access-error log.
void errorParsingAccess(std::string_view text);

// The text without unprintable characters (nor bytes that are not UTF-8):
// removeBadCharacters("GET /a\x01\xFF b") == "GET /a b".
std::string removeBadCharacters(std::string_view text);

// The cleaned URI path: double quotes become single quotes, pairs of
// backslashes go, then "\uXXXX" escapes and everything outside printable
// ASCII: cleanLogs("/a\\u00e9b\xC3\xA9") == "/ab".
std::string cleanLogs(std::string_view text);

// Add the client to the reputation buffer for a 403 or 444 answer, unless
// nginx's own country, address, URL or extension block gave it.
void VerdictIP403(std::string_view client, const nginxtools::LogEntry& record);
void VerdictIP444(std::string_view client, const nginxtools::LogEntry& record);

// Writes one CrowdSec line (it ends with its own line feed).
void logToCrowdSec(std::string line);

// Writes the Filebeat line, or one line per upstream tried.
void logToFilebeat(const nginxtools::LogEntry& record);

// Writes a latency event for the site when its threshold is passed.
void logLatency(std::string_view text, std::int64_t site_id, const nginxtools::LogEntry& record);

// A time in seconds given as decimal text, as whole milliseconds cut toward
// zero: TimeSecStringFloatToInt("0.501") == 501; 0 when the text is not one
// number ("0.1, 0.2" gives 0).
std::int64_t TimeSecStringFloatToInt(std::string_view text);

// The client address of a decoded record whose "0.0.0.0" addresses are
// already emptied: realip_remote_addr, else http_x_forwarded_for, else
// remote_addr, each of the first two only with 5 characters or more.
std::string ClientAddress(const nginxtools::LogEntry& record);

// The site id an upstream name ends in: "web-17" gives 17, "my-site-3" 3;
// "ab-17" (name of 2 characters or fewer) and names without "-<digits>" 0.
std::int64_t SiteIDFromUpstream(std::string_view upstream_name);

namespace internal {

// The decoding half of parseNginxAccess, without the fan-out: the access
// text of a datagram (after its first "nginxaccess:", up to the next one;
// empty without one), and the decoding of the text after the repairs of
// RepairAccessText (repairscan.h). DecodeAccessText fills `text` with what
// the site logs get (or, on failure, the access-error log) and answers the
// decoding error of the repaired text; when that fails, `original` (the
// text as nginx sent it) is tried as it is.
std::string_view CutAccessText(std::string_view datagram);
[[nodiscard]] futils::Result<> DecodeAccessText(std::string_view repaired,
                                                std::string_view original, std::string& text,
                                                nginxtools::LogEntry& record);

}  // namespace internal

}  // namespace SyslogUnix
