// The code-page table that ModSecurity's SecUnicodeMapFile reads: the table
// the ModSecurity project publishes, embedded byte for byte (CRLF line ends).
#include "waf/ConfiguratorModSecurity/ConfiguratorModSecurity.h"

namespace ConfiguratorModSecurity {
namespace {
constexpr unsigned char kUnicodeMapping[] = {
#include "unicode_mapping.inc"
};
}  // namespace

std::string_view UnicodeMapping() {
  return {reinterpret_cast<const char*>(kUnicodeMapping), sizeof kUnicodeMapping};
}

}  // namespace ConfiguratorModSecurity
