// The daemon log of a test root, as its messages read before JSON escaping.
#pragma once

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/log/log.h"
#include "support/support.h"

namespace SyslogUnix {

// One message a line; a line that is no JSON record stays as it is.
inline std::string DaemonLogMessages(const std::string& root) {
  rplog::Flush();
  std::istringstream in(testsupport::ReadFile(root + "/var/log/reverse-proxy.log"));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    out += j.is_object() && j.contains("message") ? j["message"].get<std::string>() : line;
    out += "\n";
  }
  return out;
}

}  // namespace SyslogUnix
