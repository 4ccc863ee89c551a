// Forward-confirmed reverse names of client addresses, for the crawler
// checks: an address counts as belonging to a name only when the name's
// PTR record points there and the name resolves back to it. Answers are
// kept 3 minutes in the DNS memory cache. Safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace Rlookup {

// The confirmed name in lower case without trailing dot, or empty (never
// cached, so each miss asks again).
std::string GetPTR(std::string_view address);

// The first PTR name of the address that resolves back to it, within one
// deadline for all lookups.
[[nodiscard]] futils::Result<std::string> reverseLookupVerified(std::string_view address,
                                                                std::chrono::milliseconds timeout);

}  // namespace Rlookup
