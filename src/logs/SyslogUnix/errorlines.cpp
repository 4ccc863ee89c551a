#include "logs/SyslogUnix/errorlines.h"

#include <array>
#include <mutex>

#include "core/futils/text.h"
#include "logs/SyslogUnix/road.h"
#include "logs/nginx/NginxLogging/NginxLogging.h"
#include "logs/nginx/NginxLogging/errorconverters.h"
#include "stats/HostToID/HostToID.h"
#include "threats/VerdictIP/VerdictIP.h"
#include "waf/modsecurity/ModSecSyslogParser/ModSecSyslogParser.h"

namespace SyslogUnix {

namespace {

// Routine noise: dropped without a trace.
constexpr std::array<std::string_view, 7> kIgnored = {
    "closed keepalive connection",
    "inactive cache entry",
    "cache lock timeout",
    "uri \"/internal-zelmar-status\"",
    "ignore long locked inactive cache",
    "uri \"/nginx_status/\"",
    "to syslog failed while logging",
};

constexpr std::array<std::string_view, 21> kService = {
    "start worker",
    "protocol options redefined",
    "reopening logs",
    ": exiting",
    "shutting down",
    ": worker process",
    ", reconfiguring",
    "Default Share memory",
    "ModSecurity-nginx",
    "rollback gzip,",
    "header already sent, client: 127.0.0.1,",
    ": signal ",
    "start cache",
    "OS: Linux",
    "built by gcc",
    "openresty/",
    "using the \"epoll\"",
    "libmodsecurity3 version",
    "ModSecurity-nginx v",
    "signal process started",
    "epoll_wait() failed",
};

// Well-known connection errors: kept in the error file, marked skipped.
constexpr std::array<std::string_view, 7> kSkip = {
    "110: Connection timed out",
    "closed connection while SSL handshaking",
    "prematurely closed connection while",
    "104: Connection reset by peer",
    "closed connection while waiting for request",
    "SSL handshake while SSL handshaking",
    "SSL_do_handshake() failed",
};

// Lines that become site records, in the order their markers are tested:
// the first route with a marker in the datagram takes it.
struct Route {
  std::array<std::string_view, 2> markers;
  futils::Result<> (*convert)(std::string_view line);
  bool keeps_lua_line;  // once converted, the datagram also goes to the Lua file
};

constexpr std::array<Route, 7> kRoutes = {{
    {{"access forbidden by rule"}, &NginxLogging::ParseAccessForbiddenByRule, false},
    {{"upstream sent duplicate header"}, &NginxLogging::ParseUpstreamSentDuplicateHeader, false},
    {{"32: Broken pipe) while reading upstream",
      "SSL_write() failed (32: Broken pipe) while sending to client"},
     &NginxLogging::ParseSSLWriteFailedBrokenPipe,
     false},
    {{"client sent invalid header"}, &NginxLogging::ParseClientSentInvalidHeader, false},
    {{"client terminated stream"}, &NginxLogging::ParseClientTerminatedStream, false},
    {{"client canceled "}, &NginxLogging::ParseClientCanceled, false},
    {{"[lua] reputation."}, &NginxLogging::ParseClientReputation, true},
}};

// An empty marker is none.
template <std::size_t N>
bool ContainsAny(std::string_view text, const std::array<std::string_view, N>& markers) {
  for (std::string_view m : markers) {
    if (!m.empty() && text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

bool Contains(std::string_view text, std::string_view marker) {
  return text.find(marker) != std::string_view::npos;
}

std::string_view RemovePrefix(std::string_view text, std::string_view prefix) {
  if (text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix) {
    text.remove_prefix(prefix.size());
  }
  return text;
}

std::string_view Without190(std::string_view text) { return RemovePrefix(text, "<190>"); }

// The text after the first `marker`, up to its second occurrence if any.
std::string_view After(std::string_view text, std::string_view marker) {
  const std::size_t start = text.find(marker);
  if (start == std::string_view::npos) return {};
  std::string_view rest = text.substr(start + marker.size());
  return rest.substr(0, rest.find(marker));
}

// A failed converter leaves the line and its reason in the error file.
void LogFailure(std::string_view line, const futils::Error& error) {
  NginxLogging::LogToError(std::string(Without190(line)));
  NginxLogging::LogToError(error.text());
}

// The WAF parser's hooks, filled on the road's first alert when start-up
// has not filled them: left off, every alert would fail its site lookup.
void EnsureHooks(internal::Road& road) {
  std::call_once(road.alert_hooks, [] {
    if (!ModSecSyslogParser::HostToSiteID.IsSet() && !ModSecSyslogParser::LogToLegacy.IsSet()) {
      RegisterErrorLineHooks();
    }
  });
}

}  // namespace

std::string trimPref(std::string_view text) {
  return std::string(RemovePrefix(RemovePrefix(text, "<190>"), "<187>"));
}

bool ServiceDebugLog(std::string_view line) {
  if (!Contains(line, "[debug] ")) return false;
  NginxLogging::LogToDebug(std::string(Without190(line)));
  return true;
}

bool ServiceLog(std::string_view line) { return ContainsAny(line, kService); }

void parseNginxError(std::string_view text) { internal::ParseError(*internal::Hold(), text); }

void internal::ParseError(Road& road, std::string_view text) {
  if (ContainsAny(text, kIgnored)) return;

  // The listener sends only datagrams with the tag; without it the whole
  // text is the line.
  std::string_view line = Contains(text, "nginxerror:") ? After(text, "nginxerror:") : text;
  line = futils::Trim(line);

  if (ServiceDebugLog(line)) return;
  if (ServiceLog(line)) {
    NginxLogging::LogToService(trimPref(line));
    return;
  }
  if (ContainsAny(text, kSkip)) {
    NginxLogging::LogToError(std::string(Without190(line)) + " [SKIP]");
    return;
  }
  if (Contains(text, "ngx_pagespeed")) {
    NginxLogging::LogToPagespeed(std::string(line) + " >KO<");
    return;
  }

  for (const Route& route : kRoutes) {
    if (!ContainsAny(text, route.markers)) continue;
    if (auto r = route.convert(line); !r) {
      LogFailure(line, r.error());
    } else if (route.keeps_lua_line) {
      NginxLogging::LogToLua(trimPref(text));
    }
    return;
  }

  // Only the engine's own line is an alert: the marker inside logged
  // request data (a header, a body a Lua script logs) is not.
  const std::string bare = trimPref(line);
  const auto alert = ModSecSyslogParser::AlertText(bare);
  if (!alert) {
    NginxLogging::LogToError(std::string(Without190(line)) + " [Unscanned]");
    return;
  }
  EnsureHooks(road);
  if (auto r = ModSecSyslogParser::ParseSyslogMessage(*alert); !r) {
    NginxLogging::LogToError(std::string(Without190(line)) + " ERROR!!");
    NginxLogging::LogToError(r.error().text());
  }
}

void RegisterErrorLineHooks() {
  ModSecSyslogParser::HostToSiteID.Set(&HostToID::Convert);
  ModSecSyslogParser::HostTableGetCached.Set([] { return HostToID::GetCached().size(); });
  ModSecSyslogParser::AddBuffer.Set(
      [](std::string_view ip, std::string_view category, std::string_view user_agent, int report) {
        VerdictIP::AddBuffer(ip, category, user_agent, report);
      });
  ModSecSyslogParser::LogToLegacy.Set([](std::string_view text, std::int64_t site_id) {
    NginxLogging::LogToLegacy(std::string(text), site_id);
  });
  ModSecSyslogParser::LogToTemp.Set([](std::string_view text, std::int64_t site_id) {
    NginxLogging::LogToTemp(std::string(text), site_id);
  });
}

}  // namespace SyslogUnix
