// Any bytes as the fingerprint document a browser posts (the base64 text of
// "/fingerprint/post/{id}" once decoded): no crash and no recursion beyond
// the nesting limit; a record that decodes encodes into a text that decodes
// to the same record, and its stored copy stays within a constant factor of
// the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/futils/jsonwriter.h"
#include "threats/aFingerprint/aFingerprint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = aFingerprint::DecodeFingerprint(text);
  if (!record) return 0;
  const std::string once = futils::JsonText(aFingerprint::Encode(*record));
  // The 35 components at their zero values cost a few KB whatever came in.
  if (once.size() > 8 * size + 8192) std::abort();
  auto again = aFingerprint::DecodeFingerprint(once);
  if (!again) std::abort();
  if (futils::JsonText(aFingerprint::Encode(*again)) != once) std::abort();
  return 0;
}
