// Decoding of the bot-check body that the generated Lua posts.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/futils/jsondecode.h"
#include "threats/BotNets/BotNets.h"

namespace BotNets {

namespace {

// A header value in its text form: texts as they are, a list (a header
// received twice) as "[a b]", other values as they print.
std::string TextOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += TextOf(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + TextOf(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::number_float:
      return fmt::format("{}", v.get<double>());
    default:
      return v.dump();
  }
}

// A site id as a number that fits: a float beyond the integers converts to
// nothing defined.
futils::Result<std::int64_t> ServiceIdOf(const nlohmann::json& v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -kLimit && d < kLimit) {
      return static_cast<std::int64_t>(d);
    }
  }
  if (v.is_number()) return futils::Fail("bot check serviceid is out of range: " + v.dump());
  return futils::Fail("bot check serviceid is not a number");
}

}  // namespace

futils::Result<PostPayload> DecodePostPayload(std::string_view body) {
  auto decoded = futils::DecodeJson(body);
  if (!decoded) return decoded.error();
  try {
    const nlohmann::json& doc = *decoded;
    if (!doc.is_object()) return futils::Fail("bot check body is not a JSON object");
    PostPayload p;
    auto text = [&doc](const char* key, std::string& field) {
      if (auto it = doc.find(key); it != doc.end() && !it->is_null()) it->get_to(field);
    };
    text("ip", p.IP);
    text("method", p.Method);
    text("uri", p.URI);
    // Header values: a header sent twice comes as a list.
    for (auto [key, field] : {std::pair{"ua", &p.UA}, std::pair{"referer", &p.Referer}}) {
      if (auto it = doc.find(key); it != doc.end() && !it->is_null()) *field = TextOf(*it);
    }
    if (auto it = doc.find("serviceid"); it != doc.end() && !it->is_null()) {
      auto id = ServiceIdOf(*it);
      if (!id) return id.error();
      p.Serviceid = *id;
    }
    if (auto it = doc.find("headers"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) return futils::Fail("bot check headers are not a JSON object");
      for (const auto& [name, value] : it->items()) p.Headers.emplace_back(name, TextOf(value));
    }
    return p;
  } catch (const std::exception& e) {
    return futils::Fail(e.what());
  }
}

}  // namespace BotNets
