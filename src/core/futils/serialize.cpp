/*
 * Turns PHP-serialized settings into maps and rule lists. Each decoding function hands its text to
 * PhpDecode and then looks at which type came out. UnserializeMap1 answers a failure with an empty
 * map, while Unserialize and DecodeRuleList return an Error. Unserialize keeps the values as a
 * tree; the other two reduce them to text through PhpValueText.
 */
#include "core/futils/serialize.h"

#include <algorithm>

#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace futils {

std::map<std::string, std::string> UnserializeMap1(std::string_view text) {
  std::map<std::string, std::string> out;
  // Leaving here keeps plain texts without a colon out of the error log.
  if (text.empty() || text.find(':') == std::string_view::npos) return out;
  auto decoded = PhpDecode(text);
  if (!decoded) {
    rplog::Error("{} {} [{}]", GetCalleRuntime(), decoded.error().text(), text);
    return out;
  }
  const PhpValue::Map* map = decoded->AsMap();
  if (map == nullptr) return out;
  // The source map is already in ascending key order, so the end is the right hint for each
  // insertion.
  for (const auto& [key, value] : *map) out.emplace_hint(out.end(), key, PhpValueText(value));
  return out;
}

Result<PhpValue::Map> Unserialize(std::string_view text) {
  auto decoded = PhpDecode(text);
  if (!decoded) return decoded.error();
  // An empty array reads as a list, but PHP writes an empty map that way.
  if (const auto* list = decoded->AsList(); list != nullptr && list->empty()) {
    return PhpValue::Map{};
  }
  PhpValue::Map* map = decoded->AsMap();
  if (map == nullptr) return Fail(GetCalleRuntime() + ": invalid data");
  return std::move(*map);
}

std::string PhpRuleEntry::Field(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

Result<std::vector<PhpRuleEntry>> DecodeRuleList(std::string_view base64) {
  auto decoded = PhpDecode(Base64Decode(base64).value_or(std::string()));
  if (!decoded) return decoded.error();
  // Builds one entry from a number and its value. The items of an inner list get their positions
  // as field names, so the list ("x") gives field "0" with "x"; a scalar gives no fields.
  auto entry = [](std::int64_t number, const PhpValue& value) {
    PhpRuleEntry e{number, {}};
    if (const auto* m = value.AsMap()) {
      for (const auto& [k, v] : *m) e.fields.emplace(k, Trim(PhpValueText(v)));
    } else if (const auto* l = value.AsList()) {
      for (std::size_t i = 0; i < l->size(); ++i)
        e.fields.emplace(std::to_string(i), Trim(PhpValueText((*l)[i])));
    }
    return e;
  };
  std::vector<PhpRuleEntry> out;
  if (const auto* m = decoded->AsMap()) {
    for (const auto& [key, value] : *m) out.push_back(entry(StrToInt(key), value));
  } else if (const auto* l = decoded->AsList()) {
    for (std::size_t i = 0; i < l->size(); ++i)
      out.push_back(entry(static_cast<std::int64_t>(i), (*l)[i]));
  } else {
    return Fail("php unserialize: not an array");
  }
  // The map yields its keys in text order, "10" before "2", so they are sorted again as numbers.
  // Keys that read as the same number keep their text order.
  std::stable_sort(out.begin(), out.end(), [](const PhpRuleEntry& a, const PhpRuleEntry& b) {
    return a.number < b.number;
  });
  return out;
}

}  // namespace futils
