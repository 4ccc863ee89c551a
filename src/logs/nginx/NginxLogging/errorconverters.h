// Error-line converters: an nginx error line about a failed request (access
// forbidden by a rule, a duplicate or invalid header, a canceled or
// terminated stream, a broken pipe, a reputation denial) becomes an
// access-style record with "cache_status" "ERROR", queued to the site's
// access and realtime logs. Called by the error-line dispatch in the syslog
// workers, many at a time; stateless but for the shared compiled patterns.
#pragma once

#include <string>
#include <string_view>

#include "control/nginxtools/logentry.h"
#include "core/futils/result.h"

namespace NginxLogging {

// One parsed error line; every field empty when the line does not give it.
struct NginxLog {
  std::string LogLevel;       // "log_level"
  std::string ProcessID;      // "process_id"
  std::string ConnectionID;   // "connection_id"
  std::string StreamID;       // "stream_id"
  std::string Message;        // "message"
  std::string ClientIP;       // "client_ip"
  std::string ServerName;     // "server_name"
  std::string Request;        // "request"
  std::string RequestMethod;  // "request_method"
  std::string RequestPath;    // "request_path"
  std::string HTTPVersion;    // "http_version"
  std::string Upstream;       // "upstream"
  std::string Host;           // "host": the name the site is looked up by
  std::string Referrer;       // "referrer"

  bool operator==(const NginxLog&) const = default;
};

// Each takes the error line (the text after "nginxerror:", trimmed) and, on
// success, has queued the record with LogToLegacy then LogToTemp under the
// site id of its host. Errors: the parser's, "<tag> does not contain host"
// (host shorter than 3 bytes), "<tag> <host> does not contain hostid".
[[nodiscard]] futils::Result<> ParseAccessForbiddenByRule(std::string_view line);
[[nodiscard]] futils::Result<> ParseUpstreamSentDuplicateHeader(std::string_view line);
[[nodiscard]] futils::Result<> ParseSSLWriteFailedBrokenPipe(std::string_view line);
[[nodiscard]] futils::Result<> ParseClientSentInvalidHeader(std::string_view line);
[[nodiscard]] futils::Result<> ParseClientTerminatedStream(std::string_view line);
[[nodiscard]] futils::Result<> ParseClientCanceled(std::string_view line);
[[nodiscard]] futils::Result<> ParseClientReputation(std::string_view line);
[[nodiscard]] futils::Result<> ParseClientClientPrematurelyClosed(std::string_view line);

// The parsers behind them. `caller` is the tag the error texts carry.
[[nodiscard]] futils::Result<NginxLog> parseGenericWithoutUpstream(std::string_view line,
                                                                   std::string_view message,
                                                                   std::string_view caller);
[[nodiscard]] futils::Result<NginxLog> parseGenericUpstream(std::string_view line,
                                                            std::string_view message,
                                                            std::string_view caller);
[[nodiscard]] futils::Result<NginxLog> parseMessageSSLWriteFailedBrokenPipe(
    std::string_view line, std::string_view caller);
[[nodiscard]] futils::Result<NginxLog> parseMessageClientTerminatedStream(std::string_view line);
[[nodiscard]] futils::Result<NginxLog> parseMessageClientSentInvalidHeader(std::string_view line,
                                                                           std::string_view caller);
[[nodiscard]] futils::Result<NginxLog> parseMessageClientSentInvalidHeaderNoref(
    std::string_view line, std::string_view caller);
[[nodiscard]] futils::Result<NginxLog> parseMessageClientCanceled(std::string_view line,
                                                                  std::string_view caller);
[[nodiscard]] futils::Result<NginxLog> parseMessageClientCanceled2(std::string_view line,
                                                                   std::string_view caller);
[[nodiscard]] futils::Result<NginxLog> parseMessageClientReputation(std::string_view line);
[[nodiscard]] futils::Result<NginxLog> parseMessageClientPrematurelyClosed(std::string_view line);

// The record a parsed line becomes, with the converter's status and error
// text, the current time and the host as "server_name".
nginxtools::LogEntry ErrorLineRecord(const NginxLog& log, std::string_view status,
                                     std::string_view error);

}  // namespace NginxLogging
