#include "tls/classcerts/pemblocks.h"

#include "core/futils/base64.h"

namespace classcerts {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

// Decodes the block whose "-----BEGIN " starts at `at`; `next` is where the
// walk goes on (just after the marker when the block is broken).
std::optional<PemBlock> DecodeAt(std::string_view text, size_t at, size_t& next) {
  next = at + kBegin.size();
  size_t type_end = text.find(kDashes, next);
  size_t eol = text.find('\n', next);
  if (type_end == std::string_view::npos || (eol != std::string_view::npos && type_end > eol)) {
    return std::nullopt;
  }
  std::string type(text.substr(next, type_end - next));
  size_t body = type_end + kDashes.size();
  // Nothing but white space may follow the marker on its line.
  while (body < text.size() && (text[body] == ' ' || text[body] == '\t' || text[body] == '\r')) {
    ++body;
  }
  if (body < text.size() && text[body] != '\n') return std::nullopt;
  std::string end_marker = "-----END " + type + "-----";
  size_t end = text.find(end_marker, body);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view content = text.substr(body, end - body);
  // Headers ("Proc-Type: ...") end with an empty line before the body.
  if (content.find(':') != std::string_view::npos) {
    size_t blank = content.find("\n\n");
    if (blank == std::string_view::npos) blank = content.find("\n\r\n");
    if (blank == std::string_view::npos) return std::nullopt;
    content = content.substr(blank + 1);
  }
  auto bytes = futils::Base64Decode(content);
  if (!bytes) return std::nullopt;
  next = end + end_marker.size();
  return PemBlock{std::move(type), std::move(*bytes)};
}

}  // namespace

std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    size_t next = pos;
    if (auto block = DecodeAt(text, pos, next)) blocks.push_back(std::move(*block));
    pos = next;
  }
  return blocks;
}

std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    size_t next = pos;
    if (auto block = DecodeAt(text, pos, next)) return block;
    pos = next;
  }
  return std::nullopt;
}

std::string PemEncode(std::string_view type, std::string_view bytes) {
  std::string body = futils::Base64Encode(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace classcerts
