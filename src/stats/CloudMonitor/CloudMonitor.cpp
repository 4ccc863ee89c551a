/*
 * Exchanges site data with a cloud service. Outbound, dumpMonitored collects the monitored and
 * showcase sites from the database, EncodePushCloud turns them into JSON and PushToCloud posts it.
 * Inbound, GetCloud first has GetVitrification fetch the index and the host packages, then
 * downloads the report if its time stamp differs from the stored one. Both directions stop when no
 * base URL is set. The name helpers decide which host, package and report names may become files
 * on disk.
 */
#include "stats/CloudMonitor/CloudMonitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "core/aencryption/aencryption.h"
#include "core/compressor/compressor.h"
#include "core/futils/atomicfile.h"
#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/formescape.h"
#include "core/futils/host.h"
#include "core/futils/jsondecode.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/root.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "mainconf/Vitrification/cloud.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"
#include "storage/httpclient/httpclient.h"

namespace CloudMonitor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kMonitoredQuery =
    "SELECT ID,hosts FROM nginx_services WHERE enabled=1 AND monitored=1";
constexpr const char* kShowcaseQuery =
    "SELECT ID,hosts FROM nginx_services WHERE enabled=1 AND vitrification=1";
constexpr const char* kPortsQuery =
    "SELECT port,options,interface FROM stream_ports WHERE serviceid=?";

// The ordered JSON type keeps members in the order written here, which the receiver depends on. A
// site without ports is sent with null, not an empty array.
ordered_json Encode(const Monitored& m) {
  ordered_json ports = ordered_json::array();
  for (const auto& p : m.ports.ports) {
    ports.push_back(ordered_json{{"Port", p.Port},
                                 {"Options", p.Options},
                                 {"Ssl", p.Ssl},
                                 {"Udp", p.Udp},
                                 {"Http2", p.Http2},
                                 {"Interface", p.Interface},
                                 {"Spdy", p.Spdy},
                                 {"Proxy_protocol", p.Proxy_protocol}});
  }
  return ordered_json{
      {"serviceid", m.serviceid},
      {"hosts", m.hosts},
      {"ports", ordered_json{{"count_of_ssl_port", m.ports.count_of_ssl_port},
                             {"is_frontend_ssl", m.ports.is_frontend_ssl},
                             {"ports", m.ports.ports.empty() ? ordered_json(nullptr) : ports}}}};
}

// The host-name rule of the showcase tree: one plain path element.
bool PlainName(std::string_view name) {
  // These names come from the remote index and are joined into paths: "shop.example.com" passes,
  // while "a/b" or ".." would lead to another directory.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// An empty result means the cloud is not configured; PushToCloud, GetVitrification and GetCloud
// all return on it before sending a request.
std::string Base() {
  std::string base = Vitrification::CloudBaseURL();
  if (base.empty())
    rplog::Debug("{} {}", futils::GetCalleRuntime(), Vitrification::kCloudHostNotSet);
  return base;
}

// Escaped because the identifier becomes part of the request URLs.
std::string SystemID() { return futils::FormEscape(sockets::GET_INFO_STR("SYSTEMID")); }

futils::Result<std::string> GetJson(const std::string& url) {
  httpclient::ProxySettings s = httpclient::LoadProxySettings();
  s.TargetURL = url;
  s.Headers.push_back({"Accept", "application/json"});
  return httpclient::GetContent(s);
}

// The sites of one query with their names and ports; rows without a name
// are left out.
futils::Result<std::vector<Monitored>> Sites(dbpool::Handle& db, const char* query,
                                             const std::string& tag) {
  auto st = dbpool::Query(db, query);
  if (!st) {
    rplog::Error("{} Query failed: {}", tag, st.error().text());
    return st.error();
  }
  std::vector<Monitored> out;
  auto r = dbpool::ForEachRow(
      *st, [&](const futils::Error& e) { rplog::Error("{} Query failed: {}", tag, e.text()); },
      [&](dbpool::Statement& row) {
        auto id = row.StrictInt64(0);
        // A row with an unusable ID is logged and passed over; the sites around it are still
        // collected.
        if (!id) {
          rplog::Error("{} Query failed: {}", tag, id.error().text());
          return;
        }
        Monitored m;
        m.serviceid = *id;
        m.hosts = parseHosts(row.Text(1));
        if (m.hosts.empty()) return;
        out.push_back(std::move(m));
      },
      dbpool::QueryErrors::kFirstStep);
  // An error after some sites were read still gives those sites: a failure on the third row after
  // two good ones returns two. The caller sees an error only when nothing was collected.
  if (!r && out.empty()) return r.error();
  // Ports take one more query per site, so they are read only for the sites that were kept.
  for (auto& m : out) m.ports = parsePorts(db, m.serviceid);
  return out;
}

// A served folder must never receive a script: the report is unpacked
// aside, and every member but those is copied in.
futils::Result<> UnpackReport(const std::string& archive, const std::string& dest,
                              const std::string& tag) {
  // Process ID and clock ticks keep the folders of parallel processes and of successive calls
  // apart.
  const std::string stage = futils::TEMPDIR() + "/cloud-report-" + std::to_string(::getpid()) +
                            "-" + std::to_string(futils::Now().time_since_epoch().count());
  std::error_code ec;
  fs::create_directories(stage, ec);
  if (ec) return futils::Fail(ec.message());
  // Removes the staging folder on each return below, whether the copy succeeded or not.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)futils::RmRF(dir); }
  } cleanup{stage};
  if (auto r = compressor::UntarTgz(archive, stage); !r) return r;
  // A failed step of the iterator sets ec and ends the loop. The check after the loop turns that
  // into an error; without it a partly read tree would pass for a complete copy.
  for (auto it = fs::recursive_directory_iterator(stage, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), stage);
    const fs::path target = fs::path(dest) / rel;
    // Tested before the other kinds because is_directory and is_regular_file follow links: a link
    // to a file elsewhere would otherwise be copied as a regular member.
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      fs::create_directories(target, ec);
      if (ec) return futils::Fail(ec.message());
      continue;
    }
    if (!it->is_regular_file()) continue;
    // The decision rests on the member's file name; a refused member is logged and the rest of the
    // report still goes in.
    if (!IsServedReportName(rel.filename().string())) {
      rplog::Warn("{} report member {} not written: not a kind of file a report shows", tag,
                  rel.string());
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return futils::Fail(ec.message());
    // A failed copy ends the work at once, and the members copied before it stay in dest.
    if (auto r = futils::ReplaceFileWithCopy(it->path().string(), target.string(), 0644); !r) {
      return r;
    }
  }
  if (ec) return futils::Fail(ec.message());
  return {};
}

}  // namespace

// The two lists differ when empty: rules is sent as [], vitrification as null.
std::string EncodePushCloud(const PushCloud& doc) {
  ordered_json j = ordered_json::object();
  j["monitored"] = doc.monitored;
  j["time"] = doc.time;
  j["uuid"] = doc.uuid;
  ordered_json rules = ordered_json::array();
  for (const auto& m : doc.rules) rules.push_back(Encode(m));
  j["rules"] = std::move(rules);
  j["key"] = doc.key;
  j["main_host"] = doc.main_host;
  if (doc.vitrification.empty()) {
    j["vitrification"] = nullptr;
  } else {
    ordered_json v = ordered_json::array();
    for (const auto& m : doc.vitrification) v.push_back(Encode(m));
    j["vitrification"] = std::move(v);
  }
  return futils::JsonText(j);
}

// Without hosts the Hosts member is an empty object, not null.
std::string EncodeVitrificationStatus(const VitrificationStatus& status) {
  ordered_json hosts = ordered_json::object();
  for (const auto& [name, h] : status.Hosts) {
    hosts[name] =
        ordered_json{{"PublicIP", h.PublicIP},      {"Url", h.Url},         {"errstr", h.errstr},
                     {"status", h.status},          {"workdir", h.workdir}, {"package", h.package},
                     {"packageSize", h.packageSize}};
  }
  return futils::JsonText(
      ordered_json{{"errstr", status.errstr}, {"status", status.status}, {"Hosts", hosts}});
}

std::vector<std::string> parseHosts(std::string_view text) {
  if (text.size() < 3) return {};
  std::set<std::string> names;
  std::size_t start = 0;
  // A trailing "||" leaves start equal to the size, where substr is still valid and gives an empty
  // piece. After the last piece start is size + 2, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find("||", start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece(futils::Trim(text.substr(start, end - start)));
    start = end + 2;
    if (piece.size() <= 2) continue;
    // name>target: the lazy name ends at the first ">".
    if (const auto gt = piece.find('>');
        gt != std::string::npos && gt > 0 && gt + 1 < piece.size()) {
      const std::string target = piece.substr(gt + 1);
      if (target.size() > 2) piece = target;
    }
    if (!piece.empty() && piece[0] == '~') piece.erase(0, 1);
    // Trimmed a second time, since removing the "~" or the part before ">" can expose a blank.
    piece = std::string(futils::Trim(boost::algorithm::to_lower_copy(piece)));
    if (!piece.empty()) names.insert(piece);
  }
  return {names.begin(), names.end()};
}

// Reads the listen ports of one site and derives the TLS summary from them. A query that cannot be
// started is logged and gives an empty configuration, so the site is still reported, without
// ports.
PortConfig parsePorts(dbpool::Handle& db, std::int64_t service_id) {
  const std::string tag = futils::GetCalleRuntime();
  PortConfig out;
  auto st = dbpool::Query(db, kPortsQuery, service_id);
  if (!st) {
    rplog::Error("{}:{} {}", kPortsQuery, tag, st.error().text());
    return {};
  }
  (void)dbpool::ForEachRow(*st, tag + ":", [&](dbpool::Statement& row) -> futils::Result<> {
    auto port = row.StrictInt64(0);
    if (!port) return port.error();
    NginxStructs::NginxPorts p;
    p.Port = *port;
    // Options is kept and sent on as stored; the decoded form serves only to fill the flags.
    p.Options = row.Text(1);
    p.Interface = row.Text(2);
    // The column holds a serialized map in Base64. Text that does not decode is treated as an
    // empty map, which leaves each flag at 0.
    const auto plain = futils::Base64Decode(p.Options);
    const auto opts = futils::UnserializeMap1(plain ? *plain : std::string());
    const auto flag = [&](const char* k) -> std::int64_t {
      const auto it = opts.find(k);
      return it == opts.end() ? 0 : futils::StrToInt(it->second);
    };
    p.Ssl = flag("ssl");
    p.Http2 = flag("http2");
    p.Udp = flag("udp");
    p.Spdy = flag("spdy");
    p.Proxy_protocol = flag("proxy_protocol");
    // The order of these four rules matters, because the port number settles Ssl before Http2
    // depends on it. Port 80 with ssl=1 and http2=1 ends with both at 0; port 443 with http2=1 and
    // spdy=1 but no ssl ends with Ssl 1, Http2 1 and Spdy 0.
    if (p.Port == 80) p.Ssl = 0;
    if (p.Port == 443) p.Ssl = 1;
    if (p.Ssl == 0) p.Http2 = 0;
    if (p.Http2 == 1) p.Spdy = 0;
    rplog::Debug("{} listen_ports {} SSL:{} HTTP/2{}", tag, p.Port, p.Ssl, p.Http2);
    if (p.Ssl == 1) {
      ++out.count_of_ssl_port;
      out.is_frontend_ssl = true;
      rplog::Debug("{} IsFrontendSSL == TRUE Count Of SSL Port={}", tag, out.count_of_ssl_port);
    }
    out.ports.push_back(std::move(p));
    return {};
  });
  return out;
}

// Turns pairs of hex digits into bytes, skipping dashes, so a full UUID of 32 digits gives 16
// bytes. Any other character ends the reading but keeps the bytes so far, and an unpaired last
// digit is dropped: "12-3a4" gives 0x12 and 0x3a.
std::string keyFromUUIDHex(std::string_view uuid) {
  std::string out;
  // Holds the first digit of a pair until the second arrives; -1 means none is waiting.
  int high = -1;
  for (const char c : uuid) {
    if (c == '-') continue;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      break;
    }
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

// Looks at each part after a dot, not just the last, and ignores case: "a.PHP.html" counts as
// executable. The part before the first dot is not examined, so "php.html" does not.
bool IsExecutableName(std::string_view name) {
  static const std::set<std::string> kSuffixes = {"php",  "phtml", "phar", "pht",  "php3", "php4",
                                                  "php5", "php6",  "php7", "php8", "cgi",  "pl",
                                                  "py",   "sh",    "asp",  "aspx", "jsp"};
  const std::string lower = boost::algorithm::to_lower_copy(std::string(name));
  std::size_t dot = lower.find('.');
  while (dot != std::string::npos) {
    const std::size_t next = lower.find('.', dot + 1);
    const std::string part =
        lower.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
    if (kSuffixes.count(part) != 0) return true;
    dot = next;
  }
  return false;
}

// Accepts a name only if its last extension is on the list and no part is executable. "index.html"
// passes; ".htaccess", "README" and "a.php.html" do not.
bool IsServedReportName(std::string_view name) {
  static const std::set<std::string> kShown = {"html", "htm",  "css",  "js",    "json", "png",
                                               "jpg",  "jpeg", "gif",  "svg",   "webp", "ico",
                                               "txt",  "csv",  "woff", "woff2", "ttf",  "map"};
  if (name.empty() || name.front() == '.' || IsExecutableName(name)) return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return kShown.count(boost::algorithm::to_lower_copy(std::string(name.substr(dot + 1)))) != 0;
}

futils::Result<PushCloud> dumpMonitored() {
  const std::string tag = futils::GetCalleRuntime();
  PushCloud doc;
  auto fqdn = futils::GetHostnameFqdn();
  const std::int64_t disabled = sockets::GET_INFO_INT("NginxDisableFrontEndSLA");
  doc.uuid = sockets::GET_INFO_STR("SYSTEMID");
  doc.time = futils::TimeStamp();
  // An unknown host name does not stop the document; it goes out with an empty main_host.
  doc.main_host = fqdn ? *fqdn : std::string();
  doc.key = aencryption::EncryptString(doc.uuid, keyFromUUIDHex(doc.uuid));
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} Failed to open SQLite database {}", tag, db.error().text());
    return db.error();
  }
  // With monitoring switched off the document carries identity fields and no sites, and
  // PushToCloud then sends nothing because rules is empty.
  if (disabled == 1) {
    doc.monitored = 0;
    return doc;
  }
  doc.monitored = 1;
  auto sites = Sites(**db, kMonitoredQuery, tag);
  if (sites) doc.rules = std::move(*sites);
  doc = dumpVitrification(**db, std::move(doc));
  if (!sites) return sites.error();
  return doc;
}

// Takes the document by value and hands it back with the showcase sites added. If their query
// fails, Sites has logged it and the list stays as it was passed in.
PushCloud dumpVitrification(dbpool::Handle& db, PushCloud doc) {
  auto sites = Sites(db, kShowcaseQuery, futils::GetCalleRuntime());
  if (sites) doc.vitrification = std::move(*sites);
  return doc;
}

// Sends one document per call. A failed dump or an empty list of monitored sites ends it silently
// here, so showcase sites alone do not cause a push.
void PushToCloud() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string base = Base();
  if (base.empty()) return;
  auto doc = dumpMonitored();
  if (!doc || doc->rules.empty()) return;
  auto request = httpclient::NewRequest("POST", base + "/init/" + SystemID());
  if (!request) {
    rplog::Error("{} {} []", tag, request.error().text());
    return;
  }
  // The peer reads the members in their order: the body is written here,
  // not through the sorted JSON of the common POST.
  request->body = EncodePushCloud(*doc);
  request->deadline_ms = 5000;
  request->headers.push_back({"Content-Type", "application/json"});
  auto client = httpclient::InitClient(httpclient::LoadProxySettings());
  if (!client) {
    rplog::Error("{} {} []", tag, client.error().text());
    return;
  }
  // There is no second attempt: a transport error and an answer outside 200 to 299 are both
  // logged, and the document is given up.
  auto response = client->Do(*request);
  if (!response) {
    rplog::Error("{} {} []", tag, response.error().text());
  } else if (response->code < 200 || response->code > 299) {
    rplog::Error("{} http code {} [{}]", tag, response->code, response->body);
  }
}

void GetVitrification() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string base = Base();
  if (base.empty()) return;
  const std::string id = SystemID();
  const std::string url = base + "/vitrification/index/" + id;
  rplog::Debug("{} {}", tag, url);
  auto body = GetJson(url);
  if (!body) {
    rplog::Error("{} {} []", tag, body.error().text());
    return;
  }
  const std::string report_dir = futils::Root(kReportDir);
  futils::CreateDir(report_dir);
  // The index is stored as received, before it is decoded; a failed write is logged and does not
  // hold up the packages.
  if (auto w = futils::ReplaceFile(report_dir + "/vitrification.json", *body, 0644); !w) {
    rplog::Error("{} {}", tag, w.error().text());
  }
  json index;
  try {
    index = futils::DecodeJson(*body).value();
    // Raised by hand so that a valid answer of the wrong shape, such as an array, ends in the same
    // handler as broken JSON.
    if (!index.is_object()) throw std::runtime_error("the index is no JSON object");
  } catch (const std::exception& e) {
    rplog::Error("{} {}", tag, e.what());
    return;
  }
  const std::string tree = futils::Root(kShowcaseDir);
  futils::CreateDir(tree);
  const auto states = index.find("states");
  if (states == index.end() || !states->is_object()) return;
  for (const auto& [site, state] : states->items()) {
    // The key becomes a directory name under the showcase tree, where VitrificationsStatus looks
    // it up by the numeric service ID, so keys with anything but digits are skipped.
    if (site.empty() ||
        !std::all_of(site.begin(), site.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (!state.is_object()) continue;
    const auto hosts = state.find("Hosts");
    if (hosts == state.end() || !hosts->is_object()) continue;
    for (const auto& [host, entry] : hosts->items()) {
      if (!PlainName(host) || !entry.is_object()) continue;
      std::int64_t size = 0;
      std::string package;
      // An absent member takes its default, but one of the wrong type throws; catching it here
      // costs just this host and not the whole index.
      try {
        size = entry.value("packageSize", std::int64_t{0});
        package = entry.value("package", std::string());
      } catch (const json::exception& e) {
        rplog::Error("{} {} {}", tag, host, e.what());
        continue;
      }
      const std::string dir = tree + "/" + site + "/" + host;
      rplog::Debug("{} Main Directory {}", tag, dir);
      // A size of 0, also the value for an absent member, means there is no package to fetch.
      if (size == 0) continue;
      if (!PlainName(package)) {
        rplog::Warn("{} package name {:?} of {} refused", tag, package, host);
        continue;
      }
      futils::CreateDir(dir);
      const std::string path = dir + "/" + package;
      // The archive stays in place after unpacking, so either it or the html folder marks this
      // host as done and later calls do not download it again.
      if (futils::FileExists(path) || futils::IsDirDirectory(dir + "/html")) continue;
      if (!httpclient::DownloadFile(base + "/vitrification/package/" + id + "/" + host, path)) {
        rplog::Error("{} {} failed", tag, path);
        continue;
      }
      rplog::Debug("{} Uncompress [{}] to {}", tag, path, dir);
      if (auto r = compressor::UntarTgz(path, dir); !r) {
        // The whole host folder goes, archive included; a leftover archive would make the next
        // call take the host as done.
        rplog::Error("{} {}", tag, r.error().text());
        (void)futils::RmRF(dir);
        continue;
      }
      if (auto r = futils::ChownRecursive(dir, "nginx", "nginx"); !r) {
        rplog::Debug("{} {}", tag, r.error().text());
      }
    }
  }
}

// The showcase is refreshed first and on each call, whatever the state of the report. The report
// itself is fetched only if the service calls it ready and its time stamp is new.
void GetCloud() {
  const std::string tag = futils::GetCalleRuntime();
  GetVitrification();
  const std::string base = Base();
  if (base.empty()) return;
  const std::string id = SystemID();
  auto body = GetJson(base + "/head/" + id);
  if (!body) {
    rplog::Error("{} {} []", tag, body.error().text());
    return;
  }
  bool ready = false;
  std::int64_t time = 0;
  try {
    const json state = futils::DecodeJson(*body).value();
    // An answer without a status counts as not ready.
    ready = state.value("status", false);
    time = state.value("time", std::int64_t{0});
  } catch (const std::exception& e) {
    rplog::Error("{} {} [{}]", tag, e.what(), *body);
    return;
  }
  if (!ready) {
    rplog::Debug("{} Report not ready", tag);
    return;
  }
  // Compares for equality, so a stamp older than the stored one also leads to a download.
  if (time == sockets::GET_INFO_INT("ReverseLighthouseTime")) {
    rplog::Debug("{} No new report", tag);
    return;
  }
  rplog::Debug("{} New report available", tag);
  const std::string temp = futils::TempFileName();
  // Deletes the downloaded archive on each way out from here, including a failed download or
  // unpacking.
  struct Cleanup {
    std::string path;
    ~Cleanup() { futils::DeleteFile(path); }
  } cleanup{temp};
  if (!httpclient::DownloadBigFile(base + "/report/" + id, temp)) {
    rplog::Error("{} Failed to download report", tag);
    return;
  }
  const std::string dir = futils::Root(kReportDir);
  futils::CreateDir(dir);
  if (auto r = UnpackReport(temp, dir, tag); !r) {
    rplog::Error("{} uncompress failed {}", tag, r.error().text());
    return;
  }
  if (auto r = futils::ChownRecursive(dir, "www-data", "www-data"); !r) {
    rplog::Debug("{} {}", tag, r.error().text());
  }
  // Stored last on purpose of order: a failed download or unpacking returns earlier, leaving the
  // old stamp, so the next call tries the same report again. A failed change of owner does not
  // prevent it.
  sockets::SET_INFO_INT("ReverseLighthouseTime", time);
}

// Reads the state from disk alone, without a request. A host is listed once its html folder
// exists; a site without a folder gives an error text and no hosts.
VitrificationStatus VitrificationsStatus(std::int64_t service_id) {
  VitrificationStatus out;
  const std::string dir = futils::Root(fmt::format("{}/{}", kShowcaseDir, service_id));
  if (!futils::IsDirDirectory(dir)) {
    out.errstr = dir + " no such directory";
    return out;
  }
  for (const std::string& host : futils::DirDirs(dir)) {
    const std::string name = fs::path(host).filename().string();
    const std::string html = dir + "/" + name + "/html";
    if (!futils::IsDirDirectory(html)) continue;
    VitrificationHosts h;
    h.workdir = html;
    h.packageSize = futils::DirectorySizeKiB(html);
    h.status = true;
    out.Hosts[name] = h;
  }
  return out;
}

// Works on the report tree, so the showcase folder that VitrificationsStatus reads for the same ID
// stays.
void RemoveReportByServiceid(std::int64_t service_id) {
  const std::string dir = futils::Root(fmt::format("{}/{}", kReportDir, service_id));
  if (auto r = futils::RmRF(dir); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
  }
}

}  // namespace CloudMonitor
