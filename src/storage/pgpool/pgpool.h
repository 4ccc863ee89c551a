// The process-wide table of PostgreSQL pools of the statistics database
// "proxydb", reached over the unix socket of the ZelmarStats server:
// "postgres_rw" (read-write sessions in the appliance's time zone),
// "postgres_ro" (read-only sessions) and "postgres_bouncer" (through
// pgbouncer on port 6432). Pools are shared: callers never close one; a pool
// that fails its ping is replaced and closed 30 seconds later.
// The rest of the daemon reaches them through apostgres.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/futils/result.h"
#include "storage/pgpool/handle.h"

namespace pgpool {

inline constexpr std::string_view kReadWrite = "postgres_rw";
inline constexpr std::string_view kReadOnly = "postgres_ro";
inline constexpr std::string_view kBouncer = "postgres_bouncer";

// Grace before a replaced pool is closed, for statements still running.
inline constexpr std::chrono::seconds kCloseDelay{30};
// Limit of every ping made while getting a pool.
inline constexpr std::chrono::seconds kPingLimit{5};

// The bouncer pool when pgbouncer is in use, else the read-write pool.
// Errors: "pgpool: failed to open <name>: ..." / "pgpool: failed to ping <name>: ...".
[[nodiscard]] futils::Result<HandlePtr> Get();
// The bouncer pool when pgbouncer is in use, else the read-only pool.
[[nodiscard]] futils::Result<HandlePtr> GetRO();
[[nodiscard]] futils::Result<HandlePtr> GetBouncer();

// pgbouncer is in use when PgBouncerEnabled is 1 and DisablePGBouncer is
// not 1; read at every request.
bool BouncerInUse();

// The libpq connection string of a pool; empty for an unknown name.
//   ConnectionString("postgres_ro") ==
//     "host='/run/ZelmarStats' dbname='proxydb' user='ZelmarStats' sslmode='disable'"
//     " connect_timeout='5' options='-c default_transaction_read_only=on'"
// The read-write pool adds "-c TimeZone=<zone>" to its options when the
// zone is a plain zone name (letters, digits, "_", "+", "-", "/").
std::string ConnectionString(std::string_view name);

// The zone the read-write pool's sessions use: the appliance's time zone at
// the first call, kept for the life of the process.
const std::string& SessionTimeZone();

// Whether a text may stand as a session time zone.
bool IsTimeZoneName(std::string_view zone);

// The orderly stop, last of all: ends the threads of the pools' table (the
// delayed closer of replaced pools, the watchdog of statement deadlines).
// Pools keep working; a replaced pool then closes with the process, and a
// deadline armed later is no longer enforced.
void StopThreads();

}  // namespace pgpool
