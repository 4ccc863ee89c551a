// Build: the upstream blocks of a site and its directory sub-pools.
#include <fmt/format.h>
#include <re2/re2.h>

#include <map>
#include <string>
#include <vector>

#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/Backends/Backends.h"
#include "sites/nginx/NginxStructs/sitetype.h"
#include "storage/ipclass/addresses.h"

namespace Backends {

namespace {

using futils::Join;

// A nullable column read as an integer: NULL or not a number is 0.
std::int64_t NullInt(const NginxStructs::NullString& v) {
  return v.Valid ? futils::StrToInt(v.String) : 0;
}

// Gives the word after type= in the health-check comment. Probe switches on the same numbers, so a
// new type has to be added in both places; an unknown number leaves type= with nothing after it.
const char* CheckType(std::int64_t t) {
  switch (t) {
    case 0:
      return "tcp";
    case 1:
      return "http";
    case 2:
      return "https";
    case 3:
      return "udp";
    case 4:
      return "grpc";
    default:
      return "";
  }
}

// An unknown number gives an empty dns-type= field; the field itself is written whenever
// HealthCheckLine includes DNS discovery.
const char* DnsType(std::int64_t t) {
  switch (t) {
    case 0:
      return "A";
    case 1:
      return "AAAA";
    case 2:
      return "SRV";
    default:
      return "";
  }
}

// " key=value" when the value is not empty; values are comment-safe since
// the whole line is a comment the health-check program parses.
std::string Opt(std::string_view key, const std::string& value) {
  // The leading space belongs to the field, so an absent one leaves no gap in the line: key header
  // with value X gives " header=X", with no value it gives nothing.
  if (value.empty()) return {};
  return fmt::format(" {}={}", key, futils::CommentSafe(value));
}

// Picks the fields that only one kind of probe needs, by the same number CheckType turns into a
// word. The result is empty or starts with a space, because HealthCheckLine glues it straight onto
// the field before it.
std::string Probe(const NginxSingleMainConf& r) {
  switch (r.HealthCheckTypeSelected) {
    case 0:
      return fmt::format(" {}{}", Opt("tcp_send", r.ActiveHealthCheckTCPSend),
                         Opt("tcp_expect", r.ActiveHealthCheckTCPExpected));
    case 1:
    case 2:
      // The uri field is written even when its value is empty, unlike the optional fields after
      // it, which Opt drops.
      return fmt::format(" uri={}{}{}{}{}", futils::CommentSafe(r.ActiveHealthCheckHTTPUri),
                         Opt("match_body", r.ActiveHealthCheckHTTPMatchBody),
                         Opt("match_header", r.ActiveHealthCheckHTTPMatchHeader),
                         Opt("header", r.ActiveHealthCheckHTTPHHeader),
                         Opt("expected_status", r.ActiveHealthCheckHTTPExpectedStatus));
    case 3:
      return fmt::format(" {}{}", Opt("udp_send", r.ActiveHealthCheckUDPSend),
                         Opt("udp_expect", r.ActiveHealthCheckUDPExpected));
    case 4:
      // Without a service name the expected status is dropped too, so the line carries either both
      // gRPC fields or neither.
      if (r.ActiveHealthCheckgRPCService.empty()) return {};
      return fmt::format(" grpc_service={} grpc_status={}",
                         futils::CommentSafe(r.ActiveHealthCheckgRPCService),
                         r.ActiveHealthCheckgRPCStatus);
    default:
      return {};
  }
}

const re2::RE2& HostWithNamePattern() {
  static const re2::RE2 re("^(.+?)\\((.+?)\\)");
  return re;
}
const re2::RE2& DigitsAndDotsPattern() {
  static const re2::RE2 re("^[0-9.]+$");
  return re;
}
// Finds the pool name inside the shared header lines, so that Build can append a port to it.
const re2::RE2& PoolNamePattern() {
  static const re2::RE2 re("(backends[0-9]+)");
  return re;
}

// A host (and port) that cannot stand as one nginx token would break the
// upstream block or smuggle directives into it: left out with a comment.
bool CheckedServer(const std::string& tag, std::int64_t site, const std::string& address,
                   std::string& refused) {
  // Both tests must pass. The refused argument is written only on failure, so a caller may pass in
  // the very string it is going to store.
  if (futils::IsNginxToken(address) && futils::CheckNginxValue(address)) return true;
  rplog::Warn("{} site {}: backend [{}] is not a valid nginx host name, left out", tag, site,
              futils::CommentSafe(address));
  refused = fmt::format("#\t{} backend [{}] left out: not a valid nginx host name", tag,
                        futils::CommentSafe(address));
  return false;
}

// The directory sub-pools into BackendCompiled and the per-directory maps.
void BackendsDirs(const std::string& tag, NginxSingleMainConf& r) {
  // With no directory rows the record is left as it came, BackendCompiled included.
  if (!r.BackendsDir || r.BackendsDir->empty()) return;
  // Each emplace discards what the record brought along, so the maps describe only the rows read
  // below.
  r.Directories_backends_root.emplace();
  r.Directories_backends_headers.emplace();
  r.Directories_backends.emplace();
  r.Directories_backends_options.emplace();
  r.Directories_backends_names.emplace();
  for (const auto& d : *r.BackendsDir) {
    const std::int64_t dir = d.Directory_id;
    std::string host = d.Hostname;
    std::string name, value, header;
    bool has_header = false;
    if (re2::RE2::PartialMatch(host, HostWithNamePattern(), &name, &value) && name.size() > 2) {
      header = value;
      has_header = true;
      host = name;
    }
    if (!re2::RE2::FullMatch(host, DigitsAndDotsPattern())) {
      header = host;
      has_header = true;
    }
    std::string refused;
    // Host and port are checked as one string, since that is what ends up in the server line.
    const std::string address = fmt::format("{}:{}", host, d.Port);
    if (!CheckedServer(tag, r.ID, address, refused)) {
      // The whole row stays out: its host would also reach the Host header.
      (*r.Directories_backends)[dir].push_back(refused);
      continue;
    }
    (*r.Directories_backends_root)[dir] = d.Root;
    // Rows of one directory add up their server lines, but root, header and UseSSL hold one value
    // per directory: the last accepted row wins. A later row without a header leaves the earlier
    // one in place.
    if (has_header) (*r.Directories_backends_headers)[dir] = header;
    (*r.Directories_backends)[dir].push_back(fmt::format("\tserver {};", address));
    auto& options = (*r.Directories_backends_options)[dir];
    rplog::Debug("nginxsites.BuildBackendsDirs: Config.directory_id[{}] UseSSL = {} Len={}", dir,
                 d.UseSSL, options.size());
    options["UseSSL"] = d.UseSSL;
  }
  std::vector<std::string> lines;
  // One upstream per directory, holding its server lines and the comments of its refused rows in
  // row order.
  for (const auto& [dir, servers] : *r.Directories_backends) {
    lines.push_back(fmt::format("upstream {}{{", SubBackendsName(r.ID, dir)));
    lines.push_back(Join(servers));
    lines.push_back("}");
  }
  // Build pastes this text after its own blocks, at the same level, so it has to consist of
  // complete upstream blocks.
  r.BackendCompiled = Join(lines);
}

// The pool is fixed and takes nothing from the record but the id: site 7 gets "upstream backends7
// {". Rows, health check and balancing settings play no part.
std::string mattermostBackend(std::int64_t site) {
  return Join({fmt::format("upstream backends{} {{", site), "\tserver 127.0.0.1:8065;",
               "\tkeepalive 32;", "}"});
}

// A row the pool writes a server line for.
bool UsableRow(const NginxStructs::NginxBackends& b) {
  // Build and SharesPeerState both use this test, so a row that gets no server line for want of a
  // port or host does not count towards the zone either.
  return futils::StrToInt(b.Port) != 0 && b.Hostname.size() >= 3;
}

// A zone shares a pool's run-time state (failure counts, weights, active
// connections) among the workers. One server at a fixed address has none:
// nginx counts no failures for a lone peer. A host name may stand for
// several addresses, and the health check's Lua balancer works on the pool
// as a whole. Each zone costs nginx's test a search through all the others:
// at 1,000 sites about a sixth of it.
bool SharesPeerState(const NginxSingleMainConf& r) {
  // Decided before the rows are looked at: with the check on, even a single fixed address gets a
  // zone.
  if (r.ActiveHealthCheckEnabled == 1) return true;
  int servers = 0;
  if (r.Backends) {
    for (const auto& b : *r.Backends) {
      if (!UsableRow(b)) continue;
      if (++servers > 1 || !ipclass::IsIPAddress(b.Hostname)) return true;
    }
  }
  return false;
}

}  // namespace

// Site 7 and directory 3 give SubBackends7_3. BackendsDirs names its upstream blocks with it, so a
// reference to such a pool must use the same function to match.
std::string SubBackendsName(std::int64_t site, std::int64_t dir) {
  return fmt::format("SubBackends{}_{}", site, dir);
}

// A DoH site counts as a stream here. In this file that rules out keepalive, cookie hashing, split
// pools and the Lua balancer.
bool IsStreamSite(std::int64_t type) {
  return type == NginxStructs::kStreamSite || type == NginxStructs::kDohSite;
}

// Builds one comment line that carries the check's settings, or nothing when the check is off. The
// optional parts are prepared first, each empty or starting with its own space, and then strung
// together behind falls=.
std::string HealthCheckLine(const NginxSingleMainConf& r) {
  if (r.ActiveHealthCheckEnabled != 1) return {};
  std::string port, bind, initial, persistent, dns, adaptive;
  if (r.ActiveHealthCheckOverwritePort > 0) {
    port = fmt::format(" port={}", r.ActiveHealthCheckOverwritePort);
  }
  if (r.ActiveHealthCheckOverwriteInterface.size() > 2) {
    bind = fmt::format(" bind={}", futils::CommentSafe(r.ActiveHealthCheckOverwriteInterface));
  }
  if (r.ActiveHealthCheckInitialDown == 1) initial = " initial_down";
  if (r.ActiveHealthCheckPersistent == 1) persistent = " persistent";
  if (r.ActiveHealthCheckEnableDNSDiscovery == 1 && !r.ActiveHealthCheckDNSDiscoveryDNS.empty()) {
    std::string resolver;
    if (r.ActiveHealthCheckDNSDiscoveryDNSResolver.size() > 5) {
      resolver = fmt::format(" dns-resolver={}",
                             futils::CommentSafe(r.ActiveHealthCheckDNSDiscoveryDNSResolver));
    }
    dns = fmt::format(" dns-discovery={} dns-interval={} dns-type={}{}",
                      futils::CommentSafe(r.ActiveHealthCheckDNSDiscoveryDNS),
                      r.ActiveHealthCheckDNSDiscoveryDNSInterval,
                      DnsType(r.ActiveHealthCheckDNSDiscoveryDNSType), resolver);
  }
  // Both the slow and the critical stage reuse the check's ordinary counts: with 2 raises and 3
  // falls, slow_rises and slow_rises_critical are 2, slow_falls and slow_falls_critical are 3.
  if (r.ActiveHealthCheckEnableAdaptivePerformanceTracking == 1) {
    adaptive = fmt::format(
        " response_time_threshold={}ms slow_action=adjust_weight weight_adjustment_factor={} "
        "slow_rises={} slow_falls={} response_time_threshold_critical={}ms "
        "slow_action_critical=remove slow_rises_critical={} slow_falls_critical={}",
        r.ActiveHealthCheckAdaptivePerformanceTrackingAutoWeightResponseTimeThreshold,
        r.ActiveHealthCheckAdaptivePerformanceTrackingAutoWeightFactor, r.ActiveHealthCheckRaises,
        r.ActiveHealthCheckFalls, r.ActiveHealthCheckAdaptivePerformanceRemoveThreshold,
        r.ActiveHealthCheckRaises, r.ActiveHealthCheckFalls);
  }
  // The last seven placeholders follow the falls number without a separator. A new part must bring
  // its own leading space or it would run into the value before it.
  return fmt::format(
      "# HEALTHCHECK: type={} interval={} timeout={} rises={} falls={}{}{}{}{}{}{}{}",
      CheckType(r.HealthCheckTypeSelected), r.ActiveHealthCheckInterval, r.ActiveHealthCheckTimeout,
      r.ActiveHealthCheckRaises, r.ActiveHealthCheckFalls, port, bind, initial, persistent, dns,
      Probe(r), adaptive);
}

// Collects the pool settings that stand above the server lines. Build calls it once and puts the
// same text into each pool it writes for the site.
std::string upstreamHeaders(const NginxSingleMainConf& r) {
  const bool stream = IsStreamSite(r.Type);
  std::vector<std::string> lines;
  if (SharesPeerState(r)) {
    // Sizes are in kilobytes, and anything below 32 is taken as unset: 16 becomes 64, while 32 and
    // 128 stay as they are.
    const std::int64_t zone = r.LBZone < 32 ? 64 : r.LBZone;
    lines.push_back(fmt::format("\tzone backends{} {}k;", r.ID, zone));
  }
  // The Lua balancer picks the peer when the check is on; a stream pool has
  // none, so nginx's own method stays in charge there.
  if (r.ActiveHealthCheckEnabled == 1 && !stream) return Join(lines);
  // nginx refuses keepalive* in a stream upstream.
  if (r.BackEndsKeepAlive > 0 && !stream) {
    lines.push_back(fmt::format("\tkeepalive {};", r.BackEndsKeepAlive));
    // Each further setting depends on the one before: a lifetime needs a request limit, and a
    // timeout needs a lifetime. With the request limit at 0 a stored timeout is not written.
    if (r.BackEndsKeepAliveRQS > 0) {
      lines.push_back(fmt::format("\tkeepalive_requests {};", r.BackEndsKeepAliveRQS));
      if (r.BackEndsKeepAliveHour > 0) {
        lines.push_back(fmt::format("\tkeepalive_time {};", r.BackEndsKeepAliveHour));
        if (r.BackEndsKeepAliveTimeOut > 0) {
          lines.push_back(fmt::format("\tkeepalive_timeout {};", r.BackEndsKeepAliveTimeOut));
        }
      }
    }
  }
  // A method not listed here adds no line, which leaves nginx on its default, weighted round
  // robin. Method 3 on a stream site ends up there as well.
  switch (r.LBMethod) {
    case 1:
      lines.push_back("\tleast_conn;");
      break;
    case 2:
      // ip_hash exists only in http.
      lines.push_back(stream ? "\thash $remote_addr consistent;" : "\tip_hash;");
      break;
    case 3:
      // No cookies in a stream.
      if (!stream) lines.push_back("\thash $cookie_lbsessionid consistent;");
      break;
    case 4:
      // This variable exists in both http and stream, so one line serves either kind of site.
      lines.push_back("\thash $binary_remote_addr consistent;");
      break;
    default:
      break;
  }
  return Join(lines);
}

// Works on its own copy of the record and hands it back in out.record, with BackendCompiled and
// the directory maps filled in when there are directory rows. Server lines come first, because
// without an accepted server it returns before anything is deleted or compiled.
BuildResult Build(NginxSingleMainConf r) {
  const std::string tag = futils::GetCalleRuntime();
  BuildResult out;
  if (r.Type == NginxStructs::kMattermostSite) {
    out.text = mattermostBackend(r.ID);
    out.record = std::move(r);
    return out;
  }
  const bool stream = IsStreamSite(r.Type);
  const std::string health = HealthCheckLine(r);
  const bool hc = r.ActiveHealthCheckEnabled == 1;

  // Rows are sorted into plain and TLS for the split layout and also by port for the port map. The
  // std::map keeps the ports ascending, so the same rows give the same text.
  std::vector<std::string> plain, tls;
  std::map<std::int64_t, std::vector<std::string>> by_port;
  int kept = 0;
  if (r.Backends) {
    for (const auto& b : *r.Backends) {
      const std::int64_t port = futils::StrToInt(b.Port);
      const std::int64_t weight = NullInt(b.Weight);
      const std::int64_t backup = NullInt(b.Backup);
      const std::int64_t down = NullInt(b.Down);
      // With the active check on, nginx's own failure limits are left out, so that only one
      // mechanism decides when a peer is down.
      const std::int64_t fail_timeout = hc ? 0 : NullInt(b.FailTimeout);
      const std::int64_t max_fails = hc ? 0 : NullInt(b.MaxFails);
      if (!UsableRow(b)) continue;
      // On a DoH site the SSL flag is ignored and each row lands in the plain list.
      const bool is_tls = r.Type != NginxStructs::kDohSite && b.SSL == 1;
      std::string line;
      // On refusal the line already holds the explaining comment. It is stored like a server line,
      // but kept is not raised.
      if (CheckedServer(tag, r.ID, b.Hostname, line)) {
        line = fmt::format("\tserver {}:{}{}{}{}{}{};", b.Hostname, port,
                           weight > 1 ? fmt::format(" weight={}", weight) : "",
                           fail_timeout > 0 ? fmt::format(" fail_timeout={}s", fail_timeout) : "",
                           max_fails > 0 ? fmt::format(" max_fails={}", max_fails) : "",
                           down == 1 ? " down" : "", backup == 1 ? " backup" : "");
        ++kept;
      }
      (is_tls ? tls : plain).push_back(line);
      if (r.MapBackendsByPort == 1) by_port[port].push_back(line);
    }
  }
  // Refused rows do not count, so a pool made up only of comments is never written. The existing
  // file under backends.d stays, and the directory sub-pools are not built on this path.
  if (kept == 0) {
    out.text = "#\tNo upstream backend servers as been defined.";
    out.record = std::move(r);
    return out;
  }
  // An empty base path would turn this into a path from the file system root.
  if (!r.BasePath.empty()) {
    futils::DeleteFile(fmt::format("{}/backends.d/0-{}.conf", r.BasePath, r.ID));
  }
  const std::string head = upstreamHeaders(r);
  // Must run before the blocks are put together, since each layout below ends with
  // r.BackendCompiled.
  BackendsDirs(tag, r);
  // Holds r by reference, so it may be called only until r is moved into the result at the end.
  auto balancer = [&](const std::string& pool) {
    return stream ? std::string() : buildLuaActiveHealthCheck(pool, r);
  };

  std::vector<std::string> p;
  // Split pools win over the port map: the proxy target and the named
  // locations of such a site name backendsHTTP/backendsSSL. A stream site
  // has no named locations and always proxies to backends<id>.
  if (r.BackendsMustSplitted && !stream) {
    p.push_back("");
    p.push_back(fmt::format("upstream backendsHTTP{} {{", r.ID));
    if (!head.empty()) p.push_back(head);
    p.insert(p.end(), plain.begin(), plain.end());
    p.push_back("}");
    p.push_back("");
    const std::string pool = fmt::format("backendsSSL{}", r.ID);
    p.push_back(fmt::format("upstream {} {{", pool));
    if (!head.empty()) p.push_back(head);
    p.insert(p.end(), tls.begin(), tls.end());
    p.push_back(health);
    p.push_back(balancer(pool));
    p.push_back("}");
    p.push_back(r.BackendCompiled);
    rplog::Debug("{} (splitted) [OK]", tag);
  } else if (r.MapBackendsByPort == 1) {
    for (const auto& [port, lines] : by_port) {
      const std::string pool = fmt::format("backends{}_{}", r.ID, port);
      p.insert(p.end(), {"", "", fmt::format("# {}", tag), fmt::format("upstream {} {{", pool)});
      if (!head.empty()) {
        // Works on a copy because head is needed again for the next port. Changed in place, site 7
        // with ports 443 and 8080 would get a second zone called backends7_8080_443 instead of
        // backends7_8080.
        std::string h = head;
        re2::RE2::GlobalReplace(&h, PoolNamePattern(), fmt::format("\\1_{}", port));
        p.push_back(h);
      }
      for (const auto& l : lines) p.push_back(l + " \n");
      p.push_back(health);
      p.push_back(balancer(pool));
      p.push_back("}");
    }
    // The map lets one variable choose the pool by the port the client connected to. For site 7,
    // port 8080 yields backends7_8080; a port without an entry yields an empty string, since no
    // default is given.
    p.insert(p.end(), {"", "", fmt::format("# {}", tag),
                       fmt::format("map $server_port $backend_upstream_{} {{", r.ID)});
    for (const auto& entry : by_port) {
      p.push_back(fmt::format("\t {} backends{}_{};", entry.first, r.ID, entry.first));
    }
    p.push_back("}");
    p.push_back(r.BackendCompiled);
    rplog::Debug("{} (merged) [OK]", tag);
  } else {
    const std::string pool = fmt::format("backends{}", r.ID);
    p.insert(p.end(), {"", "", fmt::format("# {}", tag), fmt::format("upstream {} {{", pool)});
    if (!head.empty()) p.push_back(head);
    // Plain servers come before TLS ones here, whatever their order in the record.
    p.insert(p.end(), plain.begin(), plain.end());
    p.insert(p.end(), tls.begin(), tls.end());
    p.push_back(health);
    p.push_back(balancer(pool));
    p.push_back("}");
    p.push_back(r.BackendCompiled);
    rplog::Debug("{} (merged) [OK]", tag);
  }
  out.text = Join(p);
  // The move comes last, because the text above still reads the id and BackendCompiled from r.
  out.record = std::move(r);
  return out;
}

}  // namespace Backends
