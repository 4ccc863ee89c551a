/*
 * Times how long a site's backends take to serve its test URIs and records the result.
 * CheckLatency drives it: FormatURis turns the URI file into "url|backend" entries,
 * formatBackendUrls turns each entry into a request, and the requests run one after another. Their
 * total time goes to the RRD file, the stamps and the graphs, and the updated score is saved with
 * the site. LatencyRestore works from the other end and fills the same RRD file from the database,
 * so both share one path and one archive layout.
 */
#include "stats/nginxWatchdog/latency.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>

#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/futils/urls.h"
#include "core/log/log.h"
#include "sites/Backends/Backends.h"
#include "sites/NginxLocalConf/NginxLocalConf.h"
#include "stats/arrd/arrd.h"
#include "storage/apostgres/apostgres.h"
#include "storage/httpclient/requests.h"

namespace nginxWatchdog {
namespace {

// At the 300 second step used by both create commands, the archives hold 576 x 5 minutes (2 days),
// 672 x 30 minutes (14 days), 732 x 2 hours (61 days) and 1460 x 12 hours (730 days). A gap of
// more than 600 seconds between updates becomes unknown. A change here reaches only newly created
// files.
constexpr std::string_view kLatencyArchives =
    "DS:latency:GAUGE:600:U:U RRA:AVERAGE:0.5:1:576 RRA:AVERAGE:0.5:6:672 "
    "RRA:AVERAGE:0.5:24:732 RRA:AVERAGE:0.5:144:1460";

// Gives 0 unless the whole trimmed text is one number in range: "8080" gives 8080, while "",
// "443x" and an overflowing value give 0.
std::int64_t ReadInt(std::string_view text) {
  std::int64_t n = 0;
  text = futils::Trim(text);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string Lower(std::string_view text) {
  std::string out(futils::Trim(text));
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using futils::Join;

}  // namespace

std::vector<std::string> GetGrabUris(std::int64_t id) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string path = fmt::format("{}/{}", futils::Root(kSlaUrisDir), id);
  if (!futils::FileExists(path)) {
    rplog::Warn("{} {}, no such file...", tag, path);
    return {"/"};
  }
  const std::string content = futils::FileGetContents(path);
  // The views in text and lines point into content, which must stay alive and unchanged until the
  // URIs are copied out below.
  const std::string_view text = futils::Trim(content);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const std::size_t nl = text.find('\n', at);
    // Without a further newline the count is npos, which takes the rest of the text, so the last
    // line needs no newline at its end.
    lines.push_back(text.substr(at, nl == std::string_view::npos ? nl : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  rplog::Debug("{} Parsing {} rows", tag, lines.size());
  std::vector<std::string> uris;
  for (std::string_view raw : lines) {
    const std::string_view line = futils::Trim(raw);
    rplog::Debug("{} CHECK {}", tag, line);
    if (line.empty()) continue;
    if (line.front() == '#') {
      rplog::Debug("{} SKIP {}", tag, line);
      continue;
    }
    rplog::Debug("{} ADD {}", tag, line);
    uris.emplace_back(line);
  }
  rplog::Debug("{} Added {} rows", tag, uris.size());
  // A file with only blank lines and comments counts like a missing one, so the result has at
  // least one entry.
  if (uris.empty()) return {"/"};
  return uris;
}

std::string getBackend(std::int64_t id) {
  std::vector<std::string> backends;
  for (const NginxStructs::NginxBackends& b : Backends::CachedBackends(id)) {
    const std::string scheme = b.SSL == 1 ? "https" : "http";
    const std::int64_t port = ReadInt(b.Port);
    if (port == 80 || port == 443) {
      backends.push_back(fmt::format("{}://{}", scheme, b.Hostname));
    } else {
      backends.push_back(fmt::format("{}://{}:{}", scheme, b.Hostname, port));
    }
  }
  // A site without backends has nothing to fetch from: its entries fail.
  if (backends.empty()) return "";
  if (backends.size() == 1) return backends.front();
  std::mt19937_64 gen(static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count()));
  // Both bounds are inclusive, hence size - 1. The empty case has returned above, so the
  // subtraction cannot wrap.
  std::uniform_int_distribution<std::size_t> pick(0, backends.size() - 1);
  return backends[pick(gen)];
}

std::vector<std::string> FormatURis(const Site& site) {
  const std::string tag = futils::GetCalleRuntime();
  const std::vector<std::string> uris = GetGrabUris(site.ID);
  const std::string host = LatencyHost(site);
  std::vector<std::string> list;
  for (const std::string& pipe : uris) {
    rplog::Debug("{} UrlPipe=[{}]", tag, pipe);
    std::string uri = pipe;
    std::string backend;
    if (const std::size_t bar = pipe.find('|'); bar == std::string::npos) {
      backend = getBackend(site.ID);
    } else {
      uri = pipe.substr(0, bar);
      const std::size_t next = pipe.find('|', bar + 1);
      // Only the text between the first and second bar is the backend; anything after a second bar
      // is dropped.
      backend = pipe.substr(bar + 1, next == std::string::npos ? next : next - bar - 1);
    }
    rplog::Debug("{} backend=[{}]", tag, backend);
    std::string scheme = "http";
    // The backend is cut down to host:port, the form in which formatBackendUrls looks for the
    // colon and the port.
    if (StartsWith(backend, "http")) {
      const futils::URLComponents c = futils::ExtractURLComponents(backend);
      scheme = c.scheme;
      backend = fmt::format("{}:{}", c.host, c.port);
    }
    rplog::Debug("{} backend=[{}]", tag, backend);
    // Just "/" and full http or https URLs make an entry; other lines are left out of the list.
    if (uri == "/") {
      list.push_back(fmt::format("{}://{}/|{}", scheme, host, backend));
    } else if (StartsWith(uri, "http")) {
      list.push_back(fmt::format("{}|{}", uri, backend));
    }
  }
  return list;
}

// Names are compared trimmed and in lower case. A site whose Backends is not set, or that has no
// matching backend with SSL 1, gives "http".
std::string findProto(std::string_view host, const Site& site) {
  const std::string wanted = Lower(host);
  if (!site.Backends) return "http";
  for (const NginxStructs::NginxBackends& b : *site.Backends) {
    if (Lower(b.Hostname) == wanted && b.SSL == 1) return "https";
  }
  return "http";
}

httpclient::ProxySettings formatBackendUrls(std::string_view entry, const Site& site) {
  const std::size_t bar = entry.find('|');
  const std::string_view url = entry.substr(0, bar);
  std::string_view backend = bar == std::string_view::npos ? "" : entry.substr(bar + 1);
  backend = backend.substr(0, backend.find('|'));
  const futils::URLComponents c = futils::ExtractURLComponents(url);
  std::string scheme = "http";
  if (const std::size_t colon = backend.find(':'); colon != std::string_view::npos) {
    const std::string_view port = backend.substr(colon + 1);
    // Port 443 means https whatever the backend's SSL flag says. Another port is settled by
    // findProto, and a backend without a port stays on http.
    scheme = ReadInt(port.substr(0, port.find(':'))) == 443
                 ? "https"
                 : findProto(backend.substr(0, colon), site);
  }
  std::string target = fmt::format("{}://{}{}", scheme, backend, c.path);
  if (!c.query.empty()) target += "?" + c.query;
  rplog::Debug("{} {}({})", futils::GetCalleRuntime(), target, c.host);
  httpclient::ProxySettings s;
  s.TargetURL = target;
  s.HostHeader = c.host;
  s.TimeOut = 20;
  s.NoRedirect = true;
  // CheckLatency puts this label before the error text in the stamp.
  s.Label = c.path;
  return s;
}

// The unit is chosen before rounding, so 59999 still prints as "60.00 seconds", while 90000 prints
// as "1.5000 minutes".
std::string MillisecondsToText(std::int64_t ms) {
  if (ms < 1000) return fmt::format("{} milliseconds", ms);
  const double seconds = static_cast<double>(ms) / 1000.0;
  if (seconds < 60) return fmt::format("{:.2f} seconds", seconds);
  return fmt::format("{:.4f} minutes", static_cast<double>(ms) / 60000.0);
}

std::string LatencyRRDPath(std::int64_t id) {
  return fmt::format("{}/reverse.latency.{}.rrd", futils::Root(kLatencyRRDDir), id);
}

void latencyRRD(std::int64_t ms, const Site& site) {
  const std::string tag = futils::GetCalleRuntime();
  futils::CreateDir(futils::Root(kLatencyRRDDir));
  const std::string rrdtool = futils::FindProgram("rrdtool");
  // Without rrdtool the value is skipped silently; the caller still writes its stamps.
  if (rrdtool.empty() || !futils::FileExists(rrdtool)) return;
  const std::string path = LatencyRRDPath(site.ID);
  if (!futils::FileExists(path)) {
    const std::string create =
        fmt::format("{} create {} --start N -s 300 {}", futils::ShellQuote(rrdtool),
                    futils::ShellQuote(path), kLatencyArchives);
    futils::ExecResult run = futils::ExecuteShell(create);
    // Without a file the update would fail as well, so a failed create ends here with one logged
    // error.
    if (!run.ok()) {
      rplog::Error("{} {} {} {}", tag, create, run.error->text(), run.output);
      return;
    }
  }
  const std::string update =
      fmt::format("{} update {} N:{}", futils::ShellQuote(rrdtool), futils::ShellQuote(path), ms);
  futils::ExecResult run = futils::ExecuteShell(update);
  if (!run.ok()) rplog::Error("{} {} {} {}", tag, update, run.error->text(), run.output);
}

void latencyGraphs(const Site& site, const arrd::LoadProbe& probe) {
  const std::string path = LatencyRRDPath(site.ID);
  if (!futils::FileExists(path)) {
    rplog::Debug("{} {} no such file", futils::GetCalleRuntime(), path);
    return;
  }
  const std::string name = fmt::format("nginxbackendslatency{}", site.ID);
  const std::string title = fmt::format("{}: Backend Response time (ms)", site.Servicename);
  // One call draws the flat set, the other the normal set, both from the same file.
  for (bool flat : {true, false}) {
    arrd::SimpleGraphs(flat, false, path, name, "latency", title, "Response time", true, false,
                       false, 0, probe);
  }
}

void CheckLatency(const Site& site, const arrd::LoadProbe& probe) {
  if (site.SlaLatencyOK == 0) return;
  const std::string tag = futils::GetCalleRuntime();
  const std::vector<std::string> list = FormatURis(site);
  // Taken after the list is built, so reading the URI file and picking backends are not counted.
  // The steady clock is unaffected by changes of the system time.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> errors;
  for (const std::string& entry : list) {
    const httpclient::ProxySettings request = formatBackendUrls(entry, site);
    auto body = httpclient::GetContent(request);
    if (body) continue;
    const std::string why = body.error().text();  // error() returns a copy
    SlaSyslog(fmt::format("[{}]: {} {}", tag, request.TargetURL, why));
    rplog::Error("{} error {}", tag, why);
    errors.push_back(fmt::format("{} {}", request.Label, why));
  }
  // This is the sum over all requests, failed ones and their timeouts included, not an average. A
  // longer URI file therefore raises the value.
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
  // With 15 errors the run is still recorded as a success that lists them; with 16 it ends here,
  // and the RRD file, graphs and score stay as they were.
  if (errors.size() > kLatencyMaxErrors) {
    SlaSyslog(fmt::format("[{}]: {} too many errors", tag, site.Servicename));
    StampDB(kTestLatency, site.ID, "Latency: Too many errors: " + Join(errors, ", "),
            kResultFailure);
    return;
  }
  rplog::Debug("{} {}miliseconds", tag, ms);
  latencyRRD(ms, site);
  const std::string text = MillisecondsToText(ms);
  StampDB(kTestLatency, site.ID,
          errors.empty()
              ? fmt::format("Latency: {} no error", text)
              : fmt::format("Latency: {} {} error(s) {}", text, errors.size(), Join(errors, ", ")),
          kResultSuccess);
  StampLatency(ms, site);
  latencyGraphs(site, probe);
  (void)NginxLocalConf::SetConfig(GetLatencyScore(site));
}

void LatencyRestore(std::int64_t id) {
  const std::string tag = futils::GetCalleRuntime();
  auto db = apostgres::SQLConnect();
  if (!db) {
    SlaSyslog(fmt::format("[{}]: Error {}", tag, db.error().text()));
    return;
  }
  // The ascending order is needed because rrdtool accepts only updates later than the last one in
  // the file.
  auto rows = (*db)->Query(
      "SELECT zdate, serviceid,latency FROM nginx_latency WHERE serviceid=$1 ORDER by zdate ASC",
      id);
  if (!rows) {
    rplog::Error("Error {}, line {}", rows.error().text(), tag);
    return;
  }
  const std::string rrdtool = futils::FindProgram("rrdtool");
  const std::string target = LatencyRRDPath(id);
  std::printf("Database: %s\n", target.c_str());
  futils::CreateDir(futils::Root(kLatencyRRDDir));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const std::string when = rows->Text(i, 0);
    const std::int64_t latency = rows->Int64(i, 2);
    const std::int64_t t = futils::DateStrToTimeStamp(when);
    std::printf("%s -> %lld\n", when.c_str(), static_cast<long long>(t));
    // Checked on every row but true only until the file exists, so a missing file is created from
    // the oldest row's time.
    if (!futils::FileExists(target)) {
      // One second before the first row: rrdtool takes no update at the
      // start time itself.
      const std::string create =
          fmt::format("{} create {} --start {} -s 300 {}", futils::ShellQuote(rrdtool),
                      futils::ShellQuote(target), t - 1, kLatencyArchives);
      futils::ExecResult run = futils::ExecuteShell(create);
      if (!run.ok()) {
        rplog::Error("{} {} {} {}", tag, create, run.error->text(), run.output);
        return;
      }
    }
    const std::string update = fmt::format("{} update {} {}:{}", futils::ShellQuote(rrdtool),
                                           futils::ShellQuote(target), t, latency);
    std::printf("%s\n", update.c_str());
    futils::ExecResult run = futils::ExecuteShell(update);
    std::printf("%s\n", run.output.c_str());
    // A refused update, such as a second row with the same time, is logged and the loop goes on;
    // only a failed create ends the restore.
    if (!run.ok()) rplog::Error("{} {} {} {}", tag, update, run.error->text(), run.output);
  }
  std::fflush(stdout);
}

}  // namespace nginxWatchdog
