// The wire half of the HTTP server: how a request read by Beast's parser
// becomes an HttpRequest and how an HttpReply becomes Beast's response. The
// server's connections (httpserver.cpp) run these steps for every request;
// the REST API's wire adapters and the request fuzzer run the same ones.
// It brings Beast: only the servers' .cpp files and the fuzzer include it.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>

#include "core/futils/httpserver.h"

namespace futils::httpwire {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the header limit (1 MiB) and the body limit of a parser for one
// request.
void SetLimits(Parser& parser, std::size_t max_body);

// The reply to a request the parser refused (413, 431 or 400 with a short
// text), or nullopt when there is nothing to answer: the client went away.
std::optional<HttpReply> ReadFailure(const boost::beast::error_code& ec);

// The request as a service sees it, but for its body.
HttpRequest HeadOf(const Request& request, std::string peer);

// The reply on the wire, its body moved out.
Response ToResponse(HttpReply reply, unsigned version, bool keep_alive);

}  // namespace futils::httpwire
