/*
 * Translates between Beast's messages and the server's plain HttpRequest and HttpReply. A parser
 * gets its limits first; a request it has read gives up its method, target and headers through
 * HeadOf, and a failed read may yield a plain text reply instead. ToResponse builds a Beast
 * response from an HttpReply. The functions share no state and work on their arguments alone.
 */
#include "core/futils/httpwire.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <utility>

namespace futils::httpwire {

namespace http = boost::beast::http;

namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;

}  // namespace

void SetLimits(Parser& parser, std::size_t max_body) {
  parser.body_limit(max_body);
  parser.header_limit(kHeaderLimit);
}

std::optional<HttpReply> ReadFailure(const boost::beast::error_code& ec) {
  // Answer what HTTP has a status for; the rest means the client is gone.
  int status = 0;
  if (ec == http::error::body_limit) {
    status = 413;
  } else if (ec == http::error::header_limit) {
    status = 431;
  } else if (ec != http::error::end_of_stream && ec != http::error::partial_message &&
             ec.category() == http::make_error_code(http::error::bad_method).category()) {
    // bad_method serves only to obtain Beast's HTTP error category. A socket error belongs to
    // another category, so it keeps status 0 and gets no reply.
    status = 400;
  }
  if (status == 0) return std::nullopt;
  HttpReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  reply.body = status == 413   ? "Request Entity Too Large\n"
               : status == 431 ? "Request Header Fields Too Large\n"
                               : "Bad Request\n";
  return reply;
}

HttpRequest HeadOf(const Request& request, std::string peer) {
  HttpRequest out;
  out.method = std::string(request.method_string());
  out.target = std::string(request.target());
  for (const auto& field : request) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.peer = std::move(peer);
  out.version = request.version();
  out.keep_alive = request.keep_alive();
  return out;
}

Response ToResponse(HttpReply reply, unsigned version, bool keep_alive) {
  Response res;
  res.version(version);
  res.result(static_cast<unsigned>(reply.status));
  // The first Content-Type decides, as a handler reads its own reply.
  bool seen = false;
  bool typed = false;
  for (auto& [name, value] : reply.headers) {
    if (!seen && boost::beast::iequals(name, "Content-Type")) {
      seen = true;
      typed = !value.empty();
    }
    // insert, unlike set, keeps repeated names, so two Set-Cookie headers both go out.
    res.insert(name, value);
  }
  if (!reply.body.empty() && !typed) {
    // set replaces the Content-Type fields inserted above, so an empty first one is not sent
    // beside this default.
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  // Needs the body in place, since Content-Length comes from its size.
  res.prepare_payload();
  return res;
}

}  // namespace futils::httpwire
