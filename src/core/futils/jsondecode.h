// The one way in for JSON that comes from outside the daemon: request
// bodies, datagrams, answers of outside services and files that other
// programs write (CBOR state files too). The nesting is counted while the
// text is parsed, before any value is built, so a document nested deeper
// than the limit is refused without recursing anywhere: nothing that later
// walks the value (a dump, a copy, a comparison) can exhaust the stack.
//   auto doc = futils::DecodeJson(ctx.body);
//   if (!doc) return Reply400(doc.error().text());
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/futils/result.h"

namespace futils {

// Levels of objects and arrays an outside document may open; "[[1]]" has 2.
inline constexpr int kJsonMaxDepth = 64;
// A state file of our own may hold outside values a few levels down.
inline constexpr int kStateMaxDepth = 2 * kJsonMaxDepth;

// The error of a document nested deeper than its limit.
inline constexpr std::string_view kJsonTooDeep = "json: nesting too deep";
// What a syntax error wraps when the text ended before the document did.
inline constexpr std::string_view kJsonCutShort = "json: cut short";

// The whole text as one JSON value; a syntax error gives the parser's text
// ("[json.exception.parse_error.101] parse error at line 1, ..."), nesting
// beyond `max_depth` gives kJsonTooDeep.
[[nodiscard]] Result<nlohmann::json> DecodeJson(std::string_view text,
                                                int max_depth = kJsonMaxDepth);
// The same, members kept in the order they came in.
[[nodiscard]] Result<nlohmann::ordered_json> DecodeOrderedJson(std::string_view text,
                                                               int max_depth = kJsonMaxDepth);
// One CBOR value filling all of `bytes`.
[[nodiscard]] Result<nlohmann::json> DecodeCbor(std::string_view bytes,
                                                int max_depth = kJsonMaxDepth);

// True when `e` is the refusal of a document nested too deep.
bool IsTooDeep(const Error& e);
// True when `e` is a document that ended early (a writer that died mid-file).
bool IsCutShort(const Error& e);

}  // namespace futils
