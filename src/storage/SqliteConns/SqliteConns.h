// Handles of the appliance's databases in "/home/zelmar/SQLITE/", taken
// from the pool of dbpool. Every subsystem that reads the site database
// (nginx.db) or the certificate store goes through here.
#pragma once

#include <string_view>

#include "core/futils/result.h"
#include "storage/dbpool/dbpool.h"

namespace SqliteConns {

inline constexpr std::string_view kDatabaseDir = "/home/zelmar/SQLITE/";

// Reader handle of kDatabaseDir + name, also for a name holding "/".
[[nodiscard]] futils::Result<dbpool::HandlePtr> connectRO(std::string_view name);
// Writer handle of `name` when it holds "/", else of kDatabaseDir + name.
// The file gets mode 0660 and owner www-data first (failures ignored).
[[nodiscard]] futils::Result<dbpool::HandlePtr> connectRW(std::string_view name);

[[nodiscard]] futils::Result<dbpool::HandlePtr> NginxConnectRO();
[[nodiscard]] futils::Result<dbpool::HandlePtr> NginxConnectRW();
[[nodiscard]] futils::Result<dbpool::HandlePtr> CertifcatesConnectRO();
[[nodiscard]] futils::Result<dbpool::HandlePtr> CertifcatesConnectRW();
[[nodiscard]] futils::Result<dbpool::HandlePtr> IdentityConnectRO();
[[nodiscard]] futils::Result<dbpool::HandlePtr> InterfacesConnectRO();
[[nodiscard]] futils::Result<dbpool::HandlePtr> ModsecurityRulesRW();
[[nodiscard]] futils::Result<dbpool::HandlePtr> SyslogRulesRW();

// Drops the reader handle of nginx.db, so the next reader opens it afresh.
void RefreshNginxRO();
// Drops the reader and the writer handle of nginx.db (after a backup,
// repair or restore replaced the file).
void RefreshNginxAll();

}  // namespace SqliteConns
