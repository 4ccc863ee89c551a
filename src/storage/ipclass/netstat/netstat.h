// Which processes hold a local IPv4 TCP socket on a given address and port,
// read from the kernel's socket table and the descriptor links under /proc
// (no outside tool). nginx process control uses it to find the master that
// holds 127.0.0.1:1842. No state; calls may run side by side.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"

namespace netstat {

// One line of /proc/net/tcp.
struct TCPConnection {
  std::string LocalAddress;  // "127.0.0.1:1842"
  std::string Inode;         // as the table prints it
};

// Process ids owning a socket whose local address is exactly
// "<address>:<port>", in table order (a process may appear more than once:
// accepted connections share the listener's local address). A socket bound
// to all addresses is found with "0.0.0.0" only; IPv6 sockets never. Empty
// on any failure, which is logged.
std::vector<std::int64_t> WhoListens(std::string_view address, int port);

// Every line of /proc/net/tcp, whatever its state.
[[nodiscard]] futils::Result<std::vector<TCPConnection>> getListeningTCPPorts();

// The lines of a table text such as /proc/net/tcp; a port that is not
// hexadecimal fails the whole table.
[[nodiscard]] futils::Result<std::vector<TCPConnection>> parseTCPTable(std::string_view table);

// Socket inode -> pid text of the process holding it; when several hold it,
// the one whose /proc name sorts last.
[[nodiscard]] futils::Result<std::map<std::string, std::string>> getTCPConnections();

// parseIPHex("0100007F") == "127.0.0.1"; a pair that is not hex counts as 0.
std::string parseIPHex(std::string_view hex);

// True when the text reads as a decimal integer: "123", "-4"; not "", "1a".
bool isNumeric(std::string_view text);

}  // namespace netstat
