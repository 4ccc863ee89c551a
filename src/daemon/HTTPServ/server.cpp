#include "daemon/HTTPServ/server.h"

#include <sys/stat.h>

#include <any>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/httpserver.h"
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

namespace {

// Quick handlers answer in milliseconds; nginx's Lua and the console wait on
// them. Long handlers (builds, reloads, searches) take seconds to minutes.
constexpr int kQuickWorkers = 8;
constexpr int kLongWorkers = 4;
// A socket that cannot be bound is tried again this often: the daemon
// without its API is no use to the console.
constexpr std::chrono::seconds kUnixRetry{5};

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

// A failure of a listener outside the handlers: panic file, log line, and
// the listener ends.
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

// Runs fn with the failure recovery of a handler.
template <class F>
void Recovering(Context& ctx, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    HandlerPanic(ctx, e.what());
  } catch (...) {
    HandlerPanic(ctx, "unknown failure");
  }
}

// The route's shortcut, with the handler's failure recovery: true when it
// answered (a failure is an answer: 500).
bool TryShortcut(Context& ctx, const Match& match) {
  bool answered = true;
  Recovering(ctx, [&] {
    ctx.path = match.path;
    ctx.params = match.params;
    answered = match.route->shortcut(ctx);
  });
  return answered;
}

// What a request's head led to, kept with the request.
struct Noted {
  Match match;
  // The caller passed the access check from the head (HTTPS).
  bool admitted = false;
};

// What becomes of a body, from the route alone: the router's own replies go
// out before any of it is read; a route reads at most its limit, and a body
// it does not read is dropped as it arrives.
futils::HttpBodyPlan PlanFor(const Match& match) {
  using Plan = futils::HttpBodyPlan;
  if (match.kind != Match::Kind::kRoute) {
    Context ctx;
    Router::Answer(match, ctx);
    return Plan::Answer(wire::ToReply(ctx));
  }
  if (match.route->max_body == 0) return Plan::Discard();
  return Plan::Read(match.route->max_body);
}

class Server;

// One listener's requests: the route found from the head, then its handler
// on the loop that read the request or on a worker pool.
class RestService final : public futils::HttpService {
 public:
  RestService(Server& server, Listener listener) : server_(server), listener_(listener) {}

  void OnHead(futils::HttpRequest& request, futils::HttpBodyGate next) override;
  void OnRequest(futils::HttpRequest request, futils::HttpResponder respond) override;

 private:
  Server& server_;
  const Listener listener_;
};

class Server {
 public:
  Server(std::shared_ptr<const Router> router, ReadLimits limits)
      : router_(std::move(router)), limits_(ToHttpLimits(limits)) {}

  ~Server() { (void)Stop(); }

  const Router& router() const { return *router_; }

  // Runs the request on the pool its route's cost names, then sends the
  // reply from there.
  void Dispatch(Cost cost, Context ctx, Noted noted, futils::HttpResponder respond) {
    Post(cost == Cost::kLong ? long_pool_ : quick_pool_,
         [ctx = std::move(ctx), noted = std::move(noted), respond = std::move(respond)]() mutable {
           Serve(ctx, noted.match, noted.admitted);
           respond(wire::ToReply(ctx));
         });
  }

  // Checks the caller of `head` on the quick pool (the check reads
  // settings): a refused one gets its reply in place of `plan`.
  void Admit(Context head, futils::HttpBodyPlan plan, futils::HttpBodyGate next) {
    Post(quick_pool_,
         [head = std::move(head), plan = std::move(plan), next = std::move(next)]() mutable {
           bool admitted = false;
           Recovering(head, [&] { admitted = RestRestricts(head); });
           if (!admitted) plan = futils::HttpBodyPlan::Answer(wire::ToReply(head));
           next(std::move(plan));
         });
  }

  // Binds the unix socket and starts accepting; the first try runs on the
  // caller's thread, the retries on the long pool.
  void StartUnix();
  void StartTLSTask() {
    Post(long_pool_, [this] { RunTLS(); });
  }

  // Closes both listeners, then waits for the work handed to the pools
  // (without a bound when `limit` is empty) and joins them. False when work
  // still ran at the bound: the pools are left running, and a later call
  // waits again.
  bool Stop(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    if (!stopped_.exchange(true)) CloseListeners();
    {
      std::unique_lock lock(work_mu_);
      const auto idle = [this] { return work_ == 0; };
      if (!limit) {
        work_done_.wait(lock, idle);
      } else if (!work_done_.wait_for(lock, *limit, idle)) {
        return false;
      }
    }
    // Handlers that run finish; the replies of closed connections are
    // dropped.
    quick_pool_.join();
    long_pool_.join();
    return true;
  }

 private:
  static futils::HttpLimits ToHttpLimits(const ReadLimits& limits) {
    futils::HttpLimits out;
    out.head = limits.head;
    out.idle = limits.idle;
    out.body = limits.body;
    out.max_body = kMaxBodyBytes;
    return out;
  }

  // Runs `task` on `pool`, counted as work until it ends.
  template <class F>
  void Post(asio::thread_pool& pool, F&& task) {
    {
      std::lock_guard lock(work_mu_);
      ++work_;
    }
    asio::post(pool, [this, task = std::forward<F>(task)]() mutable {
      task();
      std::lock_guard lock(work_mu_);
      if (--work_ == 0) work_done_.notify_all();
    });
  }

  void CloseListeners() {
    std::unique_ptr<futils::HttpListener> unix_listener;
    {
      std::lock_guard lock(unix_mu_);
      unix_retry_.cancel();
      unix_listener = std::move(unix_listener_);
    }
    if (unix_listener) unix_listener->Close();
    std::unique_ptr<futils::HttpListener> tls_listener;
    std::string tls_address;
    {
      std::lock_guard lock(tls_mu_);
      tls_listener = std::move(tls_listener_);
      tls_address = tls_address_;
    }
    if (tls_listener) {
      tls_listener->Close();
      rplog::Info("[STOP]: {} HTTPS REST API service shutdown on {}", futils::GetCalleRuntime(),
                  tls_address);
    }
  }

  void RunTLS();

  std::shared_ptr<const Router> router_;
  const futils::HttpLimits limits_;
  asio::thread_pool quick_pool_{kQuickWorkers};
  asio::thread_pool long_pool_{kLongWorkers};
  std::atomic<bool> stopped_{false};
  std::mutex work_mu_;  // guards work_
  std::condition_variable work_done_;
  std::size_t work_ = 0;  // tasks posted to the pools and not yet ended
  // Guards the unix listener's setup and its retries against the stop.
  std::mutex unix_mu_;
  std::unique_ptr<futils::HttpListener> unix_listener_;  // under unix_mu_
  asio::steady_timer unix_retry_{long_pool_.get_executor()};
  bool unix_tried_ = false;  // under unix_mu_
  // Guards the HTTPS listener, set up by its task on the long pool.
  std::mutex tls_mu_;
  std::unique_ptr<futils::HttpListener> tls_listener_;  // under tls_mu_
  std::string tls_address_;                             // under tls_mu_
};

void RestService::OnHead(futils::HttpRequest& request, futils::HttpBodyGate next) {
  Match match = server_.router().Find(request.method, request.target);
  futils::HttpBodyPlan plan = PlanFor(match);
  if (listener_ == Listener::kUnix) {
    request.note = Noted{std::move(match), false};
    return next(std::move(plan));
  }
  // HTTPS: a caller that may not ask is answered before its body is read.
  Context head = wire::ToContext(request, listener_);
  request.note = Noted{std::move(match), true};
  server_.Admit(std::move(head), std::move(plan), std::move(next));
}

void RestService::OnRequest(futils::HttpRequest request, futils::HttpResponder respond) {
  Noted noted;
  if (auto* note = std::any_cast<Noted>(&request.note)) {
    noted = std::move(*note);
  } else {
    noted.match = server_.router().Find(request.method, request.target);
  }
  const Match& match = noted.match;
  Context ctx = wire::ToContext(std::move(request), listener_);
  const auto answer = [&] { respond(wire::ToReply(ctx)); };
  // The router's own replies and the routes that answer from memory cost
  // less than a hand-off to a worker: answer them here.
  if (match.kind != Match::Kind::kRoute || match.route->cost == Cost::kInline) {
    Serve(ctx, match, noted.admitted);
    return answer();
  }
  if (match.route->shortcut && listener_ == Listener::kUnix && TryShortcut(ctx, match)) {
    return answer();
  }
  const Cost cost = match.route->cost;
  server_.Dispatch(cost, std::move(ctx), std::move(noted), std::move(respond));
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
    unix_retry_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec && !stopped_) StartUnix();
    });
  };
  std::error_code fs_ec;
  // The run directory may not exist yet on a fresh root.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), fs_ec);
  if (fs_ec) return fail(fs_ec.message());
  std::filesystem::remove(path, fs_ec);
  if (fs_ec) return fail(fs_ec.message());
  auto listener = futils::HttpListener::Unix(
      path, std::make_shared<RestService>(*this, Listener::kUnix), limits_,
      [](const std::string& what) { ListenerPanic(true, what); });
  if (!listener) return fail(listener.error().text());
  if (::chmod(path.c_str(), 0777) != 0) return fail(std::strerror(errno));
  unix_listener_ = std::move(*listener);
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
  if (port < 0 || port > 65535) return failed(fmt::format("invalid port {}", port));
  auto listener =
      futils::HttpListener::Tls(ip, static_cast<unsigned short>(port), cert_file, key_file,
                                std::make_shared<RestService>(*this, Listener::kTLS), limits_,
                                [](const std::string& what) { ListenerPanic(false, what); });
  if (!listener) return failed(listener.error().text());
  std::lock_guard lock(tls_mu_);
  if (stopped_) return;  // the listener closes as it goes
  tls_listener_ = std::move(*listener);
  tls_address_ = address;
}

}  // namespace

void Serve(Context& ctx, const Match& match, bool admitted) {
  Recovering(ctx, [&] {
    if (ctx.listener == Listener::kTLS && !admitted && !RestRestricts(ctx)) return;
    ctx.path = match.path;
    if (match.kind != Match::Kind::kRoute) return Router::Answer(match, ctx);
    ctx.params = match.params;
    match.route->handler(ctx);
  });
}

struct RestServer::Impl {
  Impl(std::shared_ptr<const Router> router, ReadLimits limits)
      : server(std::move(router), limits) {}
  Server server;
};

RestServer::RestServer(std::shared_ptr<const Router> router, ReadLimits limits)
    : impl_(std::make_unique<Impl>(std::move(router), limits)) {
  impl_->server.StartUnix();
  impl_->server.StartTLSTask();
}

RestServer::~RestServer() = default;

bool RestServer::Stop(std::chrono::milliseconds limit) { return impl_->server.Stop(limit); }

std::unique_ptr<RestServer> InitHTTPRouter() {
  auto router = std::make_shared<Router>();
  RegisterRoutes(*router);
  return std::make_unique<RestServer>(std::move(router));
}

}  // namespace HTTPServ
