#include "sites/Locations/internal.h"

#include <array>

#include "core/futils/gentext.h"
#include "core/futils/serialize.h"

namespace Locations::internal {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> DecodeTable() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return t;
}

// Bytes nginx rewrites after a backslash, quoted or not: \" \' \\ \t \r \n.
bool NginxUnescapes(char c) {
  return std::string_view("\"'\\trn").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) {
  static constexpr std::array<int, 256> kTable = DecodeTable();
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    std::uint32_t block = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      int v = 0;
      if (c == '=') {
        // Padding only in the last two places of the last block.
        if (!last || j < 2) return std::nullopt;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        v = kTable[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
      }
      block = (block << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>((block >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((block >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(block & 0xff));
  }
  return out;
}

std::map<std::string, std::string> DirectoryOptions(std::string_view options) {
  auto decoded = Base64Decode(options);
  if (!decoded) return {};
  return futils::UnserializeMap1(*decoded);
}

std::string PatternToken(std::string_view value) {
  bool raw = !value.empty();
  for (std::size_t i = 0; raw && i < value.size(); ++i) {
    if (value[i] == '\\') {
      // A backslash must not end the token (it would take the blank or the
      // ";" after it) nor meet a byte that nginx unescapes.
      raw = i + 1 < value.size() && !NginxUnescapes(value[i + 1]) &&
            futils::IsNginxToken(value.substr(i + 1, 1));
      ++i;
    } else {
      raw = futils::IsNginxToken(value.substr(i, 1));
    }
  }
  return raw ? std::string(value) : futils::NginxQuote(value);
}

}  // namespace Locations::internal
