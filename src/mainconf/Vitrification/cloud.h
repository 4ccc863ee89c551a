// The showcase capture request to the maker's cloud monitoring service
// (NotifyCloud, started in the background by the console), and the address
// of that service, which the cloud exchange of the statistics shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Vitrification {

// Setting: host[:port] of the cloud monitoring service; empty turns every
// exchange with it off.
inline constexpr const char* kCloudMonitorHostKey = "CloudMonitorHost";
inline constexpr const char* kCloudHostNotSet = "cloud monitoring host not set";

// "https://<CloudMonitorHost>", empty when the setting is empty.
std::string CloudBaseURL();

// Asks the service to capture the site's showcase copy; progress in
// "vitrification.<id>.run": 15 "{notify_acloud}", then 100 "{success}" or
// 15 "{error} <error>".
void NotifyCloud(std::int64_t service_id);

}  // namespace Vitrification
