#include "core/futils/httpserver.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/intrusive/list.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <type_traits>

#include "core/futils/caller.h"
#include "core/futils/httpwire.h"
#include "core/log/log.h"

namespace futils {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bi = boost::intrusive;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
// Sockets bound to their loop's own executor type: no type erasure on the
// way of every read and write.
using IoExecutor = asio::io_context::executor_type;
template <class Protocol>
using SocketOf = typename Protocol::socket::template rebind_executor<IoExecutor>::other;
template <class Protocol>
using AcceptorOf = typename Protocol::acceptor::template rebind_executor<IoExecutor>::other;
using TlsStream = asio::ssl::stream<SocketOf<tcp>>;
using Clock = std::chrono::steady_clock;

namespace httpserver {
namespace {

// More loops than this only add threads: the handlers that answer on the
// loops take microseconds.
constexpr unsigned kMaxLoops = 8;
// What one read asks for: a head fits in the first; a body comes in larger
// pieces.
constexpr std::size_t kHeadChunk = 16384;
constexpr std::size_t kBodyChunk = 65536;
// How often a loop looks for connections past their time limit.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// How long a refused request's remaining bytes are read and dropped.
constexpr auto kLinger = std::chrono::seconds(5);
// An accept that failed for want of descriptors is tried again this late.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How often a full server looks whether the loops have made room.
constexpr auto kFullRetry = std::chrono::milliseconds(10);
// Descriptors kept for the daemon's own work: a quarter of the limit, and
// never fewer than this.
constexpr rlim_t kMinReserve = 64;
// At most one warning a minute about a full server.
constexpr auto kWarnEvery = std::chrono::minutes(1);

constexpr Clock::time_point kNever = Clock::time_point::max();

// The accounting of accepted connections, shared by every server.
struct Accepted {
  // Descriptors of accepted connections, from the accept to the close.
  std::atomic<std::size_t> open{0};
  // When a full server or a failed accept was last reported.
  std::atomic<Clock::rep> last_warn{0};
};
Accepted g_accepted;

bool WarnNow() {
  std::atomic<Clock::rep>& last = g_accepted.last_warn;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep seen = last.load();
  const Clock::rep every = std::chrono::duration_cast<Clock::duration>(kWarnEvery).count();
  return (seen == 0 || now - seen >= every) && last.compare_exchange_strong(seen, now);
}

void CloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

std::string PeerText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

struct Loop;

// What the loops and listeners know of a connection; Session below is the
// rest. Lives and dies on its loop's thread: every reference to it ends in
// a handler that runs there.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Loop& loop, std::shared_ptr<HttpListener::Impl> listener);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  virtual void Start() = 0;
  virtual void Close() = 0;
  virtual void Send(HttpReply reply) = 0;
  // The service's plan for the body of the request whose head it saw.
  virtual void Proceed(HttpBodyPlan plan) = 0;

  // The connection's descriptor is closed: it leaves the count.
  void ReleaseDescriptor() {
    if (holds_descriptor_) g_accepted.open.fetch_sub(1);
    holds_descriptor_ = false;
  }

  Loop& loop() const { return loop_; }
  const HttpListener::Impl* listener() const { return listener_.get(); }

  bi::list_member_hook<> hook;
  // Past it the connection is closed; kNever while a request is answered.
  Clock::time_point deadline = kNever;
  // Since when it waits on its client (a read or a handshake is pending);
  // kNever otherwise. The longest waiting goes first when the server is full.
  Clock::time_point waiting_since = kNever;
  // A request is being answered.
  bool busy = false;
  // The listener closes: end the connection after the reply being made.
  bool closing = false;

 protected:
  Loop& loop_;
  const std::shared_ptr<HttpListener::Impl> listener_;

 private:
  // Counted since its accept.
  bool holds_descriptor_ = true;
};

using ConnectionList =
    bi::list<Connection, bi::member_hook<Connection, bi::list_member_hook<>, &Connection::hook>,
             bi::constant_time_size<false>>;

struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // The loop's connections, each linked from its start to its close. Only
  // the loop's thread touches the list and the sweep.
  ConnectionList connections;
  asio::steady_timer sweep{io};
  bool sweeping = false;
  std::thread thread;

  bool Here() { return io.get_executor().running_in_this_thread(); }
};

namespace {

void RunLoop(Loop& loop) {
  ::pthread_setname_np(::pthread_self(), "http-loop");
  for (;;) {
    try {
      loop.io.run();
      return;
    } catch (const std::exception& e) {
      rplog::Error("{} HTTP server loop: {}", GetCalleRuntime(), e.what());
    } catch (...) {
      rplog::Error("{} HTTP server loop: unknown failure", GetCalleRuntime());
    }
  }
}

unsigned LoopCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cores = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxLoops);
}

// The loops, started at the first listener and kept until the orderly
// stop (StopHttpLoops): idle, they wait in the kernel and hold nothing.
class Loops {
 public:
  static Loops& Get() {
    static Loops* loops = new Loops();
    return *loops;
  }
  // Ends every loop and joins its thread; never from a loop.
  void Stop() {
    for (auto& loop : loops_) {
      loop->guard.reset();
      loop->io.stop();
    }
    for (auto& loop : loops_) {
      if (loop->thread.joinable()) loop->thread.join();
    }
  }
  Loop& Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }
  // Where the acceptors run.
  Loop& Home() { return *loops_[0]; }
  const std::vector<std::unique_ptr<Loop>>& all() const { return loops_; }

 private:
  Loops() {
    const unsigned n = LoopCount();
    for (unsigned i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
    for (auto& loop : loops_) loop->thread = std::thread(RunLoop, std::ref(*loop));
  }
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
};

// Runs fn on every loop's thread and waits for each, but for the caller's
// own loop (run in place) and, when the caller is a loop, the others (only
// posted: two loops waiting on each other would never wake).
void OnEveryLoop(const std::function<void(Loop&)>& fn) {
  const auto& loops = Loops::Get().all();
  const bool on_loop =
      std::any_of(loops.begin(), loops.end(), [](const auto& loop) { return loop->Here(); });
  std::vector<std::future<void>> done;
  for (const auto& loop : loops) {
    if (loop->Here()) {
      fn(*loop);
      continue;
    }
    auto finished = std::make_shared<std::promise<void>>();
    if (!on_loop) done.push_back(finished->get_future());
    asio::post(loop->io, [fn, l = loop.get(), finished] {
      fn(*l);
      finished->set_value();
    });
  }
  for (auto& f : done) f.wait();
}

void ArmSweep(Loop& loop) {
  loop.sweep.expires_after(kSweepEvery);
  loop.sweep.async_wait([&loop](const beast::error_code& ec) {
    if (ec || loop.connections.empty()) {
      loop.sweeping = false;
      return;
    }
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Connection>> late;
    for (Connection& c : loop.connections) {
      if (c.deadline <= now) late.push_back(c.shared_from_this());
    }
    for (const auto& c : late) c->Close();
    if (loop.connections.empty()) {
      loop.sweeping = false;
      return;
    }
    ArmSweep(loop);
  });
}

void Link(Connection& c) {
  Loop& loop = c.loop();
  loop.connections.push_back(c);
  if (!loop.sweeping) {
    loop.sweeping = true;
    ArmSweep(loop);
  }
}

void Unlink(Connection& c) {
  if (c.hook.is_linked()) c.loop().connections.erase(c.loop().connections.iterator_to(c));
}

}  // namespace
}  // namespace httpserver

using httpserver::Connection;
using httpserver::Loop;
using httpserver::Loops;

// A listener's shared part: what its connections keep after the listener
// closes.
struct HttpListener::Impl {
  Impl(Loop& home_loop, std::shared_ptr<HttpService> s, HttpLimits l, OnFailure f)
      : home(home_loop), service(std::move(s)), limits(l), failed(std::move(f)) {}
  virtual ~Impl() = default;

  // Stops the acceptor; runs on the home loop.
  virtual void StopAccepting() = 0;

  bool Close(std::chrono::milliseconds grace) {
    if (closed.exchange(true)) return true;
    asio::post(home.io, [keep = Keep()] { keep->StopAccepting(); });
    const bool graceful = grace.count() > 0;
    httpserver::OnEveryLoop(
        [keep = Keep(), graceful](Loop& loop) { keep->EndConnections(loop, graceful); });
    if (!graceful) return true;
    bool ended;
    {
      std::unique_lock lock(mu);
      ended = cv.wait_for(lock, grace, [this] { return open.load() == 0; });
    }
    if (!ended) {
      httpserver::OnEveryLoop([keep = Keep()](Loop& loop) { keep->EndConnections(loop, false); });
    }
    return ended;
  }

  // Closes this listener's connections on `loop`; with `graceful`, one
  // whose request is being answered ends after its reply.
  void EndConnections(Loop& loop, bool graceful) {
    std::vector<std::shared_ptr<Connection>> ending;
    for (Connection& c : loop.connections) {
      if (c.listener() != this) continue;
      if (graceful && c.busy) {
        c.closing = true;
      } else {
        ending.push_back(c.shared_from_this());
      }
    }
    for (const auto& c : ending) c->Close();
  }

  virtual std::shared_ptr<Impl> Keep() = 0;

  Loop& home;
  const std::shared_ptr<HttpService> service;
  const HttpLimits limits;
  const OnFailure failed;
  std::atomic<bool> closed{false};
  unsigned short port = 0;
  // The listener's connections alive; cv tells when it falls.
  std::atomic<std::size_t> open{0};
  std::mutex mu;
  std::condition_variable cv;
};

namespace httpserver {

Connection::Connection(Loop& loop, std::shared_ptr<HttpListener::Impl> listener)
    : loop_(loop), listener_(std::move(listener)) {
  listener_->open.fetch_add(1);
}

Connection::~Connection() {
  Unlink(*this);
  ReleaseDescriptor();
  if (listener_->open.fetch_sub(1) == 1) {
    std::lock_guard lock(listener_->mu);
    listener_->cv.notify_all();
  }
}

namespace {

template <class Stream>
constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

// One connection: reads one request after the other, has the service
// answer each, writes the reply (at once when the socket takes it, which is
// the usual case) and keeps the connection for the next.
template <class Stream>
class Session final : public Connection {
 public:
  Session(Loop& loop, std::shared_ptr<HttpListener::Impl> listener, Stream stream, std::string peer)
      : Connection(loop, std::move(listener)), stream_(std::move(stream)), peer_(std::move(peer)) {}

  void Start() override {
    Link(*this);
    // The handshake counts against the first request's head.
    deadline = Clock::now() + listener_->limits.head;
    if constexpr (kTls<Stream>) {
      waiting_since = Clock::now();
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = Self()](const beast::error_code& ec) {
                                self->waiting_since = kNever;
                                if (ec || self->closed_) return self->Close();
                                self->ReadRequest();
                              });
    } else {
      beast::error_code ec;
      stream_.non_blocking(true, ec);  // so that a reply is written in place
      ReadRequest();
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    waiting_since = kNever;
    deadline = kNever;
    Unlink(*this);
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(stream_);
    socket.shutdown(asio::socket_base::shutdown_both, ec);
    socket.close(ec);
    ReleaseDescriptor();
  }

  void Send(HttpReply reply) override {
    if (closed_) return;
    try {
      response_.emplace(
          httpwire::ToResponse(std::move(reply), version_, keep_alive_ && !closing && !refused_));
    } catch (const std::exception& e) {
      // A reply HTTP cannot carry (a body on a 204): the client gets none.
      rplog::Error("{} HTTP reply: {}", GetCalleRuntime(), e.what());
      return Close();
    }
    serializer_.emplace(*response_);
    if constexpr (!kTls<Stream>) {
      if (WriteInPlace()) return AfterWrite();
      if (closed_) return;
    }
    WriteMore();
  }

 private:
  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  const HttpLimits& limits() const { return listener_->limits; }

  void ReadRequest() {
    parser_.emplace();
    httpwire::SetLimits(*parser_, limits().max_body);
    head_read_ = false;
    if (first_) {
      first_ = false;  // the head limit runs since the start
    } else if (buffer_.size() > 0) {
      deadline = Clock::now() + limits().head;
    } else {
      // Kept alive: the idle limit runs until the next request's first byte.
      idle_ = true;
      deadline = Clock::now() + limits().idle;
    }
    Parse();
  }

  // Feeds what the buffer holds to the parser until the request is whole
  // or more must be read.
  void Parse() {
    for (;;) {
      if (buffer_.size() == 0) return ReadMore();
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // Beast's fields hold no name or value of 64 KiB or more.
        return Fail(http::error::header_limit);
      }
      buffer_.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0 && !parser_->is_done())) {
        return ReadMore();
      }
      if (ec) return Fail(ec);
      // The parser stops at the head's end: the body waits for the plan.
      if (!head_read_ && parser_->is_header_done()) {
        head_read_ = true;
        return ReadHead();
      }
      if (parser_->is_done()) return Dispatch();
    }
  }

  void ReadMore() {
    waiting_since = Clock::now();
    stream_.async_read_some(buffer_.prepare(head_read_ ? kBodyChunk : kHeadChunk),
                            [self = Self()](const beast::error_code& ec, std::size_t n) {
                              self->waiting_since = kNever;
                              if (self->closed_) return;
                              if (ec) return self->ReadFailed(ec);
                              self->buffer_.commit(n);
                              if (self->idle_) {
                                self->idle_ = false;
                                self->deadline = Clock::now() + self->limits().head;
                              }
                              self->Parse();
                            });
  }

  void ReadFailed(const beast::error_code& ec) {
    const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    if (!eof || !parser_->got_some()) return Close();
    beast::error_code end;
    parser_->put_eof(end);
    Fail(end ? end : http::error::partial_message);
  }

  void Fail(const beast::error_code& ec) {
    auto failure = httpwire::ReadFailure(ec);
    if (!failure) return Close();
    Refuse(std::move(*failure));
  }

  // The head is in: what HTTP/1.1 asks of every head, then the service
  // says what becomes of the body (Proceed).
  void ReadHead() {
    const auto& head = parser_->get();
    request_ = httpwire::HeadOf(head, peer_);
    version_ = request_.version;
    deadline = Clock::now() + limits().body;
    // A body whose last coding is not chunked has no length to read it by;
    // an HTTP/1.1 request names its host exactly once.
    if (head.count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
      return Fail(http::error::bad_transfer_encoding);
    }
    if (request_.version >= 11 && head.count(http::field::host) != 1) {
      return Fail(http::error::bad_value);
    }
    // The plan may come at once, or later from a worker: nothing of this
    // connection is touched after OnHead returns.
    try {
      listener_->service->OnHead(request_, HttpBodyGate(shared_from_this()));
    } catch (const std::exception& e) {
      // The gate, dropped unused, closes the connection.
      rplog::Error("{} HTTP request head {} {}: {}", GetCalleRuntime(), request_.method,
                   request_.target, e.what());
    }
  }

  void Proceed(HttpBodyPlan plan) override {
    if (closed_) return;
    const bool body = !parser_->is_done();
    if (plan.kind == HttpBodyPlan::Kind::kAnswer) {
      if (body) return Refuse(std::move(plan.reply));
      return Answer(std::move(plan.reply));
    }
    if (!body) return Dispatch();
    if (plan.kind == HttpBodyPlan::Kind::kDiscard) {
      parser_->get().body().drop = true;
    } else if (plan.max_body != 0 && plan.max_body < limits().max_body) {
      if (const auto length = parser_->content_length(); length && *length > plan.max_body) {
        return Fail(http::error::body_limit);
      }
      // A chunked body is counted as it comes.
      parser_->body_limit(plan.max_body);
    }
    const auto expect = parser_->get()[http::field::expect];
    if (request_.version >= 11 && beast::iequals(expect, "100-continue")) return Continue();
    Parse();
  }

  // The client waits for a word before it sends the body it announced.
  void Continue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    waiting_since = Clock::now();
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = Self()](const beast::error_code& ec, std::size_t) {
                        self->waiting_since = kNever;
                        if (ec || self->closed_) return self->Close();
                        self->Parse();
                      });
  }

  void Dispatch() {
    request_.body = std::move(parser_->get().body().text);
    keep_alive_ = request_.keep_alive;
    deadline = kNever;
    busy = true;
    // The reply may be written, and the next request read, before
    // OnRequest returns: nothing of this connection is touched after it.
    try {
      listener_->service->OnRequest(std::move(request_), HttpResponder(shared_from_this()));
    } catch (const std::exception& e) {
      // The responder, dropped unused, closes the connection.
      rplog::Error("{} HTTP request: {}", GetCalleRuntime(), e.what());
    }
  }

  // The rest of the reply as the client takes it: a large download on a
  // slow link goes on as long as some of it moves within the limit. Until
  // it moves, the connection waits on its client like a read does, and a
  // full server may close it to make room.
  void WriteMore() {
    deadline = Clock::now() + limits().write;
    waiting_since = Clock::now();
    http::async_write_some(stream_, *serializer_,
                           [self = Self()](const beast::error_code& ec, std::size_t) {
                             self->waiting_since = kNever;
                             if (ec || self->closed_) return self->Close();
                             if (self->serializer_->is_done()) return self->AfterWrite();
                             self->WriteMore();
                           });
  }

  // Writes as much of the reply as the socket takes now; true when all.
  bool WriteInPlace() {
    auto& socket = beast::get_lowest_layer(stream_);
    for (;;) {
      beast::error_code ec;
      std::size_t wrote = 0;
      bool invoked = false;
      serializer_->next(ec, [&](beast::error_code& wec, const auto& buffers) {
        invoked = true;
        wrote = socket.write_some(buffers, wec);
      });
      if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
      if (ec) {
        Close();
        return false;
      }
      if (invoked) serializer_->consume(wrote);
      if (serializer_->is_done()) return true;
    }
  }

  void AfterWrite() {
    serializer_.reset();
    response_.reset();
    busy = false;
    if (refused_) return Linger();
    if (!keep_alive_ || closing) return Close();
    if (buffer_.size() > 0) {
      // A pipelined request: read it from the loop, not deeper in this
      // stack, however many came in one piece.
      asio::post(loop_.io, [self = Self()] {
        if (!self->closed_) self->ReadRequest();
      });
      return;
    }
    ReadRequest();
  }

  // Answers a whole request without the service's OnRequest.
  void Answer(HttpReply reply) {
    keep_alive_ = request_.keep_alive;
    deadline = kNever;
    busy = true;
    Send(std::move(reply));
  }

  // Answers a request refused before its body was read, and ends the
  // connection.
  void Refuse(HttpReply reply) {
    keep_alive_ = false;
    refused_ = true;
    busy = true;
    Send(std::move(reply));
  }

  // What the client still sends is thrown away until it stops or the time
  // is up: a client that sends its whole body before it reads (nginx does)
  // would otherwise meet a reset and lose the reply.
  void Linger() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).shutdown(asio::socket_base::shutdown_send, ec);
    deadline = Clock::now() + kLinger;
    buffer_.clear();
    Discard();
  }

  void Discard() {
    waiting_since = Clock::now();
    stream_.async_read_some(buffer_.prepare(kHeadChunk),
                            [self = Self()](const beast::error_code& ec, std::size_t) {
                              self->waiting_since = kNever;
                              if (ec || self->closed_) return self->Close();
                              self->Discard();
                            });
  }

  Stream stream_;
  const std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<httpwire::Parser> parser_;
  HttpRequest request_;
  std::optional<httpwire::Response> response_;
  std::optional<http::serializer<false, http::string_body>> serializer_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool first_ = true;
  bool idle_ = false;
  bool head_read_ = false;
  // Set once a request was refused before its body was read.
  bool refused_ = false;
  bool closed_ = false;
};

// When the server holds as many connections as the descriptor limit allows
// beside the reserve, the one that has waited longest on its client makes
// room. False when no connection on `loop` waits: the new one is refused.
bool MakeRoom(Loop& loop) {
  if (g_accepted.open.load() <= HttpMaxConnections()) return true;
  Connection* oldest = nullptr;
  for (Connection& c : loop.connections) {
    if (c.waiting_since != kNever &&
        (oldest == nullptr || c.waiting_since < oldest->waiting_since)) {
      oldest = &c;
    }
  }
  if (WarnNow()) {
    rplog::Warn(
        "{} HTTP server: {} connections open, the most the descriptor limit allows; "
        "closing those that wait longest on their clients",
        GetCalleRuntime(), g_accepted.open.load());
  }
  if (oldest == nullptr) return false;
  oldest->shared_from_this()->Close();
  return true;
}

template <class Protocol, bool kSecure>
class Acceptor final : public HttpListener::Impl,
                       public std::enable_shared_from_this<Acceptor<Protocol, kSecure>> {
 public:
  using Socket = SocketOf<Protocol>;
  using Stream = std::conditional_t<kSecure, TlsStream, Socket>;

  Acceptor(Loop& home, std::shared_ptr<HttpService> service, HttpLimits limits,
           HttpListener::OnFailure failed, std::shared_ptr<asio::ssl::context> tls = nullptr)
      : Impl(home, std::move(service), limits, std::move(failed)), tls_(std::move(tls)) {}

  AcceptorOf<Protocol> acceptor{home.io};

  std::shared_ptr<Impl> Keep() override { return this->shared_from_this(); }

  void Accept() {
    if (g_accepted.open.load() > HttpMaxConnections() + Loops::Get().all().size()) {
      // The loops are still making room for the last ones: a burst of
      // clients must not take the reserve meanwhile.
      retry_.expires_after(kFullRetry);
      retry_.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
        if (!ec && !self->closed) self->Accept();
      });
      return;
    }
    Loop& target = Loops::Get().Next();
    acceptor.async_accept(
        target.io.get_executor(),
        [self = this->shared_from_this(), &target](const beast::error_code& ec, Socket socket) {
          if (ec == asio::error::operation_aborted || self->closed) return;
          try {
            if (ec) return self->AcceptFailed(ec);
            g_accepted.open.fetch_add(1);
            asio::post(target.io, [self, &target, socket = std::move(socket)]() mutable {
              self->Begin(target, std::move(socket));
            });
            self->Accept();
          } catch (const std::exception& e) {
            self->Fatal(e.what());
          }
        });
  }

  void StopAccepting() override {
    beast::error_code ec;
    retry_.cancel();
    acceptor.close(ec);
  }

 private:
  // On the new connection's loop.
  void Begin(Loop& loop, Socket socket) {
    // Until a connection holds it, the socket closes on the way out.
    struct Count {
      bool held = true;
      ~Count() {
        if (held) g_accepted.open.fetch_sub(1);
      }
    } count;
    if (closed) return;
    CloseOnExec(socket.native_handle());
    beast::error_code ec;
    std::string peer;
    if constexpr (std::is_same_v<Protocol, local>) {
      const auto ep = socket.remote_endpoint(ec);
      if (!ec) peer = ep.path();
    } else {
      const auto ep = socket.remote_endpoint(ec);
      if (ec) return;  // gone already
      peer = PeerText(ep);
    }
    std::shared_ptr<Connection> c;
    if constexpr (kSecure) {
      c = std::make_shared<Session<Stream>>(loop, Keep(), Stream(std::move(socket), *tls_),
                                            std::move(peer));
    } else {
      c = std::make_shared<Session<Stream>>(loop, Keep(), std::move(socket), std::move(peer));
    }
    count.held = false;
    if (!MakeRoom(loop)) return c->Close();
    c->Start();
  }

  void AcceptFailed(const beast::error_code& ec) {
    const int e = ec.value();
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Out of descriptors: what is queued waits until some are free
      // rather than spinning on the error.
      if (WarnNow()) rplog::Error("{} HTTP server accept: {}", GetCalleRuntime(), ec.message());
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([self = this->shared_from_this()](const beast::error_code& wec) {
        if (!wec && !self->closed) self->Accept();
      });
      return;
    }
    Accept();  // one client's failure (it left before the accept)
  }

  void Fatal(const std::string& what) {
    beast::error_code ec;
    acceptor.close(ec);
    if (failed) failed(what);
  }

  std::shared_ptr<asio::ssl::context> tls_;
  asio::steady_timer retry_{home.io};
};

std::string OpText(const char* op, const beast::error_code& ec) {
  return fmt::format("{}: {}", op, ec.message());
}

// Opens, binds and listens; the first failure's text.
template <class Acc, class Endpoint>
std::optional<std::string> Listen(Acc& acceptor, const Endpoint& endpoint) {
  beast::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec)) return OpText("socket", ec);
  CloseOnExec(acceptor.native_handle());
  if constexpr (!std::is_same_v<Endpoint, local::endpoint>) {
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec)) {
      return OpText("setsockopt", ec);
    }
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
  }
  if (acceptor.bind(endpoint, ec)) return OpText("bind", ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return OpText("listen", ec);
  return std::nullopt;
}

template <bool kSecure>
Result<std::shared_ptr<HttpListener::Impl>> ListenTcp(
    const std::string& address, unsigned short port, std::shared_ptr<HttpService> service,
    HttpLimits limits, HttpListener::OnFailure failed, std::shared_ptr<asio::ssl::context> tls) {
  Loop& home = Loops::Get().Home();
  auto make = [&] {
    return std::make_shared<Acceptor<tcp, kSecure>>(home, service, limits, failed, tls);
  };
  auto acc = make();
  std::optional<std::string> error;
  if (address.empty()) {
    // Every local address: IPv6 with IPv4 mapped, else IPv4 alone.
    error = Listen(acc->acceptor, tcp::endpoint(asio::ip::address_v6::any(), port));
    if (error) {
      acc = make();
      error = Listen(acc->acceptor, tcp::endpoint(asio::ip::address_v4::any(), port));
    }
  } else {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return Fail(OpText("address", ec));
    error = Listen(acc->acceptor, tcp::endpoint(ip, port));
  }
  if (error) return Fail(*error);
  beast::error_code ec;
  acc->port = acc->acceptor.local_endpoint(ec).port();
  asio::post(home.io, [acc] { acc->Accept(); });
  return std::shared_ptr<HttpListener::Impl>(acc);
}

}  // namespace
}  // namespace httpserver

namespace httpserver {
namespace {

// Runs fn(connection) on the connection's loop: in place from there, else
// posted.
template <class Fn>
void OnItsLoop(std::shared_ptr<Connection> c, Fn fn) {
  if (!c) return;
  Loop& loop = c->loop();
  if (loop.Here()) return fn(*c);
  asio::post(loop.io, [c = std::move(c), fn = std::move(fn)]() mutable { fn(*c); });
}

}  // namespace
}  // namespace httpserver

HttpResponder::HttpResponder(std::shared_ptr<httpserver::Connection> connection)
    : connection_(std::move(connection)) {}

HttpResponder::~HttpResponder() {
  httpserver::OnItsLoop(std::move(connection_), [](Connection& c) { c.Close(); });
}

void HttpResponder::operator()(HttpReply reply) {
  httpserver::OnItsLoop(std::move(connection_), [reply = std::move(reply)](Connection& c) mutable {
    c.Send(std::move(reply));
  });
}

HttpBodyGate::HttpBodyGate(std::shared_ptr<httpserver::Connection> connection)
    : connection_(std::move(connection)) {}

HttpBodyGate::~HttpBodyGate() {
  httpserver::OnItsLoop(std::move(connection_), [](Connection& c) { c.Close(); });
}

void HttpBodyGate::operator()(HttpBodyPlan plan) {
  httpserver::OnItsLoop(std::move(connection_), [plan = std::move(plan)](Connection& c) mutable {
    c.Proceed(std::move(plan));
  });
}

HttpListener::HttpListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpListener::~HttpListener() { Close(); }

bool HttpListener::Close(std::chrono::milliseconds grace) { return impl_->Close(grace); }

unsigned short HttpListener::port() const { return impl_->port; }

Result<std::unique_ptr<HttpListener>> HttpListener::Unix(const std::string& path,
                                                         std::shared_ptr<HttpService> service,
                                                         HttpLimits limits, OnFailure failed) {
  Loop& home = Loops::Get().Home();
  auto acc = std::make_shared<httpserver::Acceptor<local, false>>(home, std::move(service), limits,
                                                                  std::move(failed));
  if (auto error = httpserver::Listen(acc->acceptor, local::endpoint(path))) return Fail(*error);
  asio::post(home.io, [acc] { acc->Accept(); });
  return std::unique_ptr<HttpListener>(new HttpListener(acc));
}

Result<std::unique_ptr<HttpListener>> HttpListener::Tcp(const std::string& address,
                                                        unsigned short port,
                                                        std::shared_ptr<HttpService> service,
                                                        HttpLimits limits, OnFailure failed) {
  auto impl = httpserver::ListenTcp<false>(address, port, std::move(service), limits,
                                           std::move(failed), nullptr);
  if (!impl) return impl.error();
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(*impl)));
}

Result<std::unique_ptr<HttpListener>> HttpListener::Tls(const std::string& address,
                                                        unsigned short port,
                                                        const std::string& certificate_file,
                                                        const std::string& key_file,
                                                        std::shared_ptr<HttpService> service,
                                                        HttpLimits limits, OnFailure failed) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  try {
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    context->use_certificate_chain_file(certificate_file);
    context->use_private_key_file(key_file, asio::ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    return Fail(e.code().message());
  }
  auto impl = httpserver::ListenTcp<true>(address, port, std::move(service), limits,
                                          std::move(failed), std::move(context));
  if (!impl) return impl.error();
  return std::unique_ptr<HttpListener>(new HttpListener(std::move(*impl)));
}

std::size_t HttpOpenConnections() { return httpserver::g_accepted.open.load(); }

std::size_t HttpMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return static_cast<std::size_t>(1) << 20;
  }
  const rlim_t reserve = std::max(httpserver::kMinReserve, limit.rlim_cur / 4);
  return limit.rlim_cur > reserve ? static_cast<std::size_t>(limit.rlim_cur - reserve) : 1;
}

void StopHttpLoops() { Loops::Get().Stop(); }

}  // namespace futils
