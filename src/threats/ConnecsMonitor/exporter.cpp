// The metrics exporter: the live window, the flood counters and the ASN
// metrics in the Prometheus text format (0.0.4) on a TCP port of its own,
// a listener of the process's HTTP server, whose loops answer each scrape
// from memory. Started by the monitor's start and by the restart route,
// stopped only by that route; the monitor's stop leaves it running.
#include <chrono>

#include "core/futils/caller.h"
#include "core/futils/httpserver.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "threats/ConnecsMonitor/internal.h"

namespace ConnecsMonitor {

namespace {

// Also stands in for a configured port of 0, so the setting cannot ask the system to pick a free
// port.
constexpr int kDefaultPort = 9925;
// A client has this long to send its request, and twice as long to take
// the answer.
constexpr std::chrono::seconds kReadTimeout{5};
constexpr std::chrono::seconds kWriteTimeout{10};
// An orderly stop lets the scrapes being answered finish within this.
constexpr std::chrono::seconds kShutdownGrace{5};

// Label values escaped as the text format asks: backslash, double quote and
// line feed. Label("65001\"x") gives 65001\"x with the quote escaped.
void AppendLabel(std::string& out, std::string_view value) {
  // One pass over the bytes, so a backslash added here is not escaped again. UTF-8 text passes
  // unchanged, since the bytes of its multi-byte characters never equal these three.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// The name, type and help go in unescaped, so they must hold no line feed or backslash. A blank
// line separates the blocks, except before the first.
void Head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  if (!out.empty()) out += '\n';
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The target still carries its query string: "/metrics?x=1" gets the metrics, while "/metrics/"
// and "/metricsx" get the 404.
futils::HttpReply Answer(std::string_view target) {
  futils::HttpReply reply;
  if (target == "/metrics" || target.starts_with("/metrics?")) {
    reply.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    reply.body = PrometheusBody();
  } else {
    reply.status = 404;
    reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.body = "404 page not found\n";
  }
  return reply;
}

// "/metrics" for any method; a scrape reads memory only, so it is answered
// on the loop that read it.
class MetricsService final : public futils::HttpService {
 public:
  // A scrape sends no body; one sent anyway is not kept.
  void OnHead(futils::HttpRequest& /*request*/, futils::HttpBodyGate next) override {
    next(futils::HttpBodyPlan::Discard());
  }
  void OnRequest(futils::HttpRequest request, futils::HttpResponder respond) override {
    respond(Answer(request.target));
  }
};

}  // namespace

// Its listener is empty when the port could not be had.
struct Server {
  // Written and taken only under the mutex of ExporterState(), because a stop may run while a
  // start is still opening the port.
  std::unique_ptr<futils::HttpListener> listener;
};

// Works from copies: the window and the ASN table are each summed under their own shared lock, and
// the text is formatted after the lock is released, so a long answer does not hold up the threads
// that record requests. The parts are read at slightly different moments, so their totals need not
// agree with each other.
std::string PrometheusBody() {
  struct Site {
    std::map<std::int64_t, std::int64_t> statuses;
    std::int64_t clients = 0;
  };
  // Ordered maps keep the sites and their statuses in ascending order from one scrape to the next.
  std::map<std::int64_t, Site> sites;
  TimePoint start;
  {
    LiveWindow& live = Live();
    std::shared_lock lk(live.mu);
    start = live.start;
    // Folds the entries per address and site into one per site. Two addresses at site 3 with {200:
    // 5} and {200: 2, 404: 1} give clients 2, 200: 7 and 404: 1.
    for (const auto& [key, m] : live.data) {
      Site& s = sites[key.ServiceID];
      ++s.clients;  // each address and site pair occurs once
      for (const auto& [status, n] : m.StatusMap) s.statuses[status] += n;
    }
  }
  const auto elapsed = [](TimePoint from) {
    return std::chrono::duration<double>(futils::Now() - from).count();
  };
  std::string out;
  out.reserve(4096 + sites.size() * 400);
  // Holds the string, not a position in it, so writes through it can be mixed with Head's own
  // appends and survive a reallocation.
  auto it = std::back_inserter(out);
  Head(out, "reverseproxy_window_elapsed_seconds", "gauge",
       "Seconds elapsed in current 10-min window");
  fmt::format_to(it, "reverseproxy_window_elapsed_seconds {:.1f}\n", elapsed(start));
  Head(out, "reverseproxy_window_requests_total", "gauge", "Requests in current 10-min window");
  for (const auto& [id, s] : sites) {
    for (const auto& [status, n] : s.statuses) {
      fmt::format_to(it,
                     "reverseproxy_window_requests_total{{service_id=\"{}\",status=\"{}\"}} {}\n",
                     id, status, n);
    }
  }
  Head(out, "reverseproxy_window_unique_clients", "gauge",
       "Unique client IPs in current 10-min window");
  for (const auto& [id, s] : sites) {
    fmt::format_to(it, "reverseproxy_window_unique_clients{{service_id=\"{}\"}} {}\n", id,
                   s.clients);
  }
  Head(out, "reverseproxy_window_legit_total", "gauge",
       "Legitimate requests (200,201,202,204,301,302,304,307,308)");
  Head(out, "reverseproxy_window_illegit_total", "gauge",
       "Illegitimate requests (400,401,403,404,405,429,444,499)");
  Head(out, "reverseproxy_window_server_err_total", "gauge",
       "Server error requests (408,500,502,503,504)");
  for (const auto& [id, s] : sites) {
    // Indexed by the numeric value of StatusClass. The output below reads 1 as legit, 2 as illegit
    // and 3 as server error, so renumbering the enum would mislabel the samples. Slot 0 is summed
    // but not printed.
    std::int64_t by_class[4] = {0, 0, 0, 0};
    for (const auto& [status, n] : s.statuses) by_class[static_cast<int>(ClassOf(status))] += n;
    fmt::format_to(it,
                   "reverseproxy_window_legit_total{{service_id=\"{0}\"}} {1}\n"
                   "reverseproxy_window_illegit_total{{service_id=\"{0}\"}} {2}\n"
                   "reverseproxy_window_server_err_total{{service_id=\"{0}\"}} {3}\n",
                   id, by_class[1], by_class[2], by_class[3]);
  }

  // All values are read while this array is built, before any is printed. A further metric without
  // labels needs only a row here. The queue length reads 0 while the flood queue does not exist
  // yet.
  const struct {
    const char* name;
    const char* type;
    const char* help;
    std::uint64_t value;
  } flood[] = {
      {"reverseproxy_flood_blocked_total", "counter", "IPs blocked via flood ASN blocking",
       Flood().blocked.load()},
      {"reverseproxy_flood_skipped_total", "counter", "IPs skipped due to dedup",
       Flood().skipped.load()},
      {"reverseproxy_flood_dns_fail_total", "counter", "DNS lookup failures",
       Flood().dns_fail.load()},
      {"reverseproxy_flood_dropped_total", "counter", "Channel overflow drops", GetDroppedFlood()},
      {"reverseproxy_update_dropped_total", "counter", "Main update channel overflow drops",
       GetDroppedWindow()},
      {"reverseproxy_flood_channel_length", "gauge", "Current flood block channel length",
       FloodQueue() == nullptr ? 0 : FloodQueue()->Size()},
      {"reverseproxy_flood_dedup_size", "gauge", "IPs in dedup map", DedupSize()},
      {"reverseproxy_flood_asn_cache_size", "gauge", "IPs in ASN cache", ASNCacheSize()},
  };
  for (const auto& f : flood) {
    Head(out, f.name, f.type, f.help);
    fmt::format_to(it, "{} {}\n", f.name, f.value);
  }

  // A plain copy of one table row, so that no reference into the table outlives the lock.
  struct asnSnap {
    std::string ASN;
    std::int64_t ServiceID = 0;
    std::int64_t UniqueIPs = 0, Total = 0, Legit = 0, Illegit = 0, ServerErr = 0;
  };
  std::vector<asnSnap> asns;
  TimePoint asn_start;
  {
    ASNTable& t = ASNMetrics();
    std::shared_lock lk(t.mu);
    asn_start = t.start;
    asns.reserve(t.table.size());
    for (const auto& [key, m] : t.table) {
      // Fills the fields in their declared order, and the three class sums start at 0. The address
      // count stops growing at kASNAddressCap, because recordASNMetric then stores no more, while
      // Total keeps rising.
      asnSnap s{key.ASN, key.ServiceID, static_cast<std::int64_t>(m.IPs.size()), m.Total};
      for (const auto& [status, n] : m.Counts) {
        switch (ClassOf(status)) {
          case StatusClass::kLegit:
            s.Legit += n;
            break;
          case StatusClass::kIllegit:
            s.Illegit += n;
            break;
          case StatusClass::kServerErr:
            s.ServerErr += n;
            break;
          // Such a status is still part of Total, so the three class sums can add up to less than
          // it.
          case StatusClass::kNone:
            break;
        }
      }
      asns.push_back(std::move(s));
    }
  }
  Head(out, "reverseproxy_asn_window_elapsed_seconds", "gauge",
       "Seconds elapsed in current ASN metrics window (resets hourly)");
  fmt::format_to(it, "reverseproxy_asn_window_elapsed_seconds {:.1f}\n", elapsed(asn_start));
  Head(out, "reverseproxy_asn_requests_total", "gauge", "Total requests per ASN per service");
  Head(out, "reverseproxy_asn_unique_ips", "gauge", "Unique client IPs per ASN per service");
  Head(out, "reverseproxy_asn_legit_total", "gauge", "Legitimate requests per ASN per service");
  Head(out, "reverseproxy_asn_illegit_total", "gauge", "Illegitimate requests per ASN per service");
  Head(out, "reverseproxy_asn_server_err_total", "gauge",
       "Server error requests per ASN per service");
  std::string labels;
  for (const asnSnap& s : asns) {
    // Built once per row and shared by its five samples. AS 65001 at site 3 gives
    // {asn="65001",service_id="3"}. Only the AS is text and needs escaping; the site id is a
    // number.
    labels = "{asn=\"";
    AppendLabel(labels, s.ASN);
    fmt::format_to(std::back_inserter(labels), "\",service_id=\"{}\"}}", s.ServiceID);
    const std::pair<const char*, std::int64_t> samples[] = {
        {"reverseproxy_asn_requests_total", s.Total},
        {"reverseproxy_asn_unique_ips", s.UniqueIPs},
        {"reverseproxy_asn_legit_total", s.Legit},
        {"reverseproxy_asn_illegit_total", s.Illegit},
        {"reverseproxy_asn_server_err_total", s.ServerErr}};
    for (const auto& [name, value] : samples) fmt::format_to(it, "{}{} {}\n", name, labels, value);
  }
  return out;
}

// Returns without an error code: a bad port or a failed listen is only logged, and the Server left
// in the shared state then has no listener.
void startPrometheusServer() {
  const std::string tag = futils::GetCalleRuntime();
  if (sockets::GET_INFO_INT("ConnectMonitorPrometheus") == 0) {
    rplog::Info("{}: Prometheus exporter disabled (ConnectMonitorPrometheus=0)", tag);
    return;
  }
  std::int64_t port = sockets::GET_INFO_INT("ConnectMonitorPrometheusPort");
  if (port == 0) port = kDefaultPort;
  const std::string listen = fmt::format(":{}", port);
  auto server = std::make_shared<Server>();
  {
    // Published before the port is opened, so that a stop arriving in between has something to
    // take away. The pointer comparison at the end tells whether that happened.
    std::lock_guard lk(ExporterState().mu);
    ExporterState().server = server;
  }
  rplog::Info("{}: Prometheus exporter listening on {}", tag, listen);
  // Checked before the cast to unsigned short below, which would turn 65536 into 0 and 65537 into
  // 1.
  if (port < 0 || port > 65535) {
    rplog::Error("{}: Prometheus server failed: listen tcp {}: invalid port {}", tag, listen, port);
    return;
  }
  futils::HttpLimits limits;
  limits.head = kReadTimeout;
  limits.idle = kReadTimeout;
  limits.body = kReadTimeout;
  limits.write = kWriteTimeout;
  // Opened without holding the mutex, so a stop need not wait for it.
  auto listener = futils::HttpListener::Tcp("", static_cast<unsigned short>(port),
                                            std::make_shared<MetricsService>(), limits);
  if (!listener) {
    rplog::Error("{}: Prometheus server failed: listen tcp {}: {}", tag, listen,
                 listener.error().text());
    return;
  }
  // Declared after `listener`, so it is released first: a listener that was not handed over is
  // destroyed with the mutex free.
  std::lock_guard lk(ExporterState().mu);
  // A stop that came meanwhile found no listener yet: it closes here.
  if (ExporterState().server == server) server->listener = std::move(*listener);
}

void stopPrometheusServer() {
  std::shared_ptr<Server> server;
  {
    // The swap leaves null behind. A second stop then returns at once, and a start still under way
    // sees that its server is no longer the current one.
    std::lock_guard lk(ExporterState().mu);
    server.swap(ExporterState().server);
  }
  if (!server) return;
  std::unique_ptr<futils::HttpListener> listener;
  {
    // The listener is moved out under the lock but closed after it, since Close may wait for the
    // whole grace period and would block a start meanwhile.
    std::lock_guard lk(ExporterState().mu);
    listener = std::move(server->listener);
  }
  // A server that failed to listen has ended already.
  if (listener && !listener->Close(kShutdownGrace)) {
    // The shared state was cleared above, so even after this failure a new start can publish its
    // own server.
    rplog::Error("{}: Prometheus server shutdown error: context deadline exceeded",
                 futils::GetCalleRuntime());
    return;
  }
  rplog::Info("{}: Prometheus server stopped", futils::GetCalleRuntime());
}

}  // namespace ConnecsMonitor
