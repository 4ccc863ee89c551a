// The backend loader, the named locations of split or dynamic backends and
// the snapshot reader.
#include <fmt/format.h>
#include <re2/re2.h>

#include <vector>

#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "sites/Backends/Backends.h"
#include "sites/Configs/Configs.h"
#include "sites/nginx/NginxStructs/sitetype.h"
#include "sites/sitehooks/upstreams.h"
#include "storage/SqliteConns/SqliteConns.h"

namespace Backends {

namespace {

const re2::RE2& AfterFirstDotPattern() {
  static const re2::RE2 re("\\.(.*?)$");
  return re;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // An empty search text would match at every position and the loop would never end.
  if (from.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains the search text is not
    // replaced again.
    at += to.size();
  }
  return text;
}

}  // namespace

// An empty result means either no path or a refused one; only the comment tells them apart. The
// comment pointer may be null, in which case a refusal is just logged.
std::string SafeRemotePath(const NginxSingleMainConf& r, std::string* comment) {
  if (r.RemotePath.empty()) return {};
  if (futils::IsNginxToken(r.RemotePath) && futils::CheckNginxValue(r.RemotePath)) {
    return r.RemotePath;
  }
  const std::string tag = futils::GetCalleRuntime();
  rplog::Warn("{} site {}: remote path [{}] is not a valid nginx path, left out", tag, r.ID,
              futils::CommentSafe(r.RemotePath));
  if (comment != nullptr) {
    *comment = fmt::format("#\t{} remote path [{}] left out: not a valid nginx path", tag,
                           futils::CommentSafe(r.RemotePath));
  }
  return {};
}

NginxSingleMainConf GetBackends(NginxStructs::DbHandle db, NginxSingleMainConf record,
                                futils::SourceLocation caller) {
  return Configs::getBackends(std::move(db), std::move(record), caller);
}

// Changes its own copy: the caller's record keeps the stored destination, and out.record carries
// the rewritten one.
DynamicDestination DynamicDestinationVars(NginxSingleMainConf r) {
  if (r.FSDynamicsExt == 1) {
    std::string ext;
    re2::RE2::PartialMatch(r.FSDynamicsDst, AfterFirstDotPattern(), &ext);
    // Without a dot, or with a single character after it, the extension is appended: "backend"
    // becomes "backend.$dynaExt". Otherwise everything after the first dot is replaced, so
    // "backend.example.com" gives the same result.
    if (ext.size() < 2) {
      r.FSDynamicsDst += ".$dynaExt";
    } else {
      r.FSDynamicsDst = ReplaceAll(r.FSDynamicsDst, "." + ext, ".$dynaExt");
    }
  }
  DynamicDestination out;
  out.host = "$dynaPrefix." + r.FSDynamicsDst;
  out.record = std::move(r);
  return out;
}

// Returns the pair of named locations for HTTPS and HTTP backends, a lone comment when the dynamic
// destination is refused, or nothing when the site needs no such locations. The backends must have
// been loaded into the record first.
std::string AsLocation(const NginxSingleMainConf& r) {
  const std::string tag = futils::GetCalleRuntime();
  if (r.Type == NginxStructs::kWebConsoleSite) return {};
  if (!r.BackendsLoaded) {
    rplog::Error("{} ALERT: Backends was not loaded before this function!", tag);
    return {};
  }
  std::string https_target, http_target;
  std::string comment;
  const std::string path = SafeRemotePath(r, &comment);
  // Dynamic forwarding wins over split pools when a record has both set.
  if (r.ForwardServersDynamics == 1) {
    // The destination is pasted into proxy_pass beside our own variables:
    // it must be a plain host name.
    if (!futils::IsNginxToken(r.FSDynamicsDst) || !futils::CheckNginxValue(r.FSDynamicsDst)) {
      rplog::Warn("{} site {}: dynamic destination [{}] is not a valid nginx host name", tag, r.ID,
                  futils::CommentSafe(r.FSDynamicsDst));
      return fmt::format("#\t{} dynamic destination [{}] left out: not a valid nginx host name",
                         tag, futils::CommentSafe(r.FSDynamicsDst));
    }
    // The stored destination is checked above, before the variables are added to it, so the test
    // sees only what the record holds.
    const std::string dyn = DynamicDestinationVars(r).host;
    https_target = fmt::format("\t\tproxy_pass {}://{}{};", "https", dyn, path);
    http_target = fmt::format("\t\tproxy_pass {}://{}{};", "http", dyn, path);
  } else if (r.BackendsMustSplitted) {
    // These names must match the upstream blocks Build writes for split pools; for site 7 they are
    // backendsSSL7 and backendsHTTP7.
    https_target = fmt::format("\t\tproxy_pass {}://backendsSSL{}{};", "https", r.ID, path);
    http_target = fmt::format("\t\tproxy_pass {}://backendsHTTP{}{};", "http", r.ID, path);
  } else {
    return {};
  }
  const std::string headers = sitehooks::SetHeaders(true, r);
  std::vector<std::string> l;
  // A refused path does not stop the locations: they are written without it, and the comment
  // stands in front of them.
  if (!comment.empty()) l.push_back(comment);
  l.push_back(fmt::format("\tlocation @https_backend{} {{", r.ID));
  l.push_back(https_target);
  l.push_back(headers);
  l.push_back("\t}");
  l.push_back(fmt::format("\tlocation @http_backend{} {{", r.ID));
  l.push_back(http_target);
  l.push_back(headers);
  l.push_back("\t}");
  std::string out;
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += '\n';
    out += l[i];
  }
  return out;
}

// Prefers the snapshot file and opens the database only when there is none. An empty list can mean
// no backends or a failure; only the log shows which.
std::vector<NginxBackends> CachedBackends(std::int64_t site) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string path = futils::Root(Configs::BackendsSnapshotPath(site));
  if (futils::FileExists(path)) {
    NginxStructs::List<NginxBackends> list;
    // A snapshot that cannot be parsed ends here with an empty list; the database is not tried as
    // a second source.
    if (auto ok = NginxStructs::UnmarshalBackends(futils::FileGetContents(path), list); !ok) {
      rplog::Error("{}: {}", tag, ok.error().text());
      return {};
    }
    return list.value_or(std::vector<NginxBackends>{});
  }
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{}: {}", tag, db.error().text());
    return {};
  }
  // The handle and the id are all that is filled in; Configs::Single gets them and its result
  // replaces the record.
  NginxSingleMainConf record;
  record.Db = *db;
  record.ID = site;
  record = Configs::Single(std::move(record));
  return record.Backends.value_or(std::vector<NginxBackends>{});
}

}  // namespace Backends
