// The site server files that are really in the live tree, for the web
// console's REST route and the command-line action that prints them.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace WebConsoleTools {

// One site server file: "<order>-<site id>.conf" in "/etc/nginx/reverse.d"
// or "/etc/nginx/stream.d".
struct Configs {
  std::string Filename;       // without its directory
  std::int64_t FileTime = 0;  // modification, Unix seconds; 0 when unknown
  int SiteID = 0;
};

// {"filename":..,"filetime":..,"siteid":..} in this order.
void to_json(nlohmann::ordered_json& j, const Configs& c);
void to_json(nlohmann::json& j, const Configs& c);

// The site files of reverse.d, then those of stream.d, each in name order;
// other names are skipped. Empty when neither directory can be listed.
std::vector<Configs> ConfigsOnDisk();

}  // namespace WebConsoleTools
