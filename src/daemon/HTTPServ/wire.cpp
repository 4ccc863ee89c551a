/*
 * Converts between the HTTP library's messages and the Context that handlers work on. A request
 * passes through FromRequest and ToContext on its way in, and the filled Context leaves through
 * ToReply and ToResponse. Strings are moved at each step.
 */
#include "daemon/HTTPServ/wire.h"

#include <utility>

#include "daemon/HTTPServ/server.h"

namespace HTTPServ::wire {

void SetLimits(Parser& parser) { futils::httpwire::SetLimits(parser, kMaxBodyBytes); }

std::optional<Context> ReadFailure(const boost::beast::error_code& ec) {
  auto failure = futils::httpwire::ReadFailure(ec);
  // An empty result means that this read error gets no reply.
  if (!failure) return std::nullopt;
  Context ctx;
  ctx.status = failure->status;
  ctx.reply_headers = std::move(failure->headers);
  ctx.reply = std::move(failure->body);
  return ctx;
}

Context ToContext(futils::HttpRequest request, Listener listener) {
  Context ctx;
  ctx.listener = listener;
  ctx.method = std::move(request.method);
  ctx.uri = std::move(request.target);
  ctx.headers = std::move(request.headers);
  ctx.body = std::move(request.body);
  ctx.peer = std::move(request.peer);
  return ctx;
}

Context FromRequest(Request request, Listener listener, std::string peer) {
  futils::HttpRequest head = futils::httpwire::HeadOf(request, std::move(peer));
  head.body = std::move(request.body().text);
  return ToContext(std::move(head), listener);
}

futils::HttpReply ToReply(Context& ctx) {
  futils::HttpReply reply;
  // A status still at 0 goes out as 200; any other value, such as 404, is kept.
  reply.status = ctx.status == 0 ? 200 : ctx.status;
  reply.headers = std::move(ctx.reply_headers);
  // Headers and body are moved out, so a Context can be turned into a reply only once.
  reply.body = std::move(ctx.reply);
  return reply;
}

Response ToResponse(Context& ctx, unsigned version, bool keep_alive) {
  return futils::httpwire::ToResponse(ToReply(ctx), version, keep_alive);
}

}  // namespace HTTPServ::wire
