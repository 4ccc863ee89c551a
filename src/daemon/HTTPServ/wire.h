// The wire half of the REST server: how a request read by Beast's parser
// becomes a Context and how a handled Context becomes the reply. The
// server's sessions (server.cpp) run these steps for every request; the
// request fuzzer runs the same ones on raw bytes. Only these two files and
// the fuzzer include Beast through here.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>

#include "daemon/HTTPServ/router.h"

namespace HTTPServ::wire {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the header and body limits of a parser for one request.
void SetLimits(Parser& parser);

// The reply to a request the parser refused (413, 431 or 400 with a short
// text), or nullopt when there is nothing to answer: the client went away.
std::optional<Context> ReadFailure(const boost::beast::error_code& ec);

// The request as the router and the handlers see it.
Context FromRequest(Request request, Listener listener, std::string peer);

// The reply of a handled Context, its body moved out; status 0 is sent as 200.
Response ToResponse(Context& ctx, unsigned version, bool keep_alive);

}  // namespace HTTPServ::wire
