// Any bytes into the PHP serialize decoder: no crash, no read past the end,
// bounded recursion; what decodes must encode and decode to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/futils/serialize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = futils::PhpDecode(text);
  if (!decoded) return 0;
  const std::string again = futils::PhpEncode(*decoded);
  auto redecoded = futils::PhpDecode(again);
  if (!redecoded) std::abort();
  // NAN never equals itself; compare the texts instead.
  if (futils::PhpEncode(*redecoded) != again) std::abort();
  return 0;
}
