/*
 * Tests whether the backends of reverse-proxy sites answer and records the outcome in the site's
 * configuration. CheckReverseTests does the probing: it gets target URLs from reverseBackendlist,
 * then tries DNS, or TCP followed by HTTP headers, and stops at the first failure. TestProcess
 * handles one site, while CheckBackends runs the whole pass, first over the sites marked good and
 * then over those marked bad. Results are kept through stampReverseTESTOK and stampReverseTESTBAD,
 * which write the site back, and through StampDB for single probes.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/algorithm/string/finder.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/futils/urls.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "sites/CacheConf/CacheConf.h"
#include "sites/NginxLocalConf/NginxLocalConf.h"
#include "sites/nginx/NginxStructs/sitetype.h"
#include "stats/HostToID/HostToID.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"
#include "stats/nginxWatchdog/probe.h"
#include "storage/dnsclient/dnsclient.h"
#include "storage/httpclient/rest.h"
#include "storage/notifs/notifs.h"

namespace nginxWatchdog {
namespace {

// Total time for one host and port, shared by all addresses the name resolves to.
constexpr std::int64_t kConnectLimitMs = 3000;
constexpr std::int64_t kHeadTimeOut = 5;
constexpr std::int64_t kDnsTimeOut = 5;
constexpr std::string_view kPassProgress = "nginx.slabackends.progress";
constexpr std::string_view kPassLog = "nginx.slabackends.log";

constexpr std::string_view kNoBackendLine =
    "ERROR: <span class='text-danger'><i class=\"fad fa-bell-on\"></i> No backend "
    "configured!</span>";
constexpr std::string_view kDynamicLine =
    "ALERT: <strong class='text-warning'><i class=\"fad fa-bell-on\"></i> Forwarding do dynamic "
    "not supported</strong>\n";

// TestProcess and CheckReverseTests must use the same name, as both report on the same site's
// progress.
std::string SiteProgress(std::int64_t id) {
  return fmt::format("nginx.CheckReverseTests.{}.progress", id);
}

// Joined with + and not through fmt, which would take "{time}" for a replacement field.
std::string TimeLine() { return "{time}: " + futils::CurrentTimeStr(); }

// The target comes from the site's settings and ends up in HTML, so it is escaped here and in
// SuccessLine.
std::string ConnectFailureLine(std::string_view target) {
  return fmt::format(
      "ERROR: <span class='text-danger'><i class=\"fad fa-bell-on\"></i> Connect to Backend {} "
      "Failed</span>\n",
      httpclient::HtmlEscape(target));
}

std::string SuccessLine(std::string_view target) {
  return fmt::format("<strong style='color:#1ab394'>SUCCESS: Backend {} OK</strong>\n",
                     httpclient::HtmlEscape(target));
}

using futils::Join;

// The failure detail kept for the console: "<error><br><report>".
std::string FailureDetail(const BackendReport& r) {
  // Only the error text is escaped. The report is already HTML built in this file, and escaping it
  // would show its tags as text.
  return httpclient::HtmlEscape(r.error ? r.error->text() : "") + "<br>" + r.report;
}

// Draws n characters with equal chance. The alphabet must not be empty, since size() - 1 is the
// upper bound; both callers pass a constant.
std::string Draw(std::string_view alphabet, std::size_t n) {
  const auto seed = std::chrono::system_clock::now().time_since_epoch().count();
  std::mt19937_64 generator(static_cast<std::uint64_t>(seed));
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out += alphabet[pick(generator)];
  return out;
}

// The report keeps the lines gathered so far, so successes of earlier targets remain visible
// beside the error.
BackendReport Failed(std::vector<std::string>& lines, std::string error) {
  return BackendReport{Join(lines), futils::Fail(std::move(error))};
}

}  // namespace

std::string randomString(std::size_t n) {
  return Draw("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", n);
}

std::string randomInteger(std::size_t n) { return Draw("0123456789", n); }

// Names and values come from the backend's answer and are escaped. No headers give an empty
// string, not an empty block.
std::string headersToHtml(const std::map<std::string, std::string>& headers) {
  if (headers.empty()) return {};
  std::string out = "<div style='margin-left:30px;margin-top:20px;margin-bottom:30px'>";
  for (const auto& [name, value] : headers) {
    out += fmt::format("\n<li><strong>{}:</strong> {}</li>", httpclient::HtmlEscape(name),
                       httpclient::HtmlEscape(value));
  }
  out += "\n</div>";
  return out;
}

std::vector<std::string> reverseBackendlist(const Site& site) {
  const std::string tag = futils::GetCalleRuntime();
  std::string path = site.RemotePath;
  if (path.empty()) path = "/";
  if (!path.starts_with('/')) path = "/" + path;
  std::vector<std::string> targets;
  std::string scheme = "http";
  for (const auto& backend : CacheConf::GetReverseBackend(site.ID)) {
    if (backend.SSL == 1) scheme = "https";
    if (backend.SSL == 0) scheme = "http";
    if (site.Type == NginxStructs::kDohSite) {
      rplog::Debug("{} site:{} is a DoH frontend", tag, site.ID);
      targets.push_back(fmt::format("dns://{}:{}", backend.Hostname, backend.Port));
      continue;
    }
    targets.push_back(fmt::format("{}://{}:{}{}", scheme, backend.Hostname, backend.Port, path));
  }
  return targets;
}

// Turns the site's first host entry into a name that can be sent as a Host header. Alternatives
// are split at "||" and the first usable one is returned: "(.+).example.com" becomes eight random
// letters followed by ".example.com". An empty result means no usable name.
std::string getHost(const Site& site) {
  const std::vector<std::string> all = HostToID::GetAllHosts(site.ID);
  if (all.empty() || all.front().empty()) return {};
  const std::string letters = randomString(8);
  const std::string digits = randomInteger(8);
  std::vector<std::string> entries;
  boost::algorithm::iter_split(entries, all.front(), boost::algorithm::first_finder("||"));
  for (std::string entry : entries) {
    // These are literal replacements, not a regex match, so only groups written exactly like this
    // are resolved.
    for (std::string_view group : {"(.+)", "(.*)", "(.*?)", "(.+?)"}) {
      entry = boost::algorithm::replace_all_copy(entry, group, letters);
    }
    // The form with parentheses has to go first. Otherwise the plain form would replace its inside
    // and leave "(12345678)", which the bracket check below rejects.
    entry = boost::algorithm::replace_all_copy(entry, "([0-9]+)", digits);
    entry = boost::algorithm::replace_all_copy(entry, "[0-9]+", digits);
    // A remaining bracket means the pattern was not fully resolved; the next alternative is tried.
    if (entry.find_first_of("[(") != std::string::npos) {
      rplog::Error("ERROR: {} {}\n", entry, "Not yet compatible");
      continue;
    }
    // Comes after the groups, whose own "*" would otherwise be replaced before they could be
    // recognised.
    return boost::algorithm::replace_all_copy(entry, "*", letters);
  }
  return {};
}

// Succeeds as soon as one address of the host accepts a connection, and closes it at once without
// sending data. If none does, the error describes the last address tried.
futils::Result<> CheckTCPPortAvailability(std::string_view host_in, std::int64_t port) {
  const std::string host(host_in);
  const std::string where = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    // On failure getaddrinfo has allocated no list, so nothing is freed on this path.
    return futils::Fail(fmt::format("dial tcp {}: lookup {}: {}", where, host, gai_strerror(rc)));
  }
  std::string error = "no address";
  // Set once, before the loop: if the first address uses up the 3000 ms, the later ones get no
  // waiting time of their own.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectLimitMs);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking mode makes connect return at once, so that poll, and not the kernel's much
    // longer timeout, limits the wait.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // A spent deadline must not reach poll, because a negative timeout makes it wait without
      // limit.
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready == 1) {
        // Writable only means that the attempt has ended; a refused connection is reported the
        // same way. SO_ERROR tells which it was, and putting it in errno lets the code below treat
        // it like a direct failure.
        int so = 0;
        socklen_t len = sizeof so;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
        rc = so == 0 ? 0 : -1;
        errno = so;
      } else {
        rc = -1;
        errno = ETIMEDOUT;
      }
    }
    // close may change errno, so the result of the connect is saved first.
    const int saved = errno;
    ::close(fd);
    if (rc == 0) {
      ::freeaddrinfo(found);
      return {};
    }
    error = saved == ETIMEDOUT ? "i/o timeout" : std::strerror(saved);
  }
  ::freeaddrinfo(found);
  return futils::Fail(fmt::format("dial tcp {}: connect: {}", where, error));
}

// Probes a site's targets in order and returns at the first failure, so one dead backend makes the
// whole site fail. A report without an error means that no probe failed, which includes sites
// where probing was skipped. The site record itself is not changed here; that is left to the
// callers.
BackendReport CheckReverseTests(const Site& site) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string progress = SiteProgress(site.ID);
  const std::string debug =
      futils::Root(fmt::format("/etc/nginx/root-directives/ServerDebug.{}.conf", site.ID));
  // A missing file is created with a single newline, but this run still ends as failed. The next
  // run finds the file and goes on to the probes.
  if (!futils::FileExists(debug)) {
    (void)futils::FilePutContents(debug, "\n");
    notifs::BuildProgress(110, "ServerDebug, no such file!", progress);
    rplog::Error("{} {} No such file (Failed)", tag, debug);
    return BackendReport{site.ConfError, futils::Fail("configuration failed")};
  }
  // Dynamic forwarding is not probed. The report carries an alert but no error, so callers treat
  // the site as good.
  if (site.ForwardServersDynamics == 1) {
    notifs::BuildProgress(100, "Watchdog not supported for dynamics", progress);
    rplog::Debug("{}: Forwarding do dynamic not supported, Assume good", tag);
    return BackendReport{std::string(kDynamicLine), std::nullopt};
  }
  if (site.Type == 0) {
    rplog::Error("{}: NginxConfig.Type == 0 ???", tag);
    return BackendReport{
        site.ConfError,
        futils::Fail(fmt::format(
            "configuration failed NginxConfig.Type == 0 Unable to determine servertype of {}",
            site.ID))};
  }
  const std::vector<std::string> targets = reverseBackendlist(site);
  if (targets.empty()) {
    notifs::BuildProgress(110, "No backend configured", progress);
    return BackendReport{std::string(kNoBackendLine), futils::Fail("No backend configured")};
  }

  httpclient::ProxySettings request;
  // A configured header wins; otherwise a name is made from the site's hosts.
  request.HostHeader = !site.HostHeader.empty() ? site.HostHeader : getHost(site);
  request.TimeOut = kHeadTimeOut;
  // A redirect is taken as the backend's own answer and not followed, so another server cannot
  // answer in its place.
  request.NoRedirect = true;

  const auto start = std::chrono::steady_clock::now();
  // Counts HTTP and HTTPS targets that answered. Skipped targets and DNS probes do not add to it,
  // and with 0 no success is stamped.
  int passed = 0;
  std::vector<std::string> lines;
  for (const std::string& target : targets) {
    if (target.size() <= 2 || target.starts_with("http://127.0.0.1")) continue;
    if (target.starts_with("dns://")) {
      const std::string server = target.substr(6);
      // The name to look up can be set; an empty setting falls back to the default.
      const std::string name = [] {
        std::string n = sockets::GET_INFO_STR(kDNSTestNameKey);
        return n.empty() ? std::string(kDNSTestNameDefault) : n;
      }();
      auto asked = dnsclient::QueryDNSA(name, server, "", 0, kDnsTimeOut, false, false);
      if (asked) continue;
      const std::string error = asked.error().text();
      rplog::Error("{}: Error {} {} Type:{}", tag, target, error, site.Type);
      lines.push_back(TimeLine());
      lines.push_back(ConnectFailureLine(target));
      notifs::BuildProgress(110, error, progress);
      SlaSyslog(fmt::format("[{}]: Error domain {} {}", site.Servicename, error, tag));
      return Failed(lines, error);
    }

    const futils::URLComponents url = futils::ExtractURLComponents(target);
    SlaSyslog(fmt::format("{} [{}]: Checking if {}:{} is still alive {}", tag, site.Servicename,
                          url.host, url.port, tag));
    // The port is tried before HTTP, so a dead backend fails within the connect limit and with a
    // socket error as the reason.
    if (auto open = CheckTCPPortAvailability(url.host, url.port); !open) {
      const std::string error = open.error().text();
      notifs::BuildProgress(110, error, progress);
      rplog::Error("{} [{}]: {}:{} ({})", tag, site.Servicename, url.host, url.port, error);
      SlaSyslog(fmt::format("[{}]: {}:{} {} {}", site.Servicename, url.host, url.port, error, tag));
      StampDB(kTestBackend, site.ID, error, kResultFailure);
      return Failed(lines, error);
    }

    rplog::Debug("{}: Checking {}", tag, target);
    notifs::BuildProgress(50, fmt::format("Checking {}", target), progress);
    auto head = httpclient::Headers(target, request);
    rplog::Debug("{}: Checking {} FINISH", tag, target);
    if (!head) {
      const std::string error = head.error().text();
      rplog::Error("{} Error {} {} Type:{}", tag, target, error, site.Type);
      lines.push_back(TimeLine());
      lines.push_back(ConnectFailureLine(target));
      lines.push_back(std::string());
      SlaSyslog(
          fmt::format("{} [{}]: Error domain {} {} {}", tag, site.Servicename, target, error, tag));
      notifs::BuildProgress(110, error, progress);
      StampDB(kTestBackend, site.ID, error, kResultFailure);
      return Failed(lines, error);
    }
    notifs::BuildProgress(90, "{success}", progress);
    rplog::Debug("CheckReverseTests(): {} [SUCCESS]", target);
    lines.push_back(SuccessLine(target));
    lines.push_back(headersToHtml(*head));
    ++passed;
  }
  // The time covers the whole loop over the targets, not a single request.
  if (passed > 0) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    StampDB(kTestBackend, site.ID, fmt::format("Success in {} seconds", took.count()),
            kResultSuccess);
  }
  notifs::BuildProgress(95, "Checking latency...", progress);
  // Reached only when no target failed, so latency is not measured against a site just found dead.
  CheckLatencyHook(site);
  notifs::BuildProgress(100, "{success}", progress);
  return BackendReport{Join(lines), std::nullopt};
}

// Marks the site as failed. The parameter is a copy, so the caller's record stays as it was and
// only the stored one changes. The detail is HTML and is kept as Base64.
void stampReverseTESTBAD(std::string_view detail, Site site) {
  site.BackendAnalyzeLock = 1;
  site.BackendAnalyzedTime = futils::TimeStamp();
  site.BackendAnalyzed = 1;
  site.BackendErrDetail = futils::Base64Encode(detail);
  site.BackendErr = 1;
  (void)NginxLocalConf::SetConfig(site);
}

// The counterpart of stampReverseTESTBAD: it sets the same fields, clearing the error, its detail
// and the lock, while the analysis time still moves to now.
void stampReverseTESTOK(Site site) {
  site.BackendAnalyzeLock = 0;
  site.BackendAnalyzedTime = futils::TimeStamp();
  site.BackendAnalyzed = 1;
  site.BackendErrDetail.clear();
  site.BackendErr = 0;
  (void)NginxLocalConf::SetConfig(site);
}

// Checks one site and stores the outcome either way, unlike the two passes below, which mostly
// write when the state changes.
void TestProcess(Site site) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string progress = SiteProgress(site.ID);
  // Disabled sites and those in maintenance are stamped good without a probe, which also clears an
  // error left from earlier.
  if (site.Enabled == 0 || site.MaintenanceSite == 1) {
    rplog::Debug("{} id:{} ServiceType={} [{}]", tag, site.ID, site.Type,
                 site.Enabled == 0 ? "DISABLED" : "MAINTENANCE MODE");
    stampReverseTESTOK(site);
    notifs::BuildProgress(100, "{success}", progress);
    return;
  }
  const BackendReport tested = CheckReverseTests(site);
  if (tested.error) {
    rplog::Debug("{} id:{} REPORT ERROR [{}]", tag, site.ID, tested.error->text());
    stampReverseTESTBAD(FailureDetail(tested), site);
    return;
  }
  stampReverseTESTOK(site);
  notifs::BuildProgress(100, "{success}", progress);
}

// Probes the sites marked good. Only a failure is written back for a reverse proxy, since success
// leaves the stored state as it is. The returned text lists failures and sites that may not be
// scanned.
std::string CheckBackendsOK() {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<std::string> results;
  // Starts at the 10 that CheckBackends has just reported, so the bar moves on from there.
  int counter = 10;
  for (const Site& site : NginxLocalConf::GetBackendsOK()) {
    if (site.Enabled == 0) {
      // A disabled site loses its stamps and is neither probed nor listed.
      StampRemove(site.ID);
      continue;
    }
    rplog::Debug("{} {} Type:{}", tag, site.Servicename, site.Type);
    ++counter;
    notifs::BuildProgress(counter, "{backends}: " + site.Servicename, kPassProgress);
    if (site.Type == NginxStructs::kReverseProxySite) {
      rplog::Debug("Checking Site ID:{} [START]", site.ID);
      const BackendReport tested = CheckReverseTests(site);
      rplog::Debug("Checking Site ID:{} [DONE]", site.ID);
      if (tested.error) {
        results.push_back(fmt::format("{} {} {}", tag, site.Servicename, tested.error->text()));
        stampReverseTESTBAD(FailureDetail(tested), site);
      }
      continue;
    }
    results.push_back(
        fmt::format("{} {} {}", tag, site.Servicename, "[NOT ALLOWED TO BE SCANNED]"));
    rplog::Debug("{} id:{} Type:{} [NOT ALLOWED TO BE SCANNED]", tag, site.ID, site.Type);
    // Site types that are not probed are kept marked good, and their backend test stamp is dropped
    // so that no old result remains.
    stampReverseTESTOK(site);
    StampRemoveType(kTestBackend, site.ID);
  }
  return Join(results);
}

// Probes the sites marked bad. Here only a recovery is written back: a site that still fails keeps
// its stored detail and analysis time, though the new error goes into the returned text.
std::string CheckBackendsBAD() {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<std::string> results;
  int counter = 50;
  for (const Site& site : NginxLocalConf::GetBackendsBAD()) {
    if (site.Enabled == 0) {
      SlaSyslog(fmt::format("[{}]: is DISABLED [ABORT TESTS] {}", site.Servicename, tag));
      StampRemove(site.ID);
      continue;
    }
    ++counter;
    notifs::BuildProgress(counter, "{backends}: " + site.Servicename, kPassProgress);
    rplog::Debug("{} {} Type:{}", tag, site.Servicename, site.Type);
    if (site.Type != NginxStructs::kReverseProxySite) {
      SlaSyslog(
          fmt::format("[{}]: is DISABLED [NOT ALLOWED TO BE SCANNED] {}", site.Servicename, tag));
      results.push_back(
          fmt::format("{} {} {}", tag, site.Servicename, "[NOT ALLOWED TO BE SCANNED]"));
      // A site that may not be scanned could never recover through a probe, so its error is
      // cleared here.
      stampReverseTESTOK(site);
      continue;
    }
    SlaSyslog(
        fmt::format("[{}]: This site was failed, checks if revived.. {} ", site.Servicename, tag));
    rplog::Debug("{} Checking Site ID:{} [START]", tag, site.ID);
    const BackendReport tested = CheckReverseTests(site);
    rplog::Debug("Checking Site ID:{} [DONE]", site.ID);
    if (tested.error) {
      SlaSyslog(fmt::format("[{}]: This site still have errors {}", site.Servicename, tag));
      results.push_back(fmt::format("{} {} {}", tag,
                                    fmt::format("backend from domain {} still error {}",
                                                site.Servicename, tested.error->text()),
                                    "[FAILED]"));
      continue;
    }
    SlaSyslog(fmt::format("[{}]: Revived backend {}", site.Servicename, tag));
    results.push_back(fmt::format("{} {} {}", tag,
                                  fmt::format("Revived backend from domain {}", site.Servicename),
                                  "[SUCCESS]"));
    stampReverseTESTOK(site);
  }
  return Join(results);
}

// Runs the two passes one after the other. The failing sites are fetched only once the first pass
// is over, so its stamps are already written by then. Both texts go into one log, the healthy pass
// first.
void CheckBackends() {
  notifs::BuildProgress(10, "{backends}", kPassProgress);
  const std::string healthy = CheckBackendsOK();
  notifs::BuildProgress(50, "{backends}", kPassProgress);
  const std::string failing = CheckBackendsBAD();
  notifs::BuildProgress(100, "{backends}", kPassProgress);
  notifs::BuildLog(healthy + "\n" + failing, kPassLog);
}

}  // namespace nginxWatchdog
