// Raw bytes as they arrive on a REST connection: Beast's parser reads one
// request after the other (keep-alive) with the server's limits, each
// becomes a Context, the daemon's own route table matches it, and the
// access check and the router's replies run as the server runs them on the
// unix socket and on the HTTPS listener. Route handlers are not run (they
// build sites and reload nginx): a matched route only has its path
// parameters read the way handlers read them. Every reply is serialized;
// a reply header carrying a line break would be header injection.
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "core/futils/text.h"
#include "core/futils/urls.h"
#include "core/sockets/tempcache.h"
#include "daemon/HTTPServ/access.h"
#include "daemon/HTTPServ/routes.h"
#include "daemon/HTTPServ/wire.h"
#include "fuzzenv.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using HTTPServ::Context;
using HTTPServ::Listener;
using HTTPServ::Match;

// A connection's read side: the input in pieces of at most 300 bytes, as a
// socket hands them over, then end of stream.
class BytesStream {
 public:
  explicit BytesStream(std::string_view data) : data_(data) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (data_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(data_.data(), std::min<std::size_t>(data_.size(), 300)));
    data_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
};

const HTTPServ::Router& Routes() {
  static const auto* router = [] {
    auto* r = new HTTPServ::Router();
    HTTPServ::RegisterRoutes(*r);
    return r;
  }();
  return *router;
}

void SetSetting(std::string_view key, std::string value) {
  sockets::SetTemp("SET:" + std::string(key), std::move(value));
}

void Send(Context& ctx, unsigned version, bool keep_alive) {
  for (const auto& [name, value] : ctx.reply_headers) {
    if (value.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  auto res = HTTPServ::wire::ToResponse(ctx, version, keep_alive);
  std::ostringstream out;
  out << res;
}

// One request as the server handles it on `listener`, with the handler of
// a matched route left out.
void Handle(const HTTPServ::wire::Request& req, Listener listener, const std::string& peer) {
  Context ctx = HTTPServ::wire::FromRequest(req, listener, peer);
  const Match match = Routes().Find(ctx.method, ctx.uri);
  if (listener == Listener::kUnix && match.kind != Match::Kind::kRoute) {
    HTTPServ::Router::Answer(match, ctx);
  } else if (listener == Listener::kUnix || HTTPServ::RestRestricts(ctx)) {
    ctx.path = match.path;
    if (match.kind != Match::Kind::kRoute) {
      HTTPServ::Router::Answer(match, ctx);
    } else {
      ctx.params = match.params;
      if (listener == Listener::kUnix) (void)HTTPServ::RestRestricts(ctx);
      for (const auto& [name, value] : ctx.params) {
        (void)futils::StrToInt(ctx.Param(name));
        (void)futils::StrToInt(futils::UrlDecode(value));
      }
      (void)HTTPServ::GetTokens(ctx);
    }
  }
  Send(ctx, req.version(), req.keep_alive());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::TempRoot();
  (void)Routes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two access configurations: an allowed list with a key, and neither
  // (the private ranges then, or a key alone).
  if (size % 2 == 0) {
    SetSetting("ActiveDirectoryRestRestrict",
               "10.0.0.0/8\n192.168.77.0/24\n2001:db8::/32\n203.0.113.9\n"
               "::ffff:198.51.100.0/120\nnot-a-network/99\n 172.16.0.1 ");
    SetSetting("ActiveDirectoryRestShellPass", "fuzz-secret-key");
  } else {
    SetSetting("ActiveDirectoryRestRestrict", "");
    SetSetting("ActiveDirectoryRestShellPass", "");
  }

  BytesStream stream(std::string_view(reinterpret_cast<const char*>(data), size));
  beast::flat_buffer buffer;
  for (int requests = 0; requests < 8; ++requests) {
    HTTPServ::wire::Parser parser;
    HTTPServ::wire::SetLimits(parser);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) {
      if (auto failure = HTTPServ::wire::ReadFailure(ec)) Send(*failure, 11, false);
      break;
    }
    const HTTPServ::wire::Request& req = parser.get();
    Handle(req, Listener::kUnix, "");
    Handle(req, Listener::kUnix, "@console");
    Handle(req, Listener::kTLS, "198.51.100.23:40000");
    if (!req.keep_alive()) break;
  }
  return 0;
}
