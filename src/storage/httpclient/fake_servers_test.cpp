/*
 * Runs small HTTP, HTTPS, unix-socket and proxy servers inside the test process, using blocking
 * calls on plain threads. One acceptor thread hands each connection to a worker thread, which
 * reads a single request, records it and then answers it through the handler or, as a proxy,
 * relays it upstream. The record and the list of workers share one mutex, while atomic flags carry
 * the proxy mode and the order to stop. Destroying a Server wakes the acceptor and joins it before
 * the workers.
 */
#include "storage/httpclient/fake_servers_test.h"

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace httpfakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 127 can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

SeenRequest ToSeen(const http::request<http::string_body>& req) {
  SeenRequest s;
  s.method = std::string(req.method_string());
  s.target = std::string(req.target());
  for (const auto& f : req)
    s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  s.body = req.body();
  return s;
}

// Builds the whole answer as text, so a test can send heads that a library would correct. For
// status 301 with Location "/new" and an empty body it gives the status line "HTTP/1.1 301 Moved
// Permanently", then Location, "Content-Length: 0" and "Connection: close".
std::string RawReply(const Reply& r, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(r.status))) +
                    "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  // Without this header the end of the connection is what marks the end of the body.
  if (!r.no_content_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  // An answer to HEAD keeps the length of the body it leaves out.
  if (!head) out += r.body;
  return out;
}

// Closes only the sending side, so the peer sees the end of the data while its own bytes can still
// arrive. An error, such as a peer already gone, is ignored.
template <typename Stream>
void ShutdownWrite(Stream& s) {
  beast::error_code ec;
  beast::get_lowest_layer(s).shutdown(asio::socket_base::shutdown_send, ec);
}

}  // namespace

// The last header of that name wins. An absent header and an empty one both give an empty string.
std::string SeenRequest::Get(const std::string& name) const {
  std::string v;
  for (const auto& [k, value] : headers) {
    if (EqualNoCase(k, name)) v = value;
  }
  return v;
}

struct Server::Impl {
  asio::io_context io;
  // A server has either this acceptor or unix_acceptor; Accept and Stop choose their branch by
  // testing unix_acceptor.
  std::unique_ptr<tcp::acceptor> tcp_acceptor;
  std::unique_ptr<local::acceptor> unix_acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  // Kept for Stop, which connects to this path to wake the acceptor.
  std::string unix_path;
  Handler handler;
  // Atomic because Server::Proxy sets it after the acceptor thread has started.
  std::atomic<bool> proxy{false};
  std::atomic<bool> stop{false};
  mutable std::mutex mu;  // guards seen and workers
  std::vector<SeenRequest> seen;
  std::vector<std::thread> workers;
  std::thread acceptor_thread;

  void Record(const SeenRequest& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  }

  template <typename Stream>
  void Serve(Stream& stream, const std::string& sni) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(stream, buf, req, ec);
    // A connection that ends before a full request leaves no record.
    if (ec) return;
    SeenRequest s = ToSeen(req);
    s.sni = sni;
    // Recorded before the handler runs, so a request that is answered late or not at all is still
    // listed.
    Record(s);
    Reply r = handler(s);
    if (r.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
    // Holds the connection open in silence until the server stops. Polling the flag every 20 ms
    // lets Stop join this worker.
    if (r.never_answer) {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    const std::string raw = RawReply(r, req.method() == http::verb::head);
    asio::write(stream, asio::buffer(raw), ec);
  }

  // Copies bytes from `from` to `to` until `from` ends.
  template <typename A, typename B>
  static void Pump(A& from, B& to) {
    char data[16384];
    for (;;) {
      beast::error_code ec;
      const size_t n = from.read_some(asio::buffer(data), ec);
      if (n > 0) asio::write(to, asio::buffer(data, n), ec);
      if (ec) break;
    }
    // Passes the end of this direction on, while the opposite one may still be running.
    ShutdownWrite(to);
  }

  void ServeProxy(tcp::socket& client) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(client, buf, req, ec);
    if (ec) return;
    Record(ToSeen(req));
    std::string host, port, path = "/";
    std::string target(req.target());
    if (req.method() == http::verb::connect) {
      const size_t colon = target.rfind(':');
      host = target.substr(0, colon);
      port = target.substr(colon + 1);
    } else {
      std::string rest = target.substr(target.find("://") + 3);
      const size_t slash = rest.find('/');
      if (slash != std::string::npos) path = rest.substr(slash);
      const std::string authority = rest.substr(0, slash);
      const size_t colon = authority.rfind(':');
      host = authority.substr(0, colon);
      port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
    }
    tcp::socket upstream(io);
    tcp::resolver resolver(io);
    // A failed lookup yields an empty list, for which connect also sets ec, so both kinds of
    // failure end in the 502 below.
    asio::connect(upstream, resolver.resolve(host, port, ec), ec);
    if (ec) {
      const std::string raw =
          "HTTP/1.1 502 Bad Gateway\r\nX-Squid-Error: ERR_CONNECT_FAIL 111\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      asio::write(client, asio::buffer(raw), ec);
      return;
    }
    if (req.method() == http::verb::connect) {
      // The client starts TLS only after this answer; from then on the proxy just copies bytes.
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      asio::write(client, asio::buffer(ok), ec);
    } else {
      // An origin server expects the bare path. The two proxy headers are meant for this hop only
      // and must not reach it.
      req.target(path);
      req.erase("Proxy-Authorization");
      req.erase("Proxy-Connection");
      http::write(upstream, req, ec);
    }
    // Both directions have to flow at once, as in a TLS handshake, so one gets its own thread. It
    // refers to the local sockets and must be joined before they go out of scope.
    std::thread up([&] { Pump(client, upstream); });
    Pump(upstream, client);
    up.join();
  }

  void Accept() {
    for (;;) {
      if (unix_acceptor) {
        local::socket sock(io);
        beast::error_code ec;
        unix_acceptor->accept(sock, ec);
        // Checked before ec because Stop's wake-up connection, whether accepted or failed, must
        // end the loop rather than be served.
        if (stop) return;
        if (ec) continue;
        // The socket moves into the closure, so the worker owns it and the loop can go on to the
        // next connection.
        Spawn([this, s = std::move(sock)]() mutable {
          Serve(s, "");
          ShutdownWrite(s);
        });
        continue;
      }
      tcp::socket sock(io);
      beast::error_code ec;
      tcp_acceptor->accept(sock, ec);
      if (stop) return;
      if (ec) continue;
      // Without it the answer waits for the ACK of the TLS session tickets,
      // which the client delays by 40 ms: a second per 25 HTTPS requests.
      sock.set_option(tcp::no_delay(true), ec);
      Spawn([this, s = std::move(sock)]() mutable {
        if (proxy) {
          ServeProxy(s);
        } else if (tls) {
          // The stream only refers to the socket, so s stays usable for ShutdownWrite after the
          // TLS part is over.
          asio::ssl::stream<tcp::socket&> stream(s, *tls);
          beast::error_code hec;
          stream.handshake(asio::ssl::stream_base::server, hec);
          if (hec) return;
          // Null when the client sent no server name, as is usual when the URL holds an IP
          // address.
          const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
          Serve(stream, name != nullptr ? name : "");
          // Sends the TLS closing alert before the TCP end, so that the client can tell a complete
          // answer from a cut one.
          stream.shutdown(hec);
        } else {
          Serve(s, "");
        }
        ShutdownWrite(s);
      });
    }
  }

  template <typename F>
  void Spawn(F&& f) {
    std::lock_guard lock(mu);
    workers.emplace_back(std::forward<F>(f));
  }

  // Order matters: the flag is set first, so the woken acceptor sees it, and the acceptor is
  // joined next, so no new worker can appear while the list is taken.
  void Stop() {
    stop = true;
    beast::error_code ec;
    // Wake the blocking accept with one last connection.
    if (unix_acceptor) {
      local::socket s(io);
      s.connect(local::endpoint(unix_path), ec);
    } else {
      tcp::socket s(io);
      s.connect(tcp_acceptor->local_endpoint(), ec);
    }
    acceptor_thread.join();
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu);
      // The threads are taken out under the lock but joined without it; a worker still waiting for
      // mu in Record would otherwise never finish.
      all.swap(workers);
    }
    for (auto& t : all) t.join();
  }
};

// Port 0 lets the system pick a free port, which is read back into port_. The acceptor listens
// once constructed, so a client may connect even before the thread reaches Accept.
std::unique_ptr<Server> Server::Http(Handler handler) {
  auto server = std::unique_ptr<Server>(new Server());
  server->impl_ = std::make_shared<Impl>();
  server->impl_->handler = std::move(handler);
  server->impl_->tcp_acceptor = std::make_unique<tcp::acceptor>(
      server->impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  server->port_ = server->impl_->tcp_acceptor->local_endpoint().port();
  server->impl_->acceptor_thread = std::thread([impl = server->impl_.get()] { impl->Accept(); });
  return server;
}

// A socket file left at the path is unlinked first, since binding to an existing path fails. port_
// is not set here; clients reach the server by its path.
std::unique_ptr<Server> Server::Unix(const std::string& path, Handler handler) {
  auto server = std::unique_ptr<Server>(new Server());
  server->impl_ = std::make_shared<Impl>();
  server->impl_->handler = std::move(handler);
  server->impl_->unix_path = path;
  ::unlink(path.c_str());
  server->impl_->unix_acceptor =
      std::make_unique<local::acceptor>(server->impl_->io, local::endpoint(path));
  server->impl_->acceptor_thread = std::thread([impl = server->impl_.get()] { impl->Accept(); });
  return server;
}

// The certificate and key are loaded before the acceptor thread starts, so the first handshake
// already finds them in place.
std::unique_ptr<Server> Server::Https(const std::string& cert, const std::string& key,
                                      Handler handler) {
  auto server = std::unique_ptr<Server>(new Server());
  server->tls_ = true;
  server->impl_ = std::make_shared<Impl>();
  server->impl_->handler = std::move(handler);
  server->impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  server->impl_->tls->use_certificate_chain_file(cert);
  server->impl_->tls->use_private_key_file(key, asio::ssl::context::pem);
  server->impl_->tcp_acceptor = std::make_unique<tcp::acceptor>(
      server->impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  server->port_ = server->impl_->tcp_acceptor->local_endpoint().port();
  server->impl_->acceptor_thread = std::thread([impl = server->impl_.get()] { impl->Accept(); });
  return server;
}

// Can go without a handler because ServeProxy does not call one. The flag is set before the caller
// learns the port, so its first connection is already treated as proxy traffic.
std::unique_ptr<Server> Server::Proxy() {
  auto server = Http(nullptr);
  server->impl_->proxy = true;
  return server;
}

// Waits for the workers too, so a reply still in its delay holds up the destructor. The threads
// use a raw pointer to impl_, which stays valid because they are joined here.
Server::~Server() {
  if (impl_) impl_->Stop();
}

std::string Server::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Returns a copy made under the lock, as workers may still be adding requests.
std::vector<SeenRequest> Server::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

void MakeCertificate(const std::string& dir) {
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=site.test"
      " -addext subjectAltName=DNS:site.test,IP:127.0.0.1"
      " -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
}

}  // namespace httpfakes
