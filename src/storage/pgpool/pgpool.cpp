/*
 * Builds the libpq connection strings for the read-write, read-only and bouncer databases and
 * hands out the pooled handle for each. Get, GetRO and GetBouncer pick a name, and the shared
 * table opens a Handle with the string ConnectionString gives for that name. StopThreads ends the
 * background threads behind the table and the ping deadlines.
 */
#include "storage/pgpool/pgpool.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <mutex>

#include "core/futils/host.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"

namespace pgpool {

namespace {

using HandleTable = dbpool::HandleTable<Handle>;

// libpq takes a host that starts with a slash as the directory of a Unix socket.
constexpr std::string_view kSocketDir = "/run/ZelmarStats";
constexpr std::string_view kDatabase = "proxydb";
constexpr std::string_view kUser = "ZelmarStats";

// A libpq keyword value: Quote("a b'c") returns 'a b\'c'.
std::string Quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string BaseParameters() {
  return fmt::format("host={} dbname={} user={} sslmode={} connect_timeout={}",
                     Quote(futils::Root(kSocketDir)), Quote(kDatabase), Quote(kUser),
                     Quote("disable"), Quote(std::to_string(kPingLimit.count())));
}

std::string WithField(std::string_view message, std::string_view key, std::string_view value) {
  return fmt::format("{} {}={}", message, key, value);
}

// Open, idle, lifetime, idle time.
constexpr dbpool::Limits kLimits{25, 10, std::chrono::seconds(900), std::chrono::seconds(300)};

// Handle::Open connects to nothing; the ping in the last callback is what reaches the server,
// bounded by kPingLimit.
HandleTable& Pools() {
  // Never destroyed: workers may ask at exit.
  static HandleTable* table = new HandleTable(
      {"pgpool", kLimits, "pgpool: created new PostgreSQL connection pool", "pool", kCloseDelay},
      [](const std::string& name) { return Handle::Open(name, ConnectionString(name)); },
      [](Handle& h) { return h.Ping(kPingLimit); });
  return *table;
}

futils::Result<HandlePtr> getOrCreate(std::string_view name) {
  return Pools().Get(std::string(name));
}

}  // namespace

// The deadline thread goes last, since a ping armed after it has stopped is no longer cut off.
void StopThreads() {
  Pools().closer().Stop();
  internal::StopDeadlines();
}

// The zone is pasted into the options string, where a space would begin another option.
// "Europe/Paris" and "Etc/GMT+1" pass; an empty name, "/UTC" and "Europe//Paris" do not.
bool IsTimeZoneName(std::string_view zone) {
  static const RE2 kZone("^[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+)*$");
  return zone.size() <= 64 && RE2::FullMatch(zone, kZone);
}

// Read once per process, so a later change of the host's zone is not seen.
const std::string& SessionTimeZone() {
  static const std::string zone = futils::GetTimeZone();
  return zone;
}

std::string ConnectionString(std::string_view name) {
  if (name == kReadWrite) {
    std::string options = "-c default_transaction_read_only=off";
    const std::string& zone = SessionTimeZone();
    if (IsTimeZoneName(zone)) {
      options += " -c TimeZone=" + zone;
    } else {
      static std::once_flag warned;
      std::call_once(warned, [&] {
        rplog::Warn("{}", WithField("pgpool: time zone left to the server", "zone", zone));
      });
    }
    return BaseParameters() + " options=" + Quote(options);
  }
  if (name == kReadOnly) {
    return BaseParameters() + " options=" + Quote("-c default_transaction_read_only=on");
  }
  // With a socket directory the port selects the socket file in it. No options are sent here, so
  // neither the time zone nor a read-only default is set.
  if (name == kBouncer) return BaseParameters() + " port=" + Quote("6432");
  // An unknown name gives an empty string, which Handle::Open turns into an error.
  return {};
}

// Both settings are read on every call, so a change takes effect at the next Get or GetRO.
bool BouncerInUse() {
  return sockets::GET_INFO_INT("PgBouncerEnabled") == 1 &&
         sockets::GET_INFO_INT("DisablePGBouncer") != 1;
}

futils::Result<HandlePtr> Get() { return getOrCreate(BouncerInUse() ? kBouncer : kReadWrite); }

futils::Result<HandlePtr> GetRO() { return getOrCreate(BouncerInUse() ? kBouncer : kReadOnly); }

futils::Result<HandlePtr> GetBouncer() { return getOrCreate(kBouncer); }

}  // namespace pgpool
