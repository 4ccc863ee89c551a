// The wire half of the HTTP server: how a request read by Beast's parser
// becomes an HttpRequest and how an HttpReply becomes Beast's response. The
// server's connections (httpserver.cpp) run these steps for every request;
// the REST API's wire adapters and the request fuzzer run the same ones.
// It brings Beast: only the servers' .cpp files and the fuzzer include it.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "core/futils/httpserver.h"

namespace futils::httpwire {

// A request's body as text, or dropped as it arrives once `drop` is set
// (for a service that reads none). Unlike Beast's string_body it reserves
// nothing for an announced length: memory follows what really came.
struct RequestBody {
  struct value_type {
    std::string text;
    bool drop = false;
  };

  class reader {
   public:
    template <bool kIsRequest, class Fields>
    reader(boost::beast::http::header<kIsRequest, Fields>& /*head*/, value_type& body)
        : body_(body) {}
    void init(const boost::optional<std::uint64_t>& /*length*/, boost::beast::error_code& ec) {
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        if (!body_.drop) body_.text.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Request = boost::beast::http::request<RequestBody>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Parser = boost::beast::http::request_parser<RequestBody>;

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
