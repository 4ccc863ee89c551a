// The process-wide list of every site's enabled backends, so that the
// service watchdog can test a site's backends without loading the site.
// SetBackendlist (site cache refresh, one-site cache rebuild) rebuilds it
// from nginx.db and saves it with the host-to-site table; GetReverseBackend
// (watchdog) reads one site. Safe from any thread: one lock guards the list
// and both files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "storage/dbpool/dbpool.h"

namespace CacheConf {

struct BackendList {
  std::int64_t ID = 0;
  std::string Hostname;  // as stored, a URL stays a URL
  std::int64_t Port = 0;
  std::int64_t SSL = 0;
  std::string function;  // caller tag of the rebuild; not in the JSON form
  bool operator==(const BackendList&) const = default;
};

// site id -> its enabled backends, in database order.
using BackendsMap = std::map<std::int64_t, std::vector<BackendList>>;

// "/home/zelmar/configs/nginx/BackendsList.json" and ".../WebHostToID.json"
// (before the root prefix).
inline constexpr const char* kBackendsListFile = "/home/zelmar/configs/nginx/BackendsList.json";
inline constexpr const char* kWebHostToIDFile = "/home/zelmar/configs/nginx/WebHostToID.json";

// Rebuilds the list from nginx.db and writes both files; the empty list
// when the query fails (BackendsList.json then stays as it was).
BackendsMap SetBackendlist(const dbpool::HandlePtr& db);

// SetBackendlist for one site: its entry of the list and of
// BackendsList.json follows nginx.db, the others stay. A list that no
// SetBackendlist of this process built, or a file written since by
// another, is rebuilt whole. A failed query changes nothing.
void SetSiteBackends(const dbpool::HandlePtr& db, std::int64_t site);

// The backends of one site; empty when it has none. Uses the saved file
// only while the in-memory list is empty and the file names two sites or
// more; otherwise reads nginx.db afresh.
std::vector<BackendList> GetReverseBackend(std::int64_t site);

// {"12":[{"ID":1,"hostname":"a.lan","port":80,"ssl":0}]}
std::string MarshalBackendsMap(const BackendsMap& list);

// Empties the in-memory list (tests, and a process that wants the file
// trusted again).
void ResetForTest();

}  // namespace CacheConf
