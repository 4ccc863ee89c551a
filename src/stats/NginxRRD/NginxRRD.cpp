/*
 * Records nginx's stub status in two round-robin files through the rrdtool program, and draws the
 * per-site files found in the same directory. StubStatus passes each non-zero reading to its
 * sampling function, and both of those end in SampleInto. Graphs lists the directory, picks files
 * by name and hands them to the arrd drawing code; for request files, rrdNginxInterface then
 * exports the last hour as comma-separated integers. The request reading is a running total, so
 * the previous one is kept in a file between runs and only the difference is stored.
 */
#include "stats/NginxRRD/NginxRRD.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "control/nginx/nginx.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "stats/arrd/arrd.h"

namespace NginxRRD {
namespace {

// Each archive is steps per row and rows, on the 300-second step of CreateCommand: 1 x 576 is 48
// hours of 5-minute values, 6 x 672 is 14 days of half hours, 24 x 732 is 61 days of 2-hour rows,
// 144 x 1460 is 730 days of 12-hour rows.
constexpr std::string_view kArchives =
    "RRA:AVERAGE:0.5:1:576 RRA:AVERAGE:0.5:6:672 RRA:AVERAGE:0.5:24:732 RRA:AVERAGE:0.5:144:1460";

std::string RRDFile(std::string_view name) {
  return fmt::format("{}/{}", futils::Root(kRRDDir), name);
}

// The source name goes into the shell command unquoted, so it must stay a plain word like the
// literals the callers pass. With a heartbeat of 600, a gap of more than 10 minutes between
// samples becomes unknown.
std::string CreateCommand(const std::string& rrdtool, const std::string& path,
                          std::string_view source) {
  return fmt::format("{} create {} --start N -s 300 DS:{}:GAUGE:600:U:U {}",
                     futils::ShellQuote(rrdtool), futils::ShellQuote(path), source, kArchives);
}

// Creates the machine-wide file when missing and stores one value in it.
void SampleInto(std::string_view label, std::string_view name, std::string_view source,
                std::int64_t value) {
  const std::string rrdtool = futils::FindProgram("rrdtool");
  const std::string path = RRDFile(name);
  futils::CreateDir(futils::Root(kRRDDir));
  // Only a missing file is created, so a change to kArchives does not reach files that already
  // exist.
  if (!futils::FileExists(path)) {
    const std::string create = CreateCommand(rrdtool, path, source);
    futils::ExecResult run = futils::ExecCommandViaShell(create);
    if (!run.ok()) {
      rplog::Error("{}: Error executing {} with error {} and return {}", label, create,
                   run.error->text(), run.output);
      // Without a file the update below could only fail too and log a second error.
      return;
    }
  }
  const std::string update = fmt::format("{} update {} -t {} N:{}", futils::ShellQuote(rrdtool),
                                         futils::ShellQuote(path), source, value);
  futils::ExecResult run = futils::ExecCommandViaShell(update);
  if (!run.ok()) {
    rplog::Error("{}: Error executing {} with error {} and return {}", label, update,
                 run.error->text(), run.output);
  }
}

}  // namespace

std::vector<std::string> directoryScan(const std::string& directory) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return names;
  fs::directory_iterator it(directory, ec);
  // The error-code forms keep a failing directory read from throwing; `ec` is tested before the
  // iterator is used.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // An entry whose type cannot be read counts as a non-directory and stays in the list.
    if (it->is_directory(type_ec)) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    rplog::Error("Error while scanning the directory {} {}", directory, ec.message());
    // A listing that broke off is dropped whole, so callers see either every name or none.
    return {};
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::int64_t> ParseFetch(std::string_view output) {
  static const RE2 line_re(R"(([0-9]+):\s+(.+))");
  std::vector<std::int64_t> values;
  for (std::string_view line : futils::SplitLines(output)) {
    if (futils::Trim(line).empty()) continue;
    std::string stamp;
    std::string text;
    // The heading line with the source names has no "digits:" part and falls out here, as does any
    // other line without a time stamp.
    if (!RE2::PartialMatch(line, line_re, &stamp, &text)) continue;
    std::int64_t seconds = 0;
    // The time only has to fit into 64 bits; its value is not kept.
    if (std::from_chars(stamp.data(), stamp.data() + stamp.size(), seconds).ec != std::errc()) {
      continue;
    }
    text = std::string(futils::Trim(text));
    if (text == "-nan") continue;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number. A row with two columns, from a file with two sources, is
    // therefore logged and skipped.
    if (ec != std::errc() || end != text.data() + text.size()) {
      rplog::Error("rrd_nginx_interface: Unable to convert {} to Float {}", text,
                   ec == std::errc() ? "trailing characters" : std::make_error_code(ec).message());
      continue;
    }
    // "nan" and "inf" have no integral part.
    if (!std::isfinite(value)) continue;
    // The cast cuts toward zero: 12.5 gives 12 and 0.999 gives 0.
    values.push_back(static_cast<std::int64_t>(value));
  }
  return values;
}

void rrdNginxInterface(const std::string& rrdPath, const std::string& pictureName) {
  const std::string command =
      fmt::format("{} fetch {} AVERAGE --start now-1h --end now",
                  futils::ShellQuote(futils::FindProgram("rrdtool")), futils::ShellQuote(rrdPath));
  const std::string dir = futils::Root(arrd::kPictureDir);
  futils::CreateDir(dir);
  const std::string target = fmt::format("{}/{}.array", dir, pictureName);
  // The old export goes first, so a failed or empty fetch leaves no file rather than an outdated
  // one.
  futils::DeleteFile(target);
  futils::ExecResult run = futils::ExecuteShell(command);
  if (!run.ok()) {
    rplog::Error("rrd_nginx_interface: Error executing {} with error {} and return {}", command,
                 run.error->text(), run.output);
    return;
  }
  const std::vector<std::int64_t> values = ParseFetch(run.output);
  if (values.empty()) {
    rplog::Debug("rrd_nginx_interface:: Data length 0");
    return;
  }
  rplog::Debug("rrd_nginx_interface: Writing {}", target);
  if (auto w = futils::FilePutContents(target, fmt::format("{}", fmt::join(values, ","))); !w) {
    rplog::Error("rrd_nginx_interface: {} {}", target, w.error().text());
    return;
  }
  futils::Chmod(target, 0644);
}

void rrdNginxStubStatusCnx(std::int64_t connections) {
  (void)sockets::SET_INFO_INT("GLOBAL_NGINX_ACNX", connections);
  SampleInto("rrd_nginx_stub_status_cnx", "nginx_cnx.rrd", "connections", connections);
  rplog::Debug("rrd_nginx_stub_status_cnx: {} Connections", connections);
}

// Stores the requests since the previous call, not the total. Readings of 100, 160, 20 and 25
// store 0, 60, 0 and 5.
void rrdNginxStubStatusRqs(std::int64_t totalRequests) {
  const std::string old_file = futils::Root(kOldRequests);
  std::int64_t previous = 0;
  {
    const std::string content = futils::FileGetContents(old_file);
    const std::string_view text = futils::Trim(content);
    // Empty or non-numeric text leaves 0, which below means that there is no earlier reading.
    if (std::from_chars(text.data(), text.data() + text.size(), previous).ec != std::errc()) {
      previous = 0;
    }
  }
  futils::CreateDir(futils::Root("/etc/postfix"));
  // The new total is saved before the sample is stored, so when rrdtool fails that interval is
  // lost and not added to the next one.
  if (auto w = futils::FilePutContents(old_file, std::to_string(totalRequests)); !w) {
    rplog::Error("rrd_nginx_stub_status_rqs: {} {}", old_file, w.error().text());
  }
  // With no earlier reading the total is its own baseline; the first sample is then 0 and not
  // everything nginx has served so far.
  std::int64_t baseline = previous == 0 ? totalRequests : previous;
  if (totalRequests < baseline) baseline = totalRequests;  // nginx restarted
  const std::int64_t value = totalRequests - baseline;
  (void)sockets::SET_INFO_INT("GLOBAL_NGINX_REQUESTS", totalRequests);
  SampleInto("rrd_nginx_stub_status_rqs", "nginx_requests.rrd", "requests", value);
  rplog::Debug("rrd_nginx_stub_status_rqs: {} Requests", value);
}

// A zero reading is skipped, which leaves the round-robin file, the setting and the saved total as
// they were.
void StubStatus() {
  const nginx::StructNginxStatus status = nginx::JsonStatus();
  if (status.ActiveRequests > 0) rrdNginxStubStatusRqs(status.ActiveRequests);
  if (status.ActiveConnections > 0) rrdNginxStubStatusCnx(status.ActiveConnections);
}

void Graphs(const arrd::LoadProbe& probe) {
  // The patterns are not anchored, so text before or after the matching part is accepted. They
  // cannot both take "nginx-sites-12.flow.rrd", because here ".rrd" must follow the digits
  // directly.
  static const RE2 requests_re(R"(nginx-sites-([0-9]+)\.rrd)");
  static const RE2 flow_re(R"(nginx-sites-([0-9]+)\.flow\.rrd)");
  const std::string dir = futils::Root(kRRDDir);
  const std::vector<std::string> names = directoryScan(dir);
  if (names.empty()) {
    rplog::Debug("rrd_nginx_graphs:: No files in {}", dir);
    return;
  }
  for (const std::string& name : names) {
    std::string id;
    const std::string path = fmt::format("{}/{}", dir, name);
    if (RE2::PartialMatch(name, requests_re, &id) && !id.empty()) {
      rplog::Debug("rrd_nginx_graphs:: Scanning [{}] ==> [{}]", name, id);
      // Only the digits of the file name reach the picture name.
      const std::string picture = fmt::format("nginx-sites-rqs-{}", id);
      arrd::SimpleGraphs(true, false, path, picture, "requests", "Incoming Requests", "Requests",
                         false, false, false, 900, probe);
      rrdNginxInterface(path, picture);
      continue;
    }
    if (RE2::PartialMatch(name, flow_re, &id) && !id.empty()) {
      rplog::Debug("rrd_nginx_graphs:: Scanning [{}] ==> [{}]", name, id);
      arrd::SimpleGraphs(true, false, path, fmt::format("nginx-sites-band-{}", id), "upload",
                         "Bandwidth sent to clients", "Size in Kb", false, false, false, 900,
                         probe);
    }
  }
}

}  // namespace NginxRRD
