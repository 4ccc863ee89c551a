// Any text into the URL helpers that read site rows, upstream names, log
// fields and REST parameters: query decoding, the URL test, host
// extraction and the URL parts (libcurl's parser behind them). What
// QueryUnescape decodes, UrlDecode gives back the same; a port that a URL
// names fits its range.
#include "core/futils/urls.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/futils/text.h"
#include "fuzzenv.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::TempRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = futils::UrlDecode(text);
  if (auto strict = futils::QueryUnescape(text); strict && *strict != decoded) std::abort();
  (void)futils::StringIsUrl(text);
  (void)futils::ExtractHostnameFromURL(text);
  (void)futils::ToolCleanUri(text);
  const futils::URLComponents parts = futils::ExtractURLComponents(text);
  if (parts.port < 0 || parts.port > 65535) std::abort();
  // A site row's backend is often stored escaped.
  (void)futils::ExtractURLComponents(decoded);
  return 0;
}
