#include "core/futils/jsondecode.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

namespace futils {
namespace {

// nlohmann's own tree builder behind a depth counter: the parser itself
// keeps its nesting on the heap, and a false from a start stops it before
// the level is built.
template <class J>
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  DepthLimitedBuilder(J& root, int max_depth, std::size_t input_size)
      : Base(root, false), max_depth_(max_depth), input_size_(input_size) {}

  bool start_object(std::size_t n) { return Enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return Enter() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = ex.what();
    // The parser counts positions from 1, so a cut document fails one past its end.
    if constexpr (requires { ex.byte; }) cut_short_ = ex.byte > input_size_;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool cut_short() const { return cut_short_; }
  const std::string& error() const { return error_; }

 private:
  bool Enter() {
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }

  int max_depth_;
  std::size_t input_size_;
  int depth_ = 0;
  bool too_deep_ = false;
  bool cut_short_ = false;
  std::string error_;
};

template <class J>
Result<J> Decode(std::string_view input, nlohmann::json::input_format_t format, int max_depth) {
  J out;
  DepthLimitedBuilder<J> builder(out, max_depth, input.size());
  bool ok = false;
  try {
    ok = J::sax_parse(input.begin(), input.end(), &builder, format, true);
  } catch (const std::exception& e) {
    // A declared length beyond what a container can hold.
    return Fail(e.what());
  }
  if (builder.too_deep()) return Fail(std::string(kJsonTooDeep));
  if (!ok) {
    std::string text = builder.error().empty() ? std::string("json: parse error") : builder.error();
    if (builder.cut_short()) return Wrap(std::move(text), Fail(std::string(kJsonCutShort)));
    return Fail(std::move(text));
  }
  return out;
}

}  // namespace

Result<nlohmann::json> DecodeJson(std::string_view text, int max_depth) {
  return Decode<nlohmann::json>(text, nlohmann::json::input_format_t::json, max_depth);
}

Result<nlohmann::ordered_json> DecodeOrderedJson(std::string_view text, int max_depth) {
  return Decode<nlohmann::ordered_json>(text, nlohmann::json::input_format_t::json, max_depth);
}

Result<nlohmann::json> DecodeCbor(std::string_view bytes, int max_depth) {
  return Decode<nlohmann::json>(bytes, nlohmann::json::input_format_t::cbor, max_depth);
}

bool IsTooDeep(const Error& e) { return e.Is(kJsonTooDeep); }

bool IsCutShort(const Error& e) { return e.Is(kJsonCutShort); }

}  // namespace futils
