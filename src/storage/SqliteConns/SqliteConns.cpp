/*
 * Turns database names into paths below one directory and fetches reader or writer handles for
 * them from dbpool. Both connect functions create the file before they ask for the handle, and the
 * named wrappers only fix the file name. The refresh functions close pool entries by key, so they
 * must build the same path as the connect functions.
 */
#include "storage/SqliteConns/SqliteConns.h"

#include <string>

#include "core/futils/root.h"

namespace SqliteConns {

namespace {

// Going through futils::Root lets the tests put the directory under a temporary root.
std::string InDatabaseDir(std::string_view name) {
  return futils::Root(kDatabaseDir) + std::string(name);
}

std::string NginxDb() { return InDatabaseDir("nginx.db"); }

}  // namespace

futils::Result<dbpool::HandlePtr> connectRO(std::string_view name) {
  const std::string path = InDatabaseDir(name);
  // A reader makes a missing file too; it is born with its final mode.
  (void)dbpool::CreateDatabaseFile(path);
  return dbpool::GetReadOnly(path);
}

futils::Result<dbpool::HandlePtr> connectRW(std::string_view name) {
  // A name with a slash skips futils::Root as well, so it must already be the complete path.
  const std::string path =
      name.find('/') != std::string_view::npos ? std::string(name) : InDatabaseDir(name);
  // Failures are ignored: the pool then reports what is wrong with the file.
  (void)dbpool::CreateDatabaseFile(path);
  (void)dbpool::SetDatabaseFileOwner(path);
  return dbpool::Get(path);
}

futils::Result<dbpool::HandlePtr> NginxConnectRO() { return connectRO("nginx.db"); }
futils::Result<dbpool::HandlePtr> NginxConnectRW() { return connectRW("nginx.db"); }
futils::Result<dbpool::HandlePtr> CertifcatesConnectRO() { return connectRO("certificates.db"); }
futils::Result<dbpool::HandlePtr> CertifcatesConnectRW() { return connectRW("certificates.db"); }
futils::Result<dbpool::HandlePtr> IdentityConnectRO() { return connectRO("identity.db"); }
futils::Result<dbpool::HandlePtr> InterfacesConnectRO() { return connectRO("interfaces.db"); }
futils::Result<dbpool::HandlePtr> ModsecurityRulesRW() { return connectRW("modsecurity_rules.db"); }
futils::Result<dbpool::HandlePtr> SyslogRulesRW() { return connectRW("syslogrules.db"); }

// The pool keys a reader by the path plus this suffix, so the writer entry stays open.
void RefreshNginxRO() { (void)dbpool::Close(NginxDb() + std::string(dbpool::kReadOnlySuffix)); }

void RefreshNginxAll() {
  (void)dbpool::Close(NginxDb() + std::string(dbpool::kReadOnlySuffix));
  (void)dbpool::Close(NginxDb());
}

}  // namespace SqliteConns
