#include "core/futils/serialize.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <cmath>

#include "core/futils/caller.h"
#include "core/log/log.h"

namespace futils {

namespace {

void Encode(const PhpValue& value, std::string& out);

void EncodeString(std::string_view s, std::string& out) {
  fmt::format_to(std::back_inserter(out), "s:{}:\"", s.size());
  out.append(s);
  out.append("\";");
}

void EncodeMap(const PhpValue::Map& map, std::string& out) {
  fmt::format_to(std::back_inserter(out), "a:{}:{{", map.size());
  for (const auto& [key, value] : map) {
    EncodeString(key, out);
    Encode(value, out);
  }
  out.push_back('}');
}

void Encode(const PhpValue& value, std::string& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.append("N;");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "b:1;" : "b:0;");
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          fmt::format_to(std::back_inserter(out), "i:{};", v);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(v)) {
            out.append("d:NAN;");
          } else if (std::isinf(v)) {
            out.append(v > 0 ? "d:INF;" : "d:-INF;");
          } else {
            fmt::format_to(std::back_inserter(out), "d:{};", v);
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          EncodeString(v, out);
        } else if constexpr (std::is_same_v<T, PhpValue::List>) {
          fmt::format_to(std::back_inserter(out), "a:{}:{{", v.size());
          for (std::size_t i = 0; i < v.size(); ++i) {
            fmt::format_to(std::back_inserter(out), "i:{};", i);
            Encode(v[i], out);
          }
          out.push_back('}');
        } else {
          EncodeMap(v, out);
        }
      },
      value.variant());
}

// Recursive-descent reader over the whole text; every read checks the bounds
// first, so a declared length never reaches past the end.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : t_(text) {}

  Result<PhpValue> Value(int depth) {
    if (AtEnd()) return Fault("unexpected end of data");
    const char type = t_[pos_];
    switch (type) {
      case 'N':
        ++pos_;
        if (!Eat(';')) return Fault("expected ';'");
        return PhpValue();
      case 'b': {
        if (!Header('b')) return Fault("expected ':'");
        if (AtEnd()) return Fault("unexpected end of data");
        const char c = t_[pos_];
        if (c != '0' && c != '1') return Fault("invalid boolean");
        ++pos_;
        if (!Eat(';')) return Fault("expected ';'");
        return PhpValue(c == '1');
      }
      case 'i': {
        if (!Header('i')) return Fault("expected ':'");
        auto i = Integer();
        if (!i) return i.error();
        if (!Eat(';')) return Fault("expected ';'");
        return PhpValue(*i);
      }
      case 'd': {
        if (!Header('d')) return Fault("expected ':'");
        auto d = Float();
        if (!d) return d.error();
        return PhpValue(*d);
      }
      case 's': {
        if (!Header('s')) return Fault("expected ':'");
        auto s = String();
        if (!s) return s.error();
        return PhpValue(std::move(*s));
      }
      case 'a':
        if (depth >= kPhpMaxDepth)
          return Fault(fmt::format("nesting deeper than {}", kPhpMaxDepth));
        if (!Header('a')) return Fault("expected ':'");
        return Array(depth + 1);
      default:
        if (type > ' ' && type < 0x7f)
          return Fault(fmt::format("unsupported value type '{}'", type));
        return Fault(fmt::format("unexpected byte 0x{:02x}", static_cast<unsigned char>(type)));
    }
  }

 private:
  bool AtEnd() const { return pos_ >= t_.size(); }

  Error Fault(std::string_view what) const {
    return Fail(fmt::format("php unserialize: {} at offset {}", what, pos_));
  }

  bool Eat(char c) {
    if (AtEnd() || t_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // The type letter and its ":".
  bool Header(char type) { return Eat(type) && Eat(':'); }

  // [+-]?[0-9]+ as a signed 64-bit integer.
  Result<std::int64_t> Integer() {
    const std::size_t start = pos_;
    if (!AtEnd() && t_[pos_] == '+') {
      ++pos_;
      if (!AtEnd() && t_[pos_] == '-') {
        pos_ = start;
        return Fault("invalid integer");
      }
    }
    const char* first = t_.data() + pos_;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(first, t_.data() + t_.size(), v);
    if (ec == std::errc::result_out_of_range) return Fault("integer out of range");
    if (ec != std::errc()) {
      pos_ = start;
      return Fault("invalid integer");
    }
    pos_ += static_cast<std::size_t>(end - first);
    return v;
  }

  // [0-9]+ followed by ":" (the declared length of a string or an array).
  Result<std::size_t> Length() {
    const char* first = t_.data() + pos_;
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(first, t_.data() + t_.size(), v);
    if (ec == std::errc::result_out_of_range) return Fault("length out of range");
    if (ec != std::errc()) return Fault("invalid length");
    pos_ += static_cast<std::size_t>(end - first);
    if (!Eat(':')) return Fault("expected ':'");
    return v;
  }

  Result<double> Float() {
    const std::size_t semi = t_.find(';', pos_);
    if (semi == std::string_view::npos) return Fault("unexpected end of data");
    std::string_view token = t_.substr(pos_, semi - pos_);
    double v = 0;
    if (token == "INF") {
      v = HUGE_VAL;
    } else if (token == "-INF") {
      v = -HUGE_VAL;
    } else if (token == "NAN") {
      v = NAN;
    } else {
      // from_chars would also take "inf" and "nan" spelt otherwise.
      if (token.empty() || token.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
        return Fault("invalid float");
      }
      if (token.front() == '+') token.remove_prefix(1);
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      if (ec == std::errc::result_out_of_range) return Fault("float out of range");
      if (ec != std::errc() || end != token.data() + token.size()) return Fault("invalid float");
    }
    pos_ = semi + 1;
    return v;
  }

  // After "s:": LEN:"<LEN bytes>";
  Result<std::string> String() {
    auto len = Length();
    if (!len) return len.error();
    if (!Eat('"')) return Fault("expected '\"'");
    if (*len > t_.size() - pos_) return Fault("string length runs past the end of data");
    std::string s(t_.substr(pos_, *len));
    pos_ += *len;
    if (!Eat('"')) return Fault("expected '\"'");
    if (!Eat(';')) return Fault("expected ';'");
    return s;
  }

  // After "a:": N:{<key><value>...}
  Result<PhpValue> Array(int depth) {
    auto count = Length();
    if (!count) return count.error();
    if (!Eat('{')) return Fault("expected '{'");
    // The shortest element, "i:0;N;", takes 6 bytes.
    if (*count > (t_.size() - pos_) / 6) return Fault("array length runs past the end of data");
    PhpValue::List list;
    PhpValue::Map map;
    bool is_list = true;
    for (std::size_t i = 0; i < *count; ++i) {
      std::string key;
      bool in_order = false;
      if (!AtEnd() && t_[pos_] == 'i') {
        if (!Header('i')) return Fault("expected ':'");
        auto k = Integer();
        if (!k) return k.error();
        if (!Eat(';')) return Fault("expected ';'");
        in_order = *k >= 0 && static_cast<std::size_t>(*k) == i;
        key = fmt::format("{}", *k);
      } else if (!AtEnd() && t_[pos_] == 's') {
        if (!Header('s')) return Fault("expected ':'");
        auto k = String();
        if (!k) return k.error();
        key = std::move(*k);
      } else {
        return Fault("array key must be an integer or a string");
      }
      auto value = Value(depth);
      if (!value) return value.error();
      if (is_list && !in_order) {
        for (std::size_t j = 0; j < list.size(); ++j)
          map[fmt::format("{}", j)] = std::move(list[j]);
        list.clear();
        is_list = false;
      }
      if (is_list) {
        list.push_back(std::move(*value));
      } else {
        map.insert_or_assign(std::move(key), std::move(*value));
      }
    }
    if (!Eat('}')) return Fault("expected '}'");
    if (is_list) return PhpValue(std::move(list));
    return PhpValue(std::move(map));
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string PhpEncode(const PhpValue& value) {
  std::string out;
  Encode(value, out);
  return out;
}

Result<PhpValue> PhpDecode(std::string_view text) {
  Decoder d(text);
  return d.Value(0);
}

std::string PhpValueText(const PhpValue& value) {
  return std::visit(
      [&value](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          return PhpEncode(value);
        }
      },
      value.variant());
}

std::map<std::string, std::string> UnserializeMap1(std::string_view text) {
  std::map<std::string, std::string> out;
  if (text.empty() || text.find(':') == std::string_view::npos) return out;
  auto decoded = PhpDecode(text);
  if (!decoded) {
    rplog::Error("{} {} [{}]", GetCalleRuntime(), decoded.error().text(), text);
    return out;
  }
  const PhpValue::Map* map = decoded->AsMap();
  if (map == nullptr) return out;
  for (const auto& [key, value] : *map) out.emplace_hint(out.end(), key, PhpValueText(value));
  return out;
}

std::string Serialize(const PhpValue::Map& map) {
  std::string out;
  EncodeMap(map, out);
  return out;
}

Result<PhpValue::Map> Unserialize(std::string_view text) {
  auto decoded = PhpDecode(text);
  if (!decoded) return decoded.error();
  // An empty array reads as a list, but PHP writes an empty map that way.
  if (const auto* list = decoded->AsList(); list != nullptr && list->empty())
    return PhpValue::Map{};
  PhpValue::Map* map = decoded->AsMap();
  if (map == nullptr) return Fail(GetCalleRuntime() + ": invalid data");
  return std::move(*map);
}

std::string SerializeB64Encode(const PhpValue::Map& map) {
  const std::string raw = Serialize(map);
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

}  // namespace futils
