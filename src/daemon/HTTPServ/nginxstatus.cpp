/*
 * Collects what is known about the local nginx and turns it into reply text. nginxStatus gathers
 * the binary, version and process id, and has SetNginxVersion split the version and processUptime
 * compute the running time from /proc. NginxStatusJSON then writes the struct out, after a handler
 * has added its own fields.
 */
#include "daemon/HTTPServ/nginxstatus.h"

#include <fmt/core.h>

#include <charconv>
#include <cstdlib>

#include "control/nginxtools/NginxService/NginxService.h"
#include "core/futils/files.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/process.h"
#include "core/futils/text.h"
#include "sites/nginxsites/listen.h"

namespace HTTPServ {
namespace {

// Splits at runs of whitespace and returns no empty fields. The results are views into `text`, so
// the string behind it must outlive them.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // The test matters for trailing whitespace, where the inner loops reach the end without
    // finding a field.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string NginxStatusJSON(const NginxStatus& s) {
  futils::JsonWriter w(2);
  w.BeginObject();
  w.Key("Status");
  w.Bool(s.Status);
  w.Key("Info");
  w.String(s.Info);
  w.Key("binary");
  w.String(s.Binary);
  w.Key("Version");
  w.String(s.Version);
  w.Key("Major");
  w.Int(s.Major);
  w.Key("Minor");
  w.Int(s.Minor);
  w.Key("Revision");
  w.Int(s.Revision);
  w.Key("Traces");
  // An unset list becomes null and an empty one an empty array, so readers can tell the two apart.
  if (s.Traces) {
    w.BeginArray();
    for (const std::string& t : *s.Traces) w.String(t);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("Error");
  w.String(s.Error);
  w.Key("Running");
  w.Bool(s.Running);
  w.Key("Uptime");
  w.String(s.Uptime);
  w.Key("CompileTime");
  w.String(s.CompileTime);
  w.EndObject();
  return w.Take();
}

void SetNginxVersion(NginxStatus& s, std::string_view version) {
  if (version.empty()) return;
  s.Version = std::string(version);
  // Walked in order, one number per part. Parts that the version lacks keep the value they had,
  // which is zero in a fresh struct: "1.25" stops after Minor.
  std::int64_t* parts[] = {&s.Major, &s.Minor, &s.Revision};
  std::size_t start = 0;
  for (std::int64_t* part : parts) {
    const std::size_t dot = version.find('.', start);
    *part =
        futils::StrToInt(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}

NginxStatus nginxStatus() {
  NginxStatus s;
  if (futils::FileExists("/usr/sbin/nginx")) s.Binary = "/usr/sbin/nginx";
  const std::string version = nginxsites::NginxVersion();
  const int pid = NginxService::GetPID();
  // Status and Running depend on a live process only; the binary and version may be filled in
  // while nginx is stopped.
  if (futils::ProcessExists(pid)) {
    s.Status = true;
    s.Running = true;
    s.Uptime = processUptime(pid);
  }
  SetNginxVersion(s, version);
  return s;
}

std::string processUptime(int pid) {
  const std::string stat = futils::FileGetContents(fmt::format("/proc/{}/stat", pid));
  const std::string uptime = futils::FileGetContents("/proc/uptime");
  if (stat.empty() || uptime.empty()) return "";
  const auto fields = Fields(stat);
  // The start time is field 22 of the stat line, index 21 here, given in clock ticks since boot.
  if (fields.size() < 22) return "";
  std::int64_t start_ticks = 0;
  const std::string_view f = fields[21];
  const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), start_ticks);
  // The whole field must be a number; a partly read one gives no uptime rather than a wrong one.
  if (ec != std::errc() || end != f.data() + f.size()) return "";
  const std::string up_text = uptime.substr(0, uptime.find(' '));
  char* up_end = nullptr;
  const double up = std::strtod(up_text.c_str(), &up_end);
  if (up_text.empty() || up_end != up_text.c_str() + up_text.size()) return "";
  // Ticks are taken as 100 per second. With an uptime of 5000.37 and a start at tick 490000 this
  // is 5000 - 4900 = 100 seconds, "0d 0h 1m 40s".
  return formatDuration(static_cast<std::int64_t>(up) - start_ticks / 100);
}

std::string formatDuration(std::int64_t s) {
  // Each unit is cut from the remainder of the next larger one: 93784 % 86400 = 7384 holds 2
  // hours, and 93784 % 3600 = 184 holds 3 minutes and 4 seconds.
  return fmt::format("{}d {}h {}m {}s", s / 86400, s % 86400 / 3600, s % 3600 / 60, s % 60);
}

}  // namespace HTTPServ
