// The access record: one request as nginx logs it. The log ingestion decodes
// every access datagram into it, and the converters of nginx error lines and
// WAF alerts build the same record, so that every consumer of requests
// handles one shape. The JSON keys are the contract with the access-log
// format of the main configuration.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace nginxtools {

// Fields in their declared order, each named by its JSON key. All texts but
// waf_id.
struct LogEntry {
  std::string http_x_forwarded_for;
  std::string realip_remote_addr;
  std::string nginx_version;
  std::string cookie;
  std::string request_time;
  std::string category;  // the response's Content-Type
  std::string source;    // "nginx" or "WAF"
  std::string remote_user;
  std::string cache_status;
  std::string protocol;
  std::string timestamp;  // "1734109200.123"
  std::string time_local;
  std::string request;
  std::string http_referer;
  std::string bytes_in;
  std::string body_bytes_sent;
  std::string uri_path;
  std::string remote_addr;
  std::string response_time;
  std::string src_ip;
  std::string status;
  std::string http_method;
  std::string user_agent;
  std::string bytes_out;
  std::string http_x_header;
  std::string proxy_upstream_name;  // "<site name>-<site id>"
  std::string server_name;
  std::string upstream_addr;
  std::string upstream_response_length;
  std::string upstream_response_time;
  std::string upstream_status;
  std::string upstream_bytes_sent;
  std::string upstream_connect_time;
  std::string upstream_header_time;
  std::string upstream_bytes_received;
  std::int64_t waf_id = 0;  // WAF rule id of records made from WAF alerts
  std::string error;        // error or alert text of converted records
  std::string block_country;
  std::string block_ip;
  std::string block_url;
  std::string block_ext;

  bool operator==(const LogEntry&) const = default;
};

// Decodes one JSON access record. Keys the record lacks ("type",
// "ClientCert", the stream format's extras) are dropped, null leaves a field
// empty, and the last of two equal keys wins. A text field given another
// JSON type, or a "waf_id" that is not an integer, fails with
// "<key>: <reason>". Bytes that are not UTF-8 (nginx's escape=json passes
// them through from the request) become U+FFFD rather than losing the record.
// Errors of the JSON itself read "invalid access record: <reason>".
[[nodiscard]] futils::Result<LogEntry> DecodeLogEntry(std::string_view json);

// The same into an existing record, which is reset first; reuses its
// buffers, for the ingestion's workers.
[[nodiscard]] futils::Result<> DecodeLogEntryInto(std::string_view json, LogEntry& out);

// The record's JSON form: keys in the declared order, "waf_id" a number, the
// four block keys only when not empty.
void to_json(nlohmann::ordered_json& j, const LogEntry& entry);
// The same as one line of text.
std::string LogEntryJSON(const LogEntry& entry);

}  // namespace nginxtools
