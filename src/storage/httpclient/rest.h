// Clients of the two local REST services on unix sockets (the appliance's
// and this daemon's own), and the HEAD probes with which the watchdog checks
// which site answers and how it names itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/futils/result.h"
#include "storage/httpclient/client.h"
#include "storage/httpclient/requests.h"

namespace httpclient {

// Upper-cased header names to their last values, plus "HTTP_CODE" (the
// status) or "GO_ERROR" (the transport error's text).
using ProbeHeaders = std::map<std::string, std::string>;

struct Probe {
  std::optional<futils::Error> error;  // none when an answer came back
  ProbeHeaders headers;
};

// GET "http://localhost<path>" on the appliance's REST socket, 20 seconds at
// most; the body whatever the status.
[[nodiscard]] Answer RestAPIUnixGet(std::string_view path);
// The same, answer unread and its status ignored.
[[nodiscard]] futils::Result<> RestAPIUnix(std::string_view path);
// The same on the daemon's own REST socket, 5 seconds at most.
[[nodiscard]] futils::Result<> NginxAPIUnix(std::string_view path);

// HEAD of `url` with the record's client, Host override and agent. On a
// transport failure the error text is HTML for the console, with a curl
// command line that repeats the probe.
[[nodiscard]] Probe GetHeaders(std::string_view url, const ProxySettings& settings);
// HEAD "http://unix/" over the unix socket, 5 seconds at most.
[[nodiscard]] Probe GetHeadersUnix(std::string_view socket, const ProxySettings& settings);
// HEAD of `url` with also the record's one extra header; no "HTTP_CODE".
[[nodiscard]] futils::Result<ProbeHeaders> Headers(std::string_view url,
                                                   const ProxySettings& settings);

// The command line an operator can run to repeat a probe:
// CurlHint("http://a/", "site.org", "UA") returns
// curl --verbose --head --insecure -H "Host: site.org" --user-agent "UA" http://a/
std::string CurlHint(std::string_view url, std::string_view host, std::string_view agent);

// HtmlEscape("<a href='x'>") returns "&lt;a href=&#39;x&#39;&gt;".
std::string HtmlEscape(std::string_view text);

}  // namespace httpclient
