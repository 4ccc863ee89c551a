// nginx as an appliance service: its service definition, installation,
// start and a light reload, the status text and live figures of the web
// console. REST handlers, the WAF rule-set update and the start-up
// migration call it from their own threads; no call takes a lock of its
// own (process control serialises starts).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "control/zelmarunix/zelmarunix.h"

namespace nginx {

// Live status of nginx.
struct StructNginxStatus {
  bool Status = false;
  bool Running = false;
  std::int64_t ActiveConnections = 0;
  std::int64_t ActiveRequests = 0;  // requests handled since nginx started
  std::string Uptime;
  std::string Binary;
  std::string Version;
  int Major = 0;
  int Minor = 0;
  int Revision = 0;
  std::int64_t StatsStartAT = 0;
  std::int64_t ParsedLines = 0;
};
// Keys in field order; StatsStartAT is written "StatsStartAt".
void to_json(nlohmann::ordered_json& j, const StructNginxStatus& s);

// The nginx service definition (commands of the appliance's service
// program, unprefixed paths).
zelmarunix::ServiceDefinition ServiceConfig();
// Registers the service, sets EnableNginx, and starts nginx in the
// background without waiting.
void InstallService();
// Installs the service when its init script is missing and EnableNginx is
// set, then starts nginx; true when it runs afterwards.
bool Start();
// Signals the running master to reload and reopen its logs, without a
// configuration test; a start when no master runs.
bool Reload();
// The status INI text; `watchdog` also hands nginx's logs to www-data.
std::string Status(bool watchdog);
// Status of the master with the stub status counters.
StructNginxStatus JsonStatus();
// The two counters of the stub status page on 127.0.0.1:1842; zero when it
// cannot be read.
StructNginxStatus StubStatus();
// The counters of a stub status text.
StructNginxStatus ParseStubStatus(std::string_view page);
// Removes the retired nginx-letsencrypt service, if present.
void RemoveOldServices();

}  // namespace nginx
