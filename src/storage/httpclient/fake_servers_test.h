// Small real servers for the HTTP client tests: HTTP/1.1 on loopback TCP or
// a unix socket, HTTPS with a certificate made by openssl, and a proxy that
// forwards plain requests and tunnels CONNECT. Each runs on its own threads
// inside the test process and closes every connection after one answer.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httpfakes {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string sni;  // TLS server name, HTTPS only

  // The last value of a header, compared without letter case; empty if none.
  std::string Get(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool no_content_length = false;  // body ends with the connection
  int delay_ms = 0;                // wait before answering
  bool never_answer = false;       // accept, read, and stay silent
};

using Handler = std::function<Reply(const SeenRequest&)>;

class Server {
 public:
  // HTTP on 127.0.0.1 with a free port.
  static std::unique_ptr<Server> Http(Handler handler);
  // HTTP on a unix socket at `path` (the directory must exist).
  static std::unique_ptr<Server> Unix(const std::string& path, Handler handler);
  // HTTPS on 127.0.0.1 with the certificate and key files.
  static std::unique_ptr<Server> Https(const std::string& cert, const std::string& key,
                                       Handler handler);
  // A forwarding proxy on 127.0.0.1; records each request it got (CONNECT
  // included) with its Proxy-Authorization header.
  static std::unique_ptr<Server> Proxy();

  ~Server();
  int port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:<port>" (https for TLS)
  std::vector<SeenRequest> seen() const;

  struct Impl;

 private:
  Server() = default;
  int port_ = 0;
  bool tls_ = false;
  std::shared_ptr<Impl> impl_;
};

// A self-signed certificate for "site.test" and 127.0.0.1 made with
// `openssl req` in `dir`: files dir/cert.pem and dir/key.pem.
void MakeCertificate(const std::string& dir);

}  // namespace httpfakes
