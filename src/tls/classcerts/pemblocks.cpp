#include "tls/classcerts/pemblocks.h"

#include <cstring>

#include "core/futils/base64.h"

namespace classcerts {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr size_t kNone = std::string_view::npos;

// One walk over a text. A block runs from its BEGIN line to the first END
// marker after it, which must name the same type; another BEGIN before that
// END breaks it. Every search goes forward from where the last one of its
// kind stopped, so a walk reads the text a bounded number of times however
// many markers it holds (a text of unclosed BEGIN lines, stored as a
// certificate, used to cost time in the square of its size).
class Walk {
 public:
  explicit Walk(std::string_view text) : text_(text) {}

  // The next decodable block, or nullopt at the end of the text.
  std::optional<PemBlock> Next() {
    while ((pos_ = text_.find(kBegin, pos_)) != kNone) {
      const size_t at = pos_;
      pos_ = at + kBegin.size();
      if (auto block = DecodeAt(at)) return block;
    }
    return std::nullopt;
  }

 private:
  // Decodes the block whose BEGIN marker starts at `at`; on success the
  // walk goes on after its END marker.
  std::optional<PemBlock> DecodeAt(size_t at) {
    const size_t type_start = at + kBegin.size();
    const size_t type_end = text_.find(kDashes, type_start);
    if (type_end == kNone) return std::nullopt;
    // The type ends on the marker's own line.
    if (std::memchr(text_.data() + type_start, '\n', type_end - type_start) != nullptr) {
      return std::nullopt;
    }
    const std::string_view type = text_.substr(type_start, type_end - type_start);
    size_t body = type_end + kDashes.size();
    // Nothing but white space may follow the marker on its line.
    while (body < text_.size() &&
           (text_[body] == ' ' || text_[body] == '\t' || text_[body] == '\r')) {
      ++body;
    }
    if (body < text_.size() && text_[body] != '\n') return std::nullopt;

    const size_t end = EndAtOrAfter(body);
    if (end == kNone || NextBeginAfter(at) < end) return std::nullopt;
    const std::string_view closing = text_.substr(end + kEnd.size());
    if (closing.substr(0, type.size()) != type ||
        closing.substr(type.size(), kDashes.size()) != kDashes) {
      return std::nullopt;
    }
    std::string_view content = text_.substr(body, end - body);
    // Headers ("Proc-Type: ...") end with an empty line before the body.
    if (content.find(':') != kNone) {
      size_t blank = content.find("\n\n");
      if (blank == kNone) blank = content.find("\n\r\n");
      if (blank == kNone) return std::nullopt;
      content = content.substr(blank + 1);
    }
    auto bytes = futils::Base64Decode(content);
    if (!bytes) return std::nullopt;
    pos_ = end + kEnd.size() + type.size() + kDashes.size();
    return PemBlock{std::string(type), std::move(*bytes)};
  }

  // The first END marker at or after `from`; callers ask with growing `from`.
  size_t EndAtOrAfter(size_t from) {
    if (end_ != kNone && (end_ == kUnknown || end_ < from)) end_ = text_.find(kEnd, from);
    return end_;
  }

  // The first BEGIN marker after the one at `at`; callers ask with growing `at`.
  size_t NextBeginAfter(size_t at) {
    if (next_begin_ != kNone && (next_begin_ == kUnknown || next_begin_ <= at)) {
      next_begin_ = text_.find(kBegin, at + 1);
    }
    return next_begin_;
  }

  static constexpr size_t kUnknown = kNone - 1;
  std::string_view text_;
  size_t pos_ = 0;
  size_t end_ = kUnknown;
  size_t next_begin_ = kUnknown;
};

}  // namespace

std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  Walk walk(text);
  while (auto block = walk.Next()) blocks.push_back(std::move(*block));
  return blocks;
}

std::optional<PemBlock> FirstPemBlock(std::string_view text) { return Walk(text).Next(); }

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
