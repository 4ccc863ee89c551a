// Clients of the local key/value server: RESP (hiredis) or the memcache text
// protocol (libmemcached), each one process-wide client that is rebuilt when
// it stops answering, with a fallback between the unix socket and the
// loopback TCP port. The settings store keeps its server copies through here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace sockets {

// Protocol switch, set once by the entry point from the settings file
// "UseMemCacheClient": 1 selects memcache, anything else RESP.
void SetUseMemCacheClient(long long value);
bool UsesMemcache();

// Whether a failed server call should be logged now: always when the server
// answered, but while no server can be reached ("... client not available")
// only once a minute, so that a missing server does not flood the log. The
// syslog lines of the failed connection attempts follow the same rhythm.
bool ReportServerFailure(const futils::Error& e);

// Sends "cnx[<count>]: <text>" to the local syslog with the tag "redis-client".
void TosyslogGen(std::string_view text);

// Values of 512 bytes or more are stored as "CRC:<crc32 %08x>:<value>".
std::string addIntegrityCheck(std::string_view value);
// Strips and checks the prefix; `ok` is false (after a syslog line) when the
// prefix is malformed or the checksum differs.
std::string verifyAndStripIntegrity(std::string_view stored, bool& ok);

// A lifetime of zero or less stores without expiry.
[[nodiscard]] futils::Result<> ValkeySetValue(std::string_view key, std::string_view value,
                                              std::chrono::seconds lifetime);
// A missing key is the empty value, not an error.
[[nodiscard]] futils::Result<std::string> ValkeyGetValue(std::string_view key);
[[nodiscard]] futils::Result<> ValkeyDelKey(std::string_view key);
// Deletes every "SET:*" entry (but those beginning with "PHPREDIS"), or sends
// FLUSHDB in memcache mode; always over RESP.
[[nodiscard]] futils::Result<> ValkeyResetallKeys();
[[nodiscard]] futils::Result<> ValkeySweepAsync();

// Setting entries: the key is cleaned and prefixed with "SET:".
[[nodiscard]] futils::Result<std::string> memcacheGet(std::string_view key);
bool memcacheSet(std::string_view key, std::string_view value);
// Stores the server key unchanged for 48 hours.
bool SetCache(std::string_view key, std::string_view value);
// A text in the temp cache first, else the server; trimmed, "!nil" is empty.
[[nodiscard]] futils::Result<std::string> GetCache(std::string_view key);

// Drops both clients and moves both endpoints back to the unix sockets, so a
// test can start from a new root.
void ResetClientsForTest();

}  // namespace sockets
