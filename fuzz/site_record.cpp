// Any bytes as a site's JSON cache file ("<id>.json"): the loader that the
// REST routes and the SLA watchdog read sites through, and the decoders of
// the sub-records that travel on their own (backends, cache parameters,
// the bot-check white list, text-to-number maps). Whatever a decoder keeps,
// even from a document it refuses, must encode into a text that decodes
// again and encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzzenv.h"
#include "sites/NginxLocalConf/NginxLocalConf.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace {

using namespace NginxStructs;

template <typename T, typename Encode, typename Decode>
void RoundTrip(std::string_view text, Encode encode, Decode decode) {
  T value{};
  (void)decode(text, value);
  // Most inputs are no JSON at all; the empty value's form is checked once.
  static bool empty_checked = false;
  if (value == T{}) {
    if (empty_checked) return;
    empty_checked = true;
  }
  const std::string once = encode(value);
  T again{};
  if (!decode(once, again)) std::abort();
  if (encode(again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::TempRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  fuzzenv::WriteFile(NginxLocalConf::ConfigPath(7).substr(fuzzenv::TempRoot().size()), text);
  (void)NginxLocalConf::GetConfig(7);

  RoundTrip<NginxSingleMainConf>(
      text, [](const NginxSingleMainConf& r) { return Marshal(r); },
      [](std::string_view t, NginxSingleMainConf& r) { return Unmarshal(t, r); });
  RoundTrip<List<NginxBackends>>(text, &MarshalBackends, &UnmarshalBackends);
  RoundTrip<AdvancedCacheParams>(
      text, [](const AdvancedCacheParams& p) { return MarshalAdvancedCacheParams(p); },
      &UnmarshalAdvancedCacheParams);
  RoundTrip<List<JSBCWhite>>(text, &MarshalJSBCWhite, &UnmarshalJSBCWhite);
  TextIntMap map;
  (void)UnmarshalTextIntMap(text, map);
  return 0;
}
