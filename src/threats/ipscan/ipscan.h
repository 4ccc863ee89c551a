// The IP-information scanner's intake: the set of client addresses waiting
// for a lookup. The audit road of the syslog listener fills it; the scanner
// that looks the addresses up and saves the set at shutdown comes with the
// threat-detection subsystem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ipscan {

// Creates the scan set (room for 4096 addresses), once; later calls do
// nothing.
void ensureQueue();

// Adds one address to the scan set under the set's lock, creating the set
// when needed; an address already there changes nothing.
void AddToQueue(std::string_view address);

// The addresses of the set, sorted, read under its lock (empty before the
// set exists).
std::vector<std::string> ScanTheseIPs();

}  // namespace ipscan
