// Any bytes as the body that nginx's bot-check scripts post to
// "/botnet-detector" and "/botnet-checks": no crash, no recursion beyond the
// nesting limit, and the header texts made of the values never grow beyond
// a constant factor of the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "threats/BotNets/BotNets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto payload = BotNets::DecodePostPayload(body);
  if (!payload) return 0;
  std::size_t total = payload->IP.size() + payload->Method.size() + payload->URI.size() +
                      payload->UA.size() + payload->Referer.size();
  for (const auto& [name, value] : payload->Headers) total += name.size() + value.size();
  // A float prints in at most 24 characters; "map[" and "<nil>" are short.
  if (total > 8 * size + 64) std::abort();
  return 0;
}
