// The wire half of the REST server: how a request read by Beast's parser
// becomes a Context and how a handled Context becomes the reply. The
// server (server.cpp) turns the HTTP server's requests into Contexts and
// back with ToContext and ToReply; the request fuzzer runs the whole way on
// raw bytes, through the same steps of the HTTP server (futils/httpwire.h).
// Only these two files and the fuzzer include Beast through here.
#pragma once

#include <optional>
#include <string>

#include "core/futils/httpserver.h"
#include "core/futils/httpwire.h"
#include "daemon/HTTPServ/router.h"

namespace HTTPServ::wire {

using Request = futils::httpwire::Request;
using Response = futils::httpwire::Response;
using Parser = futils::httpwire::Parser;

// Sets the header and body limits of a parser for one request.
void SetLimits(Parser& parser);

// The reply to a request the parser refused (413, 431 or 400 with a short
// text), or nullopt when there is nothing to answer: the client went away.
std::optional<Context> ReadFailure(const boost::beast::error_code& ec);

// The request as the router and the handlers see it.
Context FromRequest(Request request, Listener listener, std::string peer);
Context ToContext(futils::HttpRequest request, Listener listener);

// The reply of a handled Context, its body moved out; status 0 is sent as 200.
Response ToResponse(Context& ctx, unsigned version, bool keep_alive);
futils::HttpReply ToReply(Context& ctx);

}  // namespace HTTPServ::wire
