// The one way a single site gets (re)built: load it, let the shared pieces
// fill it, hand it to the writer of its type for the staging tree and,
// when nginx accepted it there, for the live tree. The REST routes, the
// whole rebuild, the certificate handlers and the command line all call
// Run. The writers of the site types live above this package: the daemon
// registers them at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace SitesBuilder {

using NginxStructs::NginxSingleMainConf;

// The outcome of one build of one tree.
struct BuildResult {
  bool ok = false;
  std::string error;      // nginx's message or the failed write; empty when ok
  std::string base_path;  // the Root-prefixed tree
  std::string text;       // the server file as written; empty when none was (or not kept)
};

// A site-type writer: (staging, record) -> the outcome of that tree's build.
using Writer = std::function<BuildResult(bool staging, const NginxSingleMainConf& site)>;

// Registers the writer of a site type; a type without one is loaded but
// not written (not ok, error empty unless the loading failed).
void RegisterWriter(std::int64_t type, Writer writer);
// The writer of a site in maintenance, whatever its type.
void RegisterMaintenanceWriter(Writer writer);
// Forgets every registration (tests).
void ClearWriters();

// A site as loaded and the outcome of its build.
struct Built {
  NginxSingleMainConf site;
  BuildResult result;
};

// Builds site `id`. No error value: the result (ok only when the written
// configuration passed) carries the outcome. `production` writes straight
// into the live tree, `no_test` skips the nginx test, `prepare_only`
// returns the filled record and writes nothing.
Built Run(std::int64_t id, bool production, bool no_test, bool prepare_only);

// Builds sites `ids` as Run(id, false, false, false) does, in order, with
// one staging test for all of them: each is written into the staging tree
// beside the others and, when nginx accepts the tree, into the live tree.
// When nginx refuses the group's staging tree, each site is built again
// with its own staging test. For a whole rebuild (inside its
// nginxsites::LiveBatch), whose sites would otherwise cost a staging test
// each; it holds the live tree's turn alone.
std::vector<Built> RunGroup(const std::vector<std::int64_t>& ids);

// The dispatch by type, staging build first and live build only after a
// passing staging build (only the live build with ForceProdMode).
BuildResult buildSite(const NginxSingleMainConf& site);

// Removes the site's live files (server file, stream file, log format,
// root directives, WAF files, error pages, cache-bypass map); true when at
// least one existed.
bool UninstallSiteName(const NginxSingleMainConf& site);

// The lock that keeps builds of one site apart; one per id, kept for the
// life of the process.
std::mutex& getLockForSite(std::int64_t id);

}  // namespace SitesBuilder
