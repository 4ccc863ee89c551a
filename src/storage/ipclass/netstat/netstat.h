// Which processes hold a local IPv4 TCP socket on an address and port,
// read from the kernel's socket table and the descriptor links under
// "/proc". nginx process control asks it for the owner of its status port.
// Stateless; meant for occasional lookups, not loops.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/result.h"

namespace netstat {

// One line of "/proc/net/tcp".
struct TCPConnection {
  std::string LocalAddress;  // "127.0.0.1:1842"
  std::string Inode;
};

// Owners (pids) of the sockets whose local address is exactly
// "<address>:<port>", in table order; empty on any failure. A socket bound
// to all addresses is found only as "0.0.0.0".
std::vector<int> WhoListens(std::string_view address, int port,
                            futils::SourceLocation caller = futils::SourceLocation::current());

// Every line of the IPv4 table, whatever its state.
[[nodiscard]] futils::Result<std::vector<TCPConnection>> getListeningTCPPorts();
// Socket inode -> pid text; a socket shared by several processes maps to the
// one whose "/proc" name sorts last.
[[nodiscard]] futils::Result<std::map<std::string, std::string>> getTCPConnections();

// parseIPHex("0100007F") returns "127.0.0.1".
std::string parseIPHex(std::string_view hex);
bool isNumeric(std::string_view text);

}  // namespace netstat
