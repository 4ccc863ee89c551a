// The process's one HTTP server: a small fixed set of event-loop threads
// (one per core, at most 8) that serve the keep-alive connections of every
// listener, the REST API's (HTTPServ) and the connection monitor's
// exporter alike. A service answers a request on the loop thread that read
// it when the answer is in memory, or hands it to a worker of its own and
// answers from there through the responder.
//
//   class Hello : public futils::HttpService {
//     void OnRequest(futils::HttpRequest, futils::HttpResponder respond) override {
//       respond({200, {{"Content-Type", "text/plain"}}, "hello\n"});
//     }
//   };
//   auto listener = futils::HttpListener::Tcp("", 9925, std::make_shared<Hello>(), {});
//
// Open connections are bounded so that a reserve of descriptors stays for
// the daemon's own work (files, databases, commands): past the bound, a new
// connection closes the one that has waited longest on its client.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/futils/result.h"

namespace futils {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  HttpFields headers;  // in arrival order, names as sent
  std::string body;
  // TCP: "ip:port" of the peer ("[::1]:5000" for IPv6); unix socket: the
  // client's socket name, which local clients leave empty.
  std::string peer;
  unsigned version = 11;  // 10 for HTTP/1.0
  bool keep_alive = true;
  // What the service's OnHead noted (its route), handed back with the whole
  // request.
  std::any note;
};

struct HttpReply {
  int status = 200;
  // Sent in this order; a reply with a body and no Content-Type is sent as
  // "text/plain; charset=utf-8". Content-Length and Connection are the
  // server's.
  HttpFields headers;
  std::string body;
};

// What the server does with a request's body once the service has seen its
// head.
struct HttpBodyPlan {
  enum class Kind {
    // Read whole into HttpRequest::body, at most max_body bytes (0: the
    // listener's own limit); a longer body is refused with 413.
    kRead,
    // Dropped as it arrives: the service reads none.
    kDiscard,
    // `reply` is the answer, sent before any of the body is read; a
    // connection that announced a body ends after it.
    kAnswer,
  };
  Kind kind = Kind::kRead;
  std::size_t max_body = 0;
  HttpReply reply;

  static HttpBodyPlan Read(std::size_t max_body = 0) {
    HttpBodyPlan plan;
    plan.max_body = max_body;
    return plan;
  }
  static HttpBodyPlan Discard() {
    HttpBodyPlan plan;
    plan.kind = Kind::kDiscard;
    return plan;
  }
  static HttpBodyPlan Answer(HttpReply reply) {
    HttpBodyPlan plan;
    plan.kind = Kind::kAnswer;
    plan.reply = std::move(reply);
    return plan;
  }
};

namespace httpserver {
class Connection;
}

// Carries a request on past its head with the service's plan for the body.
// Call it once, from any thread; dropped without a plan, it closes the
// connection.
class HttpBodyGate {
 public:
  explicit HttpBodyGate(std::shared_ptr<httpserver::Connection> connection);
  HttpBodyGate(HttpBodyGate&&) noexcept = default;
  HttpBodyGate& operator=(HttpBodyGate&&) noexcept = default;
  HttpBodyGate(const HttpBodyGate&) = delete;
  HttpBodyGate& operator=(const HttpBodyGate&) = delete;
  ~HttpBodyGate();

  void operator()(HttpBodyPlan plan);

 private:
  std::shared_ptr<httpserver::Connection> connection_;
};

// Sends the reply of one request. Call it once, from any thread; a
// responder dropped without a reply closes the connection.
class HttpResponder {
 public:
  explicit HttpResponder(std::shared_ptr<httpserver::Connection> connection);
  HttpResponder(HttpResponder&&) noexcept = default;
  HttpResponder& operator=(HttpResponder&&) noexcept = default;
  HttpResponder(const HttpResponder&) = delete;
  HttpResponder& operator=(const HttpResponder&) = delete;
  ~HttpResponder();

  void operator()(HttpReply reply);

 private:
  std::shared_ptr<httpserver::Connection> connection_;
};

// What a listener serves. Both calls run on the loop thread that read the
// request; neither may wait (for a disk, a database, a command or a peer).
class HttpService {
 public:
  virtual ~HttpService() = default;

  // The head of a request is read, its body not yet: `next` takes the plan
  // for the body, here or later from a worker (a check that waits), and
  // nothing of `request` is touched after that call. `request` has all but
  // its body; what is noted in request.note comes back with the whole
  // request. By default the body is read within the listener's limit.
  virtual void OnHead(HttpRequest& /*request*/, HttpBodyGate next) { next(HttpBodyPlan::Read()); }

  // The whole request. Answer at once when the answer is in memory; hand
  // anything that waits to a worker and answer from there.
  virtual void OnRequest(HttpRequest request, HttpResponder respond) = 0;
};

// Time limits of a connection and the largest body. Past a limit the
// connection is closed.
struct HttpLimits {
  // The head (request line and headers) complete within this of the
  // connection's start (a TLS handshake included), or of the first byte of
  // a later request on it.
  std::chrono::milliseconds head = std::chrono::seconds(30);
  // Silence between two requests of a kept-alive connection.
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  // The body complete within this of the head's end: a client that sends
  // its body a few bytes at a time cannot hold the connection.
  std::chrono::milliseconds body = std::chrono::seconds(60);
  // Some of a reply taken by the client within this, again and again until
  // it has all.
  std::chrono::milliseconds write = std::chrono::seconds(60);
  // Larger bodies get 413 before they are read (500 MiB).
  std::size_t max_body = 524288000;
};

// A listening socket on the shared loops. Destroying it closes it.
class HttpListener {
 public:
  struct Impl;
  // Called with the failure's text when the listener itself fails outside
  // a request; the listener has ended then.
  using OnFailure = std::function<void(const std::string&)>;

  // Listens on the unix socket `path`, which must not exist.
  [[nodiscard]] static Result<std::unique_ptr<HttpListener>> Unix(
      const std::string& path, std::shared_ptr<HttpService> service, HttpLimits limits,
      OnFailure failed = {});
  // Listens on TCP at `address` ("" for every local address: IPv6 with
  // IPv4 mapped, else IPv4 alone) and `port`.
  [[nodiscard]] static Result<std::unique_ptr<HttpListener>> Tcp(
      const std::string& address, unsigned short port, std::shared_ptr<HttpService> service,
      HttpLimits limits, OnFailure failed = {});
  // The same over TLS (1.2 and later) with a PEM certificate chain and key.
  [[nodiscard]] static Result<std::unique_ptr<HttpListener>> Tls(
      const std::string& address, unsigned short port, const std::string& certificate_file,
      const std::string& key_file, std::shared_ptr<HttpService> service, HttpLimits limits,
      OnFailure failed = {});

  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Stops accepting and closes the connections that wait on their clients.
  // A connection whose request is being answered gets `grace` to send its
  // reply before it is closed too. After Close the service is not called
  // again. False when some connection had to be cut at the end of the
  // grace. Never call it with a grace from a loop thread.
  bool Close(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // The TCP port listened on (for port 0: the one the system chose); 0 on
  // a unix socket.
  unsigned short port() const;

 private:
  explicit HttpListener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Connections open on every listener together, and the most the server
// keeps open under the present descriptor limit.
std::size_t HttpOpenConnections();
std::size_t HttpMaxConnections();

// The orderly stop: ends the server's loop threads. A listener still open,
// or opened afterwards, is no longer served.
void StopHttpLoops();

}  // namespace futils
