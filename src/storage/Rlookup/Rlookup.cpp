/*
 * Finds the host name of an address and accepts it only when that name resolves back to the same
 * address. GetPTR answers from DNSMem when it can and otherwise runs reverseLookupVerified with a
 * two-second limit, storing confirmed names only. Errors travel up as futils::Result until GetPTR,
 * which logs them at debug level and returns an empty string instead.
 */
#include "storage/Rlookup/Rlookup.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/DNSMem/DNSMem.h"
#include "core/futils/caller.h"
#include "core/log/log.h"
#include "storage/dnsclient/resolver.h"

namespace Rlookup {

namespace {

// 16 bytes, IPv4 as IPv4-mapped IPv6, so both forms compare equal.
std::optional<std::array<unsigned char, 16>> Parse(const std::string& text) {
  std::array<unsigned char, 16> out{};
  if (inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) != 1) return std::nullopt;
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, v4, 4);
  return out;
}

// "invalid IP: %q": the text quoted with escapes.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

futils::Result<std::string> reverseLookupVerified(std::string_view address,
                                                  std::chrono::milliseconds timeout) {
  const std::string text(address);
  const auto ip = Parse(text);
  if (!ip) return futils::Fail("invalid IP: " + Quoted(text));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto names = dnsclient::LookupAddr(text, deadline);
  if (!names) return names.error();
  if (names->empty()) return futils::Fail(fmt::format("no PTR record for {}", text));
  for (std::string name : *names) {
    if (name.ends_with('.')) name.pop_back();
    auto addresses = dnsclient::LookupIP(name, deadline);
    // A name that does not resolve does not end the search, since a later PTR name may still
    // confirm.
    if (!addresses) continue;
    for (const std::string& a : *addresses) {
      // Comparing bytes lets different spellings of one IPv6 address match. An answer that does
      // not parse is nullopt and cannot equal ip, which holds a value here.
      if (Parse(a) == ip) return Lower(name);
    }
  }
  return futils::Fail(fmt::format("PTR exists but forward-verify failed for {}", text));
}

std::string GetPTR(std::string_view address) {
  const std::string key = fmt::format("reverse-{}", address);
  if (auto hit = DNSMem::Get(key); hit != nullptr && hit->is_string()) {
    return hit->get<std::string>();
  }
  auto name = reverseLookupVerified(address, std::chrono::seconds(2));
  if (!name) {
    rplog::Debug("{} Error getting PTR for ip: {}", futils::GetCalleRuntime(), address);
    return {};
  }
  if (name->empty()) {
    rplog::Debug("{} Error no PTR record for: {}", futils::GetCalleRuntime(), address);
    return {};
  }
  const std::string lower = Lower(*name);
  DNSMem::Set(key, lower);
  return lower;
}

}  // namespace Rlookup
