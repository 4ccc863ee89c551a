#include "daemon/HTTPServ/server.h"

#include <sys/stat.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "daemon/HTTPServ/access.h"
#include "daemon/HTTPServ/routes.h"
#include "daemon/HTTPServ/wire.h"
#include "storage/ipclass/interfaces.h"
#include "tls/classcerts/store.h"

namespace HTTPServ {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

namespace {

constexpr int kIOThreads = 2;
// Quick handlers answer in milliseconds; nginx's Lua and the console wait on
// them. Long handlers (builds, reloads, searches) take seconds to minutes.
constexpr int kQuickWorkers = 8;
constexpr int kLongWorkers = 4;
// What one read between two requests asks for.
constexpr std::size_t kReadChunk = 8192;
// A socket that cannot be bound is tried again this often: the daemon
// without its API is no use to the console.
constexpr std::chrono::seconds kUnixRetry{5};
// How long a refused request's remaining bytes are read and dropped.
constexpr std::chrono::seconds kLinger{5};

constexpr const char* kPanicFile = "/etc/zelmar-core/reverse-proxy.HTTPServ.panic";
constexpr const char* kInternalError = R"({"Status":false,"Error":"Internal server error"})";

std::string StackTrace() { return boost::stacktrace::to_string(boost::stacktrace::stacktrace()); }

void WritePanicFile(const std::string& text) {
  const std::string path = futils::Root(kPanicFile);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (auto r = futils::ReplaceFile(path, text, 0644); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
  }
}

// A failure of a listener task outside the handlers: panic file, log line,
// and the listener ends.
void ListenerPanic(bool unix_socket, const std::string& what) {
  const char* name = unix_socket ? "SockServer" : "HTTPServer";
  WritePanicFile(fmt::format("{} panic: {}\n\n{}", name, what, StackTrace()));
  rplog::Error("{} {} PANIC: {} (stack written to {})", futils::GetCalleRuntime(), name, what,
               futils::Root(kPanicFile));
}

void HandlerPanic(Context& ctx, const std::string& what) {
  WritePanicFile(fmt::format("Request handler panic: {}\nMethod: {}\nURI: {}\n\n{}", what,
                             ctx.method, ctx.uri, StackTrace()));
  rplog::Error("{} Request handler PANIC on {} {}: {} (stack written to {})",
               futils::GetCalleRuntime(), ctx.method, ctx.uri, what, futils::Root(kPanicFile));
  ctx.status = 500;
  ctx.reply = kInternalError;
}

std::string PeerText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

class Server;

// One connection: reads requests one after the other, hands each to a
// worker pool and writes the reply on the connection's strand.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Server& server, Stream stream, Listener listener, std::string peer)
      : server_(server), stream_(std::move(stream)), listener_(listener), peer_(std::move(peer)) {}

  void Start();

 private:
  void Read();
  void ReadHead();
  bool MatchHead();
  void OnRead(beast::error_code ec);
  void Write(std::shared_ptr<Context> ctx);
  void Close();
  void Refuse(Context refusal);
  void Discard();
  void Arm(std::chrono::milliseconds limit);
  void Disarm();

  Server& server_;
  Stream stream_;
  Listener listener_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<wire::Parser> parser_;
  // The route of the request being read, found from its head.
  std::shared_ptr<Match> match_;
  bool keep_alive_ = true;
  bool first_request_ = true;
  // Set once a request was refused before its body was read.
  bool refused_ = false;
  std::vector<char> discard_;
  unsigned version_ = 11;
  // The connection's one deadline; runs on the connection's strand.
  asio::steady_timer timer_{stream_.get_executor()};
};

class Server {
 public:
  Server(std::shared_ptr<const Router> router, ReadLimits limits)
      : router_(std::move(router)), limits_(limits), guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < kIOThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~Server() { Stop(); }

  const Router& router() const { return *router_; }
  const ReadLimits& limits() const { return limits_; }

  void Dispatch(Cost cost, std::function<void()> task) {
    asio::post(cost == Cost::kLong ? long_pool_ : quick_pool_, std::move(task));
  }

  // Binds the unix socket and starts accepting; the first try runs on the
  // caller's thread, the retries on the I/O threads.
  void StartUnix();
  void StartTLSTask() {
    asio::post(long_pool_, [this] { RunTLS(); });
  }

  void Stop() {
    if (stopped_.exchange(true)) return;
    asio::post(io_, [this] {
      beast::error_code ec;
      {
        std::lock_guard lock(unix_mu_);
        unix_retry_.cancel();
        if (unix_acceptor_) unix_acceptor_->close(ec);
      }
      if (tls_acceptor_) {
        tls_acceptor_->close(ec);
        rplog::Info("[STOP]: {} HTTPS REST API service shutdown on {}", futils::GetCalleRuntime(),
                    tls_address_);
      }
    });
    guard_.reset();
    // Handlers that run finish; their replies are dropped with the loop.
    quick_pool_.join();
    long_pool_.join();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void AcceptUnix();
  void AcceptTLS();
  void RunTLS();

  std::shared_ptr<const Router> router_;
  const ReadLimits limits_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool quick_pool_{kQuickWorkers};
  asio::thread_pool long_pool_{kLongWorkers};
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
  // The acceptors are used only on the I/O threads, after their setup.
  std::unique_ptr<local::acceptor> unix_acceptor_;
  // Guards the unix acceptor's setup and its retries against the stop.
  std::mutex unix_mu_;
  asio::steady_timer unix_retry_{io_};
  bool unix_tried_ = false;  // under unix_mu_
  std::unique_ptr<tcp::acceptor> tls_acceptor_;
  std::unique_ptr<asio::ssl::context> tls_context_;
  std::string tls_address_;
};

template <class Stream>
void Session<Stream>::Start() {
  // The handshake counts against the first request's head.
  Arm(server_.limits().head);
  if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket>>) {
    auto self = this->shared_from_this();
    stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
      if (ec) return self->Close();
      self->Read();
    });
  } else {
    Read();
  }
}

// Passing the deadline closes the connection, which ends its pending read
// with an error. A later Arm or Disarm moves the expiry, so a wait that
// completes late finds the expiry ahead and leaves the connection alone.
template <class Stream>
void Session<Stream>::Arm(std::chrono::milliseconds limit) {
  timer_.expires_after(limit);
  timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (self->timer_.expiry() <= asio::steady_timer::clock_type::now()) self->Close();
  });
}

template <class Stream>
void Session<Stream>::Disarm() {
  timer_.expires_at(asio::steady_timer::time_point::max());
}

template <class Stream>
void Session<Stream>::Read() {
  parser_.emplace();
  wire::SetLimits(*parser_);
  if (first_request_) {
    first_request_ = false;  // armed since the connection started
    return ReadHead();
  }
  if (buffer_.size() > 0) {  // the next request came with the last one
    Arm(server_.limits().head);
    return ReadHead();
  }
  // Kept alive: the idle limit runs until the next request's first byte.
  Arm(server_.limits().idle);
  auto self = this->shared_from_this();
  stream_.async_read_some(buffer_.prepare(kReadChunk), [self](beast::error_code ec, std::size_t n) {
    if (ec) return self->OnRead(ec);
    self->buffer_.commit(n);
    self->Arm(self->server_.limits().head);
    self->ReadHead();
  });
}

template <class Stream>
void Session<Stream>::ReadHead() {
  auto self = this->shared_from_this();
  http::async_read_header(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
    if (ec) return self->OnRead(ec);
    self->Disarm();
    if (!self->MatchHead()) return;
    http::async_read(self->stream_, self->buffer_, *self->parser_,
                     [self](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  });
}

// Finds the route from the request head and applies its body limit before
// any of the body is read. False when the request was refused (413).
template <class Stream>
bool Session<Stream>::MatchHead() {
  const auto& head = parser_->get();
  match_ = std::make_shared<Match>(
      server_.router().Find(std::string(head.method_string()), std::string(head.target())));
  if (match_->kind != Match::Kind::kRoute) return true;
  const std::size_t limit = match_->route->max_body;
  if (limit == 0 || limit >= kMaxBodyBytes) return true;
  if (const auto length = parser_->content_length(); length && *length > limit) {
    Refuse(*wire::ReadFailure(http::error::body_limit));
    return false;
  }
  // A chunked body is counted as it comes.
  parser_->body_limit(limit);
  return true;
}

template <class Stream>
void Session<Stream>::OnRead(beast::error_code ec) {
  if (ec) {
    auto failure = wire::ReadFailure(ec);
    if (!failure) return Close();
    return Refuse(std::move(*failure));
  }

  auto req = parser_->release();
  keep_alive_ = req.keep_alive();
  version_ = req.version();
  auto ctx = std::make_shared<Context>(wire::FromRequest(std::move(req), listener_, peer_));

  auto match = std::move(match_);
  if (listener_ == Listener::kUnix && match->kind != Match::Kind::kRoute) {
    // The router's own replies cost nothing: answer them here.
    Router::Answer(*match, *ctx);
    return Write(ctx);
  }
  const Cost cost = match->kind == Match::Kind::kRoute ? match->route->cost : Cost::kQuick;
  auto self = this->shared_from_this();
  server_.Dispatch(cost, [self, ctx, match] {
    Serve(*ctx, *match);
    asio::post(self->stream_.get_executor(), [self, ctx] { self->Write(ctx); });
  });
}

template <class Stream>
void Session<Stream>::Write(std::shared_ptr<Context> ctx) {
  auto res = std::make_shared<wire::Response>(wire::ToResponse(*ctx, version_, keep_alive_));
  auto self = this->shared_from_this();
  http::async_write(stream_, *res, [self, res](beast::error_code ec, std::size_t) {
    if (ec) return self->Close();
    if (self->refused_) {
      // What the client still sends is thrown away until it stops or the
      // time is up: a client that sends its whole body before it reads
      // (nginx does) would otherwise meet a reset and lose the reply.
      beast::error_code shut_ec;
      beast::get_lowest_layer(self->stream_).shutdown(asio::socket_base::shutdown_send, shut_ec);
      self->Arm(kLinger);
      self->discard_.resize(kReadChunk);
      return self->Discard();
    }
    if (!res->keep_alive()) return self->Close();
    self->Read();
  });
}

// Answers a request refused before its body was read, and ends the
// connection.
template <class Stream>
void Session<Stream>::Refuse(Context refusal) {
  keep_alive_ = false;
  refused_ = true;
  Write(std::make_shared<Context>(std::move(refusal)));
}

template <class Stream>
void Session<Stream>::Discard() {
  auto self = this->shared_from_this();
  stream_.async_read_some(asio::buffer(discard_), [self](beast::error_code ec, std::size_t) {
    if (ec) return self->Close();
    self->Discard();
  });
}

template <class Stream>
void Session<Stream>::Close() {
  Disarm();
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(stream_);
  sock.shutdown(asio::socket_base::shutdown_both, ec);
  sock.close(ec);
}

void Server::StartUnix() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string path = futils::Root("/run/reverse-proxy.sock");
  std::lock_guard lock(unix_mu_);
  if (stopped_) return;
  if (!unix_tried_) rplog::Info("{} Starting Web API service on the Unix {} interface", tag, path);
  unix_tried_ = true;
  const auto fail = [&](const std::string& error) {
    rplog::Error("{} Unable to start the REST API service on {} ({}); trying again in {} seconds",
                 tag, path, error, kUnixRetry.count());
    unix_retry_.expires_after(kUnixRetry);
    unix_retry_.async_wait([this](beast::error_code ec) {
      if (!ec && !stopped_) StartUnix();
    });
  };
  std::error_code fs_ec;
  // The run directory may not exist yet on a fresh root.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), fs_ec);
  if (fs_ec) return fail(fs_ec.message());
  std::filesystem::remove(path, fs_ec);
  if (fs_ec) return fail(fs_ec.message());
  try {
    auto acceptor = std::make_unique<local::acceptor>(io_, local::endpoint(path));
    if (::chmod(path.c_str(), 0777) != 0) return fail(std::strerror(errno));
    unix_acceptor_ = std::move(acceptor);
  } catch (const boost::system::system_error& e) {
    return fail(e.code().message());
  }
  asio::post(io_, [this] { AcceptUnix(); });
}

void Server::AcceptUnix() {
  unix_acceptor_->async_accept(
      asio::make_strand(io_), [this](beast::error_code ec, local::socket socket) {
        if (ec == asio::error::operation_aborted || !unix_acceptor_->is_open()) return;
        try {
          if (!ec) {
            beast::error_code peer_ec;
            const auto peer = socket.remote_endpoint(peer_ec);
            std::make_shared<Session<local::socket>>(*this, std::move(socket), Listener::kUnix,
                                                     peer_ec ? "" : peer.path())
                ->Start();
          }
          AcceptUnix();
        } catch (const std::exception& e) {
          ListenerPanic(true, e.what());
          beast::error_code close_ec;
          unix_acceptor_->close(close_ec);
        }
      });
}

void Server::AcceptTLS() {
  tls_acceptor_->async_accept(
      asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !tls_acceptor_->is_open()) return;
        try {
          if (!ec) {
            beast::error_code peer_ec;
            const auto peer = socket.remote_endpoint(peer_ec);
            if (!peer_ec) {
              std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(
                  *this, asio::ssl::stream<tcp::socket>(std::move(socket), *tls_context_),
                  Listener::kTLS, PeerText(peer))
                  ->Start();
            }
          }
          AcceptTLS();
        } catch (const std::exception& e) {
          ListenerPanic(false, e.what());
          beast::error_code close_ec;
          tls_acceptor_->close(close_ec);
        }
      });
}

// The HTTPS listener task; runs once on a worker, reads its settings once.
void Server::RunTLS() {
  const std::string tag = futils::GetCalleRuntime();
  if (sockets::GET_INFO_INT("ReverseProxyAPI") == 0) {
    rplog::Info("{} HTTP daemon service is disabled", tag);
    return;
  }
  const std::string interface = sockets::GET_INFO_STR("ReverseProxyListen");
  const std::string ip = interface.size() > 2 ? ipclass::InterfaceToIPv4(interface) : "0.0.0.0";
  std::int64_t port = sockets::GET_INFO_INT("ReverseProxyListenPort");
  if (port == 0) port = 9507;
  const std::string address = fmt::format("{}:{}", ip, port);
  const std::string certificate = sockets::GET_INFO_STR("ReverseProxyListenCertificate");
  if (certificate.empty()) return;

  auto record = classcerts::LoadCertificateFromDB(certificate, 0);
  if (!record) {
    rplog::Error("{} {}", tag, record.error().text());
    return;
  }
  const std::string dir = futils::Root("/etc/zelmar-core/reverse-proxy");
  std::error_code fs_ec;
  std::filesystem::create_directories(dir, fs_ec);
  const std::string cert_file = dir + "/certificate.pem";
  const std::string key_file = dir + "/key.pem";
  const auto failed = [&](const std::string& error) {
    rplog::Error("[START]: {} Failed to listen SSL and serve {}", tag, error);
  };
  if (auto r = futils::ReplaceFile(cert_file, record->CertificateData, 0644); !r) {
    return failed(r.error().text());
  }
  if (auto r = futils::ReplaceFile(key_file, record->PrivateKeyData, 0600); !r) {
    return failed(r.error().text());
  }

  rplog::Info("[START]: {} Starting to listen {} SSL", tag, address);
  if (sockets::GET_INFO_STR("ActiveDirectoryRestShellPass").empty()) {
    rplog::Warn("{} HTTPS REST API on {} runs without an API key (ActiveDirectoryRestShellPass)",
                tag, address);
  }
  try {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
    context->use_certificate_chain_file(cert_file);
    context->use_private_key_file(key_file, asio::ssl::context::pem);
    const tcp::endpoint endpoint(asio::ip::make_address(ip), static_cast<unsigned short>(port));
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
    asio::post(io_, [this, context = std::move(context), acceptor = std::move(acceptor),
                     address]() mutable {
      if (stopped_) return;
      tls_context_ = std::move(context);
      tls_acceptor_ = std::move(acceptor);
      tls_address_ = address;
      AcceptTLS();
    });
  } catch (const boost::system::system_error& e) {
    failed(e.code().message());
  } catch (const std::exception& e) {
    failed(e.what());
  }
}

// The one server of the process. Guarded by its mutex: start and stop.
std::mutex server_mu;
std::unique_ptr<Server> server;

}  // namespace

void Serve(Context& ctx, const Match& match) {
  try {
    if (ctx.listener == Listener::kTLS && !RestRestricts(ctx)) return;
    ctx.path = match.path;
    if (match.kind != Match::Kind::kRoute) return Router::Answer(match, ctx);
    ctx.params = match.params;
    match.route->handler(ctx);
  } catch (const std::exception& e) {
    HandlerPanic(ctx, e.what());
  } catch (...) {
    HandlerPanic(ctx, "unknown failure");
  }
}

void StartHTTPServer(std::shared_ptr<const Router> router, ReadLimits limits) {
  std::lock_guard lock(server_mu);
  if (server) return;
  server = std::make_unique<Server>(std::move(router), limits);
  server->StartUnix();
  server->StartTLSTask();
}

void InitHTTPRouter() {
  auto router = std::make_shared<Router>();
  RegisterRoutes(*router);
  StartHTTPServer(std::move(router));
}

void StopHTTPServer() {
  std::unique_ptr<Server> s;
  {
    std::lock_guard lock(server_mu);
    s = std::move(server);
  }
  if (s) s->Stop();
}

}  // namespace HTTPServ
