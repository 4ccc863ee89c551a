#include "core/futils/serialize.h"

#include "core/futils/caller.h"
#include "core/log/log.h"

namespace futils {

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

}  // namespace futils
