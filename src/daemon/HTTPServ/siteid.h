// The site named by the id segment of a route that reads one site
// ("/site/{serviceid}", "/reverse-proxy/certinfo/{siteid}").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// The id in the parameter `name` when it is a decimal number that names a
// row of nginx_services. Otherwise answers "Status" false with "site not
// found" (or the database's error) and returns nothing: "/site/abc" and
// "/site/999" for no site 999 both end here.
std::optional<std::int64_t> ExistingSiteID(Context& ctx, std::string_view name);

}  // namespace HTTPServ
