// ModSecurity alerts from nginx's error log: the error-line dispatch hands
// over the alert text of a line, this package reads its fields, maps the host
// to a site, offers the client to the reputation buffer and writes an
// access-style record ("source" "WAF") to the site's realtime and access
// logs. Called from the syslog workers, many at a time; it keeps its
// compiled patterns and the last alerts' rule and transaction, so that one
// rule's match of one request is one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/hook.h"
#include "core/futils/result.h"

namespace ModSecSyslogParser {

struct ModSecEntry {
  std::string Level;  // "Access denied", "Warning", "Notice" or the first sentence
  std::string Matched;
  std::string Operator;
  std::string Parameter;
  std::string Variable;
  std::string Value;
  std::string File;
  std::string Line;
  std::string ID;
  std::string Rev;
  std::string Msg;
  std::string Data;
  std::string Severity;
  std::string Ver;
  std::string Maturity;
  std::string Accuracy;
  std::string Hostname;
  std::string URI;
  std::string UniqueID;
  std::vector<std::string> Tags;
  // nginx's tail of request lines.
  std::string Client;
  std::string Server;
  std::string Request;
  std::string Host;
  std::string Referrer;

  bool operator==(const ModSecEntry&) const = default;
};

// The engine's message in one nginx error line: the text after
// "ModSecurity: " when the marker stands where the engine's message starts,
// right after nginx's own prefix and the engine's "[client <address>] ":
//   AlertText("2026/12/14 18:00:00 [error] 812#812: *44 [client 192.0.2.9] "
//             "ModSecurity: Access denied ...") == "Access denied ..."
// nullopt for every other line, such as request data that nginx or a Lua
// script wrote into the error log with the marker somewhere inside.
std::optional<std::string_view> AlertText(std::string_view line);

// Reads the alert, then writes the WAF record under the host's site and
// offers the client to the reputation buffer with the category "WAF-<rule id>";
// an alert of a rule and transaction (unique id) already recorded does
// neither.
// Errors (nothing written then): "<tag> does not contain host",
// "<tag> does not contain client", "<tag> <host> does not contain hostid".
[[nodiscard]] futils::Result<> ParseSyslogMessage(std::string_view text);

// The pattern cascade: a text that begins with "ModSecurity:" or a full nginx
// error line, else parseModSec2, else parseModSec3. A text nothing matches
// gives an entry with empty fields.
ModSecEntry parseModSec(std::string_view text);
ModSecEntry parseModSec2(std::string_view text);
ModSecEntry parseModSec3(std::string_view text);

// deriveLevel("Rule matched. Details") == "Rule matched";
// deriveLevel("Access denied with code 403") == "Access denied".
std::string deriveLevel(std::string_view text);

// The record the alert becomes, as one line of JSON.
std::string RecordJSON(const ModSecEntry& entry);

// What the parser calls above its own subsystem; the log road fills these at
// start-up (SyslogUnix::RegisterErrorLineHooks). Off: no site is known and
// nothing is written or offered.
inline futils::Hook<std::int64_t(std::string_view host)> HostToSiteID{
    "HostToID.Convert", [](std::string_view) -> std::int64_t { return 0; }};
// Loads the host table (HostToID::GetCached) and gives its entry count.
inline futils::Hook<std::size_t()> HostTableGetCached{"HostToID.GetCached",
                                                      []() -> std::size_t { return 0; }};
inline futils::Hook<void(std::string_view ip, std::string_view category,
                         std::string_view user_agent, int report)>
    AddBuffer{"VerdictIP.AddBuffer",
              [](std::string_view, std::string_view, std::string_view, int) {}};
inline futils::Hook<void(std::string_view text, std::int64_t site_id)> LogToLegacy{
    "NginxLogging.LogToLegacy", [](std::string_view, std::int64_t) {}};
inline futils::Hook<void(std::string_view text, std::int64_t site_id)> LogToTemp{
    "NginxLogging.LogToTemp", [](std::string_view, std::int64_t) {}};

}  // namespace ModSecSyslogParser
