// The outgoing HTTP client: every request of the daemon gets a new client,
// built from a ProxySettings record, and a new connection. The request
// functions (requests.h) and the probes (rest.h) sit on top of it; the
// DNS-over-HTTPS client calls LoadProxySettings and InitClient itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"

namespace httpclient {

struct Header {
  std::string Key;
  std::string Value;
};

// An all-zero record: no proxy, no bind address, no headers, 20 seconds,
// redirects followed.
struct ProxySettings {
  std::int64_t ProxyEnabled = 0;  // 1: through ProxyServer
  std::string ProxyServer;        // "host:port"
  std::string ProxyUser;          // sent only with 3 or more characters
  std::string ProxyPassword;
  std::string BindInterface;  // interface name or local address
  std::string UserAgent;      // applied by the request functions
  std::string HostHeader;     // Host override (more than 3 characters)
  std::string HeaderName;
  std::string HeaderValue;
  std::int64_t TimeOut = 0;  // seconds; at least 20 unless ExactTimeOut
  bool NoRedirect = false;
  std::string ProxyURL;  // informational; may hold the password, never log it
  std::string TargetURL;
  bool ExactTimeOut = false;
  std::string Label;
  std::vector<Header> Headers;
};

// The record from the appliance's settings (proxy, bind address, time-out,
// user agent). Never fails.
ProxySettings LoadProxySettings();

// strToInt(" -12 ") == -12; 0 when empty or not a decimal integer.
std::int64_t strToInt(std::string_view text);

// The local address that a bind value stands for: a local address as it is,
// the IPv4 address of an interface (not loopback), else empty.
std::string parseInterfaceOrIP(std::string_view value);

struct Response;

// One request. Headers apply in order, each replacing an earlier one of the
// same name.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Host override: HTTP requests send it as Host; HTTPS requests also name
  // it in TLS while connecting to the URL's address.
  std::string host;
  std::optional<std::string> body;
  // A deadline shorter than the client's own, in milliseconds; 0: none.
  std::int64_t deadline_ms = 0;
  // Receives the final answer's body chunk by chunk (with its head)
  // instead of Response::body; returning false stops the transfer.
  std::function<bool(const Response& head, std::string_view chunk)> sink;
};

struct Response {
  long code = 0;
  std::string reason;           // "Not Found"
  std::vector<Header> headers;  // in arrival order
  std::string body;
  // Set when the answer's head came but its body could not be read whole.
  std::optional<futils::Error> read_error;

  // "404 Not Found"
  std::string StatusLine() const;
  // The last value of a header, the name compared without letter case.
  std::optional<std::string> Get(std::string_view name) const;
};

// A GET or other request for the URL; fails when the URL does not parse.
[[nodiscard]] futils::Result<Request> NewRequest(std::string method, std::string url);

// A client for one request; move-only.
class Client {
 public:
  struct Options;  // opaque; filled by InitClient and UnixSocketClient

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends the request. Fails when no answer head came back (connection,
  // TLS, time-out); a failure after it is Response::read_error.
  [[nodiscard]] futils::Result<Response> Do(const Request& request);

 private:
  friend futils::Result<Client> InitClient(const ProxySettings& settings);
  friend Client UnixSocketClient(const std::string& socket, std::int64_t timeout_ms);
  explicit Client(std::unique_ptr<Options> options);
  std::unique_ptr<Options> options_;
};

// A client for the record. Fails only when the proxy is on and its address
// does not parse: "InitClient(): Failed to Parse Proxy settings <error>".
[[nodiscard]] futils::Result<Client> InitClient(const ProxySettings& settings);

// A client whose every connection goes to the unix socket, whatever the
// URL's host: no proxy, no TLS, no redirects followed.
Client UnixSocketClient(const std::string& socket, std::int64_t timeout_ms);

}  // namespace httpclient
