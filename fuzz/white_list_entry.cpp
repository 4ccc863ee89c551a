// Any bytes as the body of "/jsbc/white/add": no crash and no recursion
// beyond the nesting limit; an entry that decodes is stored as a list that
// decodes again to the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/HTTPServ/botroutes.h"
#include "fuzzenv.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::TempRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto entry = HTTPServ::DecodeWhiteListEntry(body);
  if (!entry) return 0;
  const NginxStructs::List<NginxStructs::JSBCWhite> list(
      std::vector<NginxStructs::JSBCWhite>{*entry});
  const std::string stored = NginxStructs::MarshalJSBCWhite(list);
  NginxStructs::List<NginxStructs::JSBCWhite> again;
  if (!NginxStructs::UnmarshalJSBCWhite(stored, again)) std::abort();
  if (again->size() != 1 || again->front() != *entry) std::abort();
  return 0;
}
