// The nginx facts that the nginx-related REST commands answer with: where
// the binary is, its version and whether (and how long) the master runs.
// The handlers set Status, Info, Error and Traces themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace HTTPServ {

struct NginxStatus {
  bool Status = false;                             // "Status"
  std::string Info;                                // "Info"
  std::string Binary;                              // "binary"
  std::string Version;                             // "Version"
  std::int64_t Major = 0;                          // "Major"
  std::int64_t Minor = 0;                          // "Minor"
  std::int64_t Revision = 0;                       // "Revision"
  std::optional<std::vector<std::string>> Traces;  // "Traces": null unless filled
  std::string Error;                               // "Error"
  bool Running = false;                            // "Running"
  std::string Uptime;                              // "Uptime", as formatDuration
  std::string CompileTime;                         // "CompileTime": always empty
};

// The reply text: two-space indented JSON, keys in field order.
std::string NginxStatusJSON(const NginxStatus& s);

// Binary, version parts, Running, Uptime and Status of the local nginx.
// Never fails: what cannot be found stays empty or zero.
NginxStatus nginxStatus();

// Version and its parts: "1.25.3" gives 1, 25, 3; "1.25" 1, 25, 0; "" leaves
// everything empty and zero.
void SetNginxVersion(NginxStatus& s, std::string_view version);

// Running time of a process from /proc, as formatDuration; "" when it
// cannot be worked out.
std::string processUptime(int pid);

// formatDuration(93784) == "1d 2h 3m 4s"; formatDuration(59) == "0d 0h 0m 59s".
std::string formatDuration(std::int64_t seconds);

}  // namespace HTTPServ
