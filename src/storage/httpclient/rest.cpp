/*
 * Talks to local services over unix sockets and sends HEAD probes that turn an answer into a map
 * of headers. The socket calls share SocketGet and differ in socket, time limit and what they keep
 * of the answer. The probes share the helpers for host, agent and answer, so that the request, the
 * log and the error text agree on what was sent. GetHeaders and GetHeadersUnix report a failed
 * request twice, as a GO_ERROR entry in the map and as an HTML message, while Headers returns the
 * plain error.
 */
#include "storage/httpclient/rest.h"

#include <cctype>

#include "core/futils/caller.h"
#include "core/futils/root.h"
#include "core/log/log.h"

namespace httpclient {

namespace {

// Both socket paths go through futils::Root in SocketGet, unlike the socket given to
// GetHeadersUnix.
constexpr std::string_view kApplianceSocket = "/usr/share/zelmar-core/bin/run/zelmarrest.sock";
constexpr std::string_view kDaemonSocket = "/run/reverse-proxy.sock";
constexpr std::string_view kProbeAgent =
    "Mozilla/5.0 (X11; Linux i686; rv:109.0) Gecko/20100101 Firefox/120.0";
// The limits are in milliseconds: 20 seconds here, 5 seconds for the two below.
constexpr std::int64_t kApplianceLimitMs = 20000;
constexpr std::int64_t kDaemonLimitMs = 5000;
constexpr std::int64_t kUnixProbeLimitMs = 5000;

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char above 127 can have, hence the
  // cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Empty means no override. A value of three characters or fewer is treated as not set.
std::string ProbeHost(const ProxySettings& s) {
  return s.HostHeader.size() > 3 ? s.HostHeader : "";
}

// An empty setting falls back to the browser-like default, while one of one to three characters
// turns the header off.
std::string ProbeAgent(const ProxySettings& s) {
  const std::string agent = s.UserAgent.empty() ? std::string(kProbeAgent) : s.UserAgent;
  return agent.size() > 3 ? agent : "";
}

// Host override, agent and, for the watchdog's probes, no cached answers.
void AddProbeHeaders(const ProxySettings& s, Request& r, bool no_cache) {
  r.host = ProbeHost(s);
  if (const std::string agent = ProbeAgent(s); !agent.empty()) {
    r.headers.push_back({"User-Agent", agent});
  }
  if (no_cache) {
    r.headers.push_back({"Pragma", "no-cache,must-revalidate"});
    r.headers.push_back({"Cache-Control", "no-cache,must-revalidate"});
  }
}

// Fills the map with upper-case keys, so callers need not know how the server wrote them:
// "Content-Type" is found as "CONTENT-TYPE". When a header repeats, the last value stays. The code
// flag adds HTTP_CODE and also switches the debug lines on.
void FillAnswer(const std::string& tag, const Response& response, ProbeHeaders& map, bool code) {
  if (code) {
    map["HTTP_CODE"] = std::to_string(response.code);
    rplog::Debug("{} {}: {}\n", tag, "HTTP_CODE", map["HTTP_CODE"]);
  }
  for (const Header& h : response.headers) {
    map[Upper(h.Key)] = h.Value;
    if (code) rplog::Debug("{} {}: {}\n", tag, h.Key, h.Value);
  }
}

// One request on a unix socket: the answer, or the sending error.
futils::Result<Response> SocketGet(const std::string& tag, std::string_view socket,
                                   std::string_view path, std::int64_t limit_ms) {
  // The host only completes the URL, as the connection goes to the socket. The path must begin
  // with "/", or it would run into the host name.
  auto request = NewRequest("GET", "http://localhost" + std::string(path));
  if (!request) {
    return futils::Fail(fmt::format("{} Error creating request: {}", tag, request.error().text()));
  }
  Client client = UnixSocketClient(futils::Root(socket), limit_ms);
  auto response = client.Do(*request);
  if (!response) {
    return futils::Fail(fmt::format("{} Error sending request: {}", tag, response.error().text()));
  }
  return response;
}

}  // namespace

// Replaces the five characters with a meaning in HTML. It works on single bytes, so UTF-8 text
// passes through unchanged, and escaping a text twice would show the entities.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Builds a command that repeats the probe by hand. Host and agent are left out when empty, just as
// they are in the request.
std::string CurlHint(std::string_view url, std::string_view host, std::string_view agent) {
  std::string hint = "curl --verbose --head --insecure";
  if (!host.empty()) hint += fmt::format(" -H \"Host: {}\"", host);
  if (!agent.empty()) {
    std::string quoted;
    for (char c : agent) {
      // The agent stands between double quotes, so a quote inside it gets a backslash: a"b becomes
      // a\"b.
      if (c == '"') quoted += '\\';
      quoted += c;
    }
    hint += fmt::format(" --user-agent \"{}\"", quoted);
  }
  hint += " ";
  hint += url;
  return hint;
}

// The status code is not examined, so the body of a 404 also comes back without an error. If
// reading breaks off, the part received is returned beside the error.
Answer RestAPIUnixGet(std::string_view path) {
  const std::string tag = futils::GetCalleRuntime();
  auto response = SocketGet(tag, kApplianceSocket, path, kApplianceLimitMs);
  if (!response) return Answer{response.error(), {}};
  if (response->read_error) {
    return Answer{futils::Fail(fmt::format("{} Error reading response body: {}", tag,
                                           response->read_error->text())),
                  std::move(response->body)};
  }
  return Answer{std::nullopt, std::move(response->body)};
}

// Succeeds once an answer arrives; its status and body are ignored.
futils::Result<> RestAPIUnix(std::string_view path) {
  auto response = SocketGet(futils::GetCalleRuntime(), kApplianceSocket, path, kApplianceLimitMs);
  if (!response) return response.error();
  return {};
}

// Same rule as RestAPIUnix, on the other socket and with the shorter limit.
futils::Result<> NginxAPIUnix(std::string_view path) {
  auto response = SocketGet(futils::GetCalleRuntime(), kDaemonSocket, path, kDaemonLimitMs);
  if (!response) return response.error();
  return {};
}

// The error is set only when no answer came. A 500 is a normal result here, to be read from
// HTTP_CODE. Failures before sending return an empty map without GO_ERROR.
Probe GetHeaders(std::string_view url_in, const ProxySettings& settings) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string url(url_in);
  auto client = InitClient(settings);
  if (!client) return Probe{client.error(), {}};
  auto request = NewRequest("HEAD", url);
  if (!request) {
    return Probe{futils::Fail("error creating HEAD request: " + request.error().text()), {}};
  }
  AddProbeHeaders(settings, *request, true);
  LogQueries(url, tag);
  const std::string host = ProbeHost(settings);
  const std::string hint = CurlHint(url, host, ProbeAgent(settings));
  Probe probe;
  auto response = client->Do(*request);
  if (!response) {
    const std::string error = response.error().text();
    probe.headers["GO_ERROR"] = error;
    rplog::Error("{} {} Host:[{}] Proxy:{} Error [{}]", tag, url, host, settings.ProxyServer,
                 error);
    // The message is HTML, so the inserted values are escaped; a "</textarea>" in the URL could
    // otherwise close the box early.
    probe.error = futils::Fail(fmt::format(
        "URL:[{}]<br>Host:[{}]<br>Error [<strong>{}</strong>]<br>use Curl to verify this error: "
        "<textarea style='width:99%;height:50px'>{}</textarea>",
        HtmlEscape(url), HtmlEscape(host), HtmlEscape(error), HtmlEscape(hint)));
    return probe;
  }
  FillAnswer(tag, *response, probe.headers, true);
  return probe;
}

// Works like GetHeaders, but the socket path takes the place of the URL in the log and the
// message, and there is no curl hint.
Probe GetHeadersUnix(std::string_view socket_in, const ProxySettings& settings) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string socket(socket_in);
  // The host name is a placeholder; the request asks for "/" on the socket.
  auto request = NewRequest("HEAD", "http://unix/");
  if (!request) return Probe{request.error(), {}};
  AddProbeHeaders(settings, *request, true);
  LogQueries(socket, tag);
  const std::string host = ProbeHost(settings);
  Client client = UnixSocketClient(socket, kUnixProbeLimitMs);
  Probe probe;
  auto response = client.Do(*request);
  if (!response) {
    const std::string error = response.error().text();
    probe.headers["GO_ERROR"] = error;
    rplog::Error("{} {} Host:[{}] Error [{}]", tag, socket, host, error);
    probe.error =
        futils::Fail(fmt::format("URL:[{}]<br>Host:[{}]<br>Error [<strong>{}</strong>]",
                                 HtmlEscape(socket), HtmlEscape(host), HtmlEscape(error)));
    return probe;
  }
  FillAnswer(tag, *response, probe.headers, true);
  return probe;
}

// Differs from GetHeaders in four ways: no cache headers, no query log line, no HTTP_CODE entry,
// and the extra header from the settings is sent.
futils::Result<ProbeHeaders> Headers(std::string_view url_in, const ProxySettings& settings) {
  const std::string url(url_in);
  auto client = InitClient(settings);
  if (!client) return client.error();
  auto request = NewRequest("HEAD", url);
  if (!request) return futils::Fail("error creating HEAD request: " + request.error().text());
  AddProbeHeaders(settings, *request, false);
  if (settings.HeaderName.size() > 2) {
    request->headers.push_back({settings.HeaderName, settings.HeaderValue});
  }
  auto response = client->Do(*request);
  if (!response) {
    rplog::Error(":[{}] Host:[{}] Error [{}]", url, ProbeHost(settings), response.error().text());
    return response.error();
  }
  ProbeHeaders map;
  // The tag can be empty because it is used only in the debug lines, which false turns off.
  FillAnswer({}, *response, map, false);
  return map;
}

}  // namespace httpclient
