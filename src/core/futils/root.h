// Root prefix of every fixed path and the one clock of the daemon.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace futils {

// Root("/etc/nginx") returns "/etc/nginx", or "$REVERSE_PROXY_ROOT/etc/nginx"
// when that variable is set: every fixed path the daemon owns goes through
// here, so a whole appliance can live inside a test directory.
std::string Root(std::string_view path);

// The one clock that every time rule reads. Tests fix or move it instead of
// sleeping; production never calls the *ForTest functions.
std::chrono::system_clock::time_point Now();
void SetNowForTest(std::chrono::system_clock::time_point t);
void AdvanceNowForTest(std::chrono::system_clock::duration d);
void ResetNowForTest();

}  // namespace futils
