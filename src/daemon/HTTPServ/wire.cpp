#include "daemon/HTTPServ/wire.h"

#include <boost/beast/http/error.hpp>
#include <utility>

#include "daemon/HTTPServ/server.h"

namespace HTTPServ::wire {

namespace http = boost::beast::http;

namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;

}  // namespace

void SetLimits(Parser& parser) {
  parser.body_limit(kMaxBodyBytes);
  parser.header_limit(kHeaderLimit);
}

std::optional<Context> ReadFailure(const boost::beast::error_code& ec) {
  // Answer what HTTP has a status for; the rest means the client is gone.
  int status = 0;
  if (ec == http::error::body_limit) {
    status = 413;
  } else if (ec == http::error::header_limit) {
    status = 431;
  } else if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
             ec.category() == http::make_error_code(http::error::bad_method).category()) {
    status = 400;
  }
  if (status == 0) return std::nullopt;
  Context ctx;
  ctx.status = status;
  ctx.SetHeader("Content-Type", "text/plain; charset=utf-8");
  ctx.reply = status == 413   ? "Request Entity Too Large\n"
              : status == 431 ? "Request Header Fields Too Large\n"
                              : "Bad Request\n";
  return ctx;
}

Context FromRequest(Request request, Listener listener, std::string peer) {
  Context ctx;
  ctx.listener = listener;
  ctx.method = std::string(request.method_string());
  ctx.uri = std::string(request.target());
  for (const auto& field : request) {
    ctx.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  ctx.body = std::move(request.body());
  ctx.peer = std::move(peer);
  return ctx;
}

Response ToResponse(Context& ctx, unsigned version, bool keep_alive) {
  Response res;
  res.version(version);
  res.result(static_cast<unsigned>(ctx.status == 0 ? 200 : ctx.status));
  for (const auto& [name, value] : ctx.reply_headers) res.insert(name, value);
  if (!ctx.reply.empty() && ctx.ReplyHeader("Content-Type").empty()) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  res.body() = std::move(ctx.reply);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

}  // namespace HTTPServ::wire
