// Any text into the address, network and range helpers that every setting,
// site row, REST caller and log field goes through before an address
// reaches a configuration. A parsed address prints as text that parses back
// to the same bytes. A text with a line feed is read as "address\nnetwork"
// as well, for the membership test.
#include "storage/ipclass/addresses.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzzenv.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::TempRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ip = InterfacesTools::ParseIP(text)) {
    if (ip->size() != 4 && ip->size() != 16) std::abort();
    auto again = InterfacesTools::ParseIP(InterfacesTools::IPString(*ip));
    if (!again) std::abort();
    const auto v4 = InterfacesTools::To4(*ip);
    if (*again != *ip && !(v4 && InterfacesTools::To4(*again) == v4)) std::abort();
    (void)ipclass::IsLocalIP(*ip);
    (void)ipclass::decrementIP(*ip);
  }
  (void)ipclass::IsIPAddress(text);
  (void)ipclass::isValidIP(text);
  (void)ipclass::IsIPv6(text);
  (void)ipclass::isValidCIDR(text);
  (void)ipclass::IsValidIpOrCDIR(text);
  (void)ipclass::IsValidIPorCDIRorRange(text);
  if (auto number = ipclass::Ip2long(text)) (void)ipclass::Long2IP(*number);
  (void)ipclass::ExtractIPFromIpPort(text);
  (void)ipclass::HexToNetmask(text);

  if (const std::size_t nl = text.find('\n'); nl != std::string_view::npos) {
    const std::string_view first = text.substr(0, nl);
    const std::string_view second = text.substr(nl + 1);
    (void)ipclass::IsIPInCIDR(first, second);
    (void)ipclass::calculateNetworkAndBroadcast(first, second);
  }
  return 0;
}
