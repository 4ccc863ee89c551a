// The site loader: turns a site id into a filled site record from nginx.db,
// the per-site parameters, a few settings and the build features of nginx.
// Called by the one-site build, the site JSON cache, the backend snapshot
// reader, the REST handlers and the command line, from any thread; it keeps
// no state and takes no lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/futils/caller.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace Configs {

// Directory of the site snapshots; backends.<id>.json lives there.
inline constexpr std::string_view kSnapshotDir = "/home/zelmar/configs/nginx";

// "/home/zelmar/configs/nginx/backends.12.json" (before the root prefix).
std::string BackendsSnapshotPath(std::int64_t site);

// The filled record. The caller sets at least ID, and may set Db and seed
// fields; a non-empty Hosts skips the nginx_services row. Never fails as a
// whole: a row failure leaves ConfOK false and its text in ConfError.
NginxStructs::NginxSingleMainConf Single(
    NginxStructs::NginxSingleMainConf record,
    futils::SourceLocation caller = futils::SourceLocation::current());

// The row of nginx_services, the SLA URI file and the derived texts.
NginxStructs::NginxSingleMainConf mainParams(NginxStructs::NginxSingleMainConf record);

struct ServerNames {
  std::string error;  // empty on success
  std::string main;   // server_name and Server-header lines of the main block
  std::string all;    // server_name line with every host, redirect sources too
};
// From Hosts ("a.example||b.example>a.example"): main names
// "\tserver_name a.example;\n\tmore_set_headers 'Server: <Servicename>';",
// all "\tserver_name a.example b.example;".
ServerNames buildservernames(const NginxStructs::NginxSingleMainConf& record);

// RedirectsServerNames from the source>target entries of Hosts; a source
// of "*" becomes "~^.*$".
NginxStructs::NginxSingleMainConf buildRedirectservernames(
    NginxStructs::NginxSingleMainConf record);

// parseRemotePath("xy") == "/xy/"; a text shorter than 2 characters gives "".
std::string parseRemotePath(std::string_view path);

// The enabled backends of the site with their counters. Without a handle
// the reader handle of nginx.db is opened.
NginxStructs::NginxSingleMainConf getBackends(
    NginxStructs::DbHandle db, NginxStructs::NginxSingleMainConf record,
    futils::SourceLocation caller = futils::SourceLocation::current());

// Writes Backends to the site's backends.<id>.json, replaced in one step.
void WriteBackendsSnapshot(const NginxStructs::NginxSingleMainConf& record);

// The advanced cache settings with their defaults; stored for the site on
// its first load.
NginxStructs::NginxSingleMainConf loadAdvancedCacheParams(NginxStructs::NginxSingleMainConf record);

// "file.cpp/func=Configs.Single/L.12" for a caller position; "" when unknown.
std::string CallSite(const futils::SourceLocation& loc);

}  // namespace Configs
