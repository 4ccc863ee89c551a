// The crawler table: 24 rows of user-agent tokens, the family each returns
// and the operator's verification data (published networks, reverse-name
// texts), kept in share/botnets/crawlers.json and compiled in.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/futils/caller.h"
#include "core/futils/jsondecode.h"
#include "core/log/log.h"
#include "storage/Rlookup/Rlookup.h"
#include "storage/ipclass/InterfacesTools/addresses.h"
#include "threats/BotNets/BotNets.h"
#include "threats/BotNets/internal.h"

namespace BotNets {

namespace {

// Plain bytes without a terminating NUL, so their length has to come from sizeof.
constexpr unsigned char kCrawlerData[] = {
#include "botnets_crawlers.inc"
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 may be as plain char.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<Network> ParseNetwork(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = InterfacesTools::ParseIP(cidr.substr(0, slash));
  const std::string_view len = cidr.substr(slash + 1);
  // At most three digits and no sign keep the value between 0 and 999, so atoi cannot overflow;
  // the check against the address size then refuses, say, 33 for a four-byte address.
  if (!ip || len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  const int prefix = std::atoi(std::string(len).c_str());
  if (prefix > static_cast<int>(ip->size()) * 8) return std::nullopt;
  return Network{std::move(*ip), prefix};
}

// Compares byte by byte until the prefix is used up. For /20 two bytes are compared whole, then
// bits is 4 and the mask 0xf0 compares the upper half of the third. A prefix of 0 matches every
// address of the same length.
bool Contains(const Network& net, const InterfacesTools::IP& ip) {
  if (net.bytes.size() != ip.size()) return false;
  int bits = net.prefix;
  for (std::size_t i = 0; i < ip.size() && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((ip[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// An IPv4 client (also in its IPv4-mapped form) is only ever inside an IPv4
// network, an IPv6 client only inside an IPv6 one.
bool InRanges(const CrawlerRow& row, std::string_view address) {
  const auto ip = InterfacesTools::ParseIP(address);
  if (!ip) return false;
  const auto v4 = InterfacesTools::To4(*ip);
  // The reference points into one of the two locals above, so nothing is copied and both must
  // outlive the search.
  const InterfacesTools::IP& probe = v4 ? *v4 : *ip;
  return std::any_of(row.networks.begin(), row.networks.end(),
                     [&](const Network& n) { return Contains(n, probe); });
}

// A missing key gives an empty list, but a value that is not a list of strings throws, which
// ParseCrawlerTable turns into its failure result.
std::vector<std::string> Strings(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  if (auto it = j.find(key); it != j.end()) out = it->get<std::vector<std::string>>();
  return out;
}

std::vector<std::string> CidrsOf(std::string_view family) {
  for (const CrawlerRow& row : CrawlerTable()) {
    // These are the texts as the data gives them, including any that did not parse into a network.
    if (row.family == family) return row.cidrs;
  }
  return {};
}

}  // namespace

bool ParseCrawlerTable(std::string_view json, std::vector<CrawlerRow>* rows, std::string* why) {
  try {
    const auto doc = futils::DecodeJson(json).value();
    // Rows collect here and reach the caller at the very end, so a failure halfway leaves *rows
    // untouched.
    std::vector<CrawlerRow> out;
    for (const auto& j : doc) {
      CrawlerRow row;
      for (const std::string& t : Strings(j, "tokens")) row.tokens.push_back(Lower(t));
      row.family = j.at("family").get<std::string>();
      const std::string test = j.at("test").get<std::string>();
      // The test text must match exactly: "dns,ranges" sets neither flag and fails the whole
      // table.
      row.ranges = test == "ranges" || test == "ranges,dns";
      row.dns = test == "dns" || test == "ranges,dns";
      if (!row.ranges && !row.dns) {
        *why = "row " + row.family + ": unknown test \"" + test + "\"";
        return false;
      }
      row.cidrs = Strings(j, "ranges");
      for (const std::string& c : row.cidrs) {
        if (auto net = ParseNetwork(c)) row.networks.push_back(std::move(*net));
      }
      row.suffixes = Strings(j, "dns");
      if (auto it = j.find("prefixes"); it != j.end()) {
        for (const auto& p : *it) {
          row.prefixes.push_back(
              {p.at("prefix").get<std::string>(), p.at("domain").get<std::string>()});
        }
      }
      // Without a token a row could never match an agent, so it is refused as an error in the
      // data.
      if (row.tokens.empty()) {
        *why = "row " + row.family + " has no token";
        return false;
      }
      out.push_back(std::move(row));
    }
    *rows = std::move(out);
    return true;
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
}

const std::vector<CrawlerRow>& CrawlerTable() {
  // Never destroyed: the aggregator may read it while the process exits.
  static const auto* table = new std::vector<CrawlerRow>([] {
    // Stays empty when parsing fails; isVerifiableFamily then recognises no crawler and the
    // address lists come back empty.
    std::vector<CrawlerRow> rows;
    std::string why;
    const std::string_view data(reinterpret_cast<const char*>(kCrawlerData), sizeof kCrawlerData);
    if (!ParseCrawlerTable(data, &rows, &why)) {
      // Only a broken build gets here: the data is compiled in.
      rplog::Error("{} crawler table unreadable: {}", futils::GetCalleRuntime(), why);
    }
    return rows;
  }());
  return *table;
}

bool NamePasses(const CrawlerRow& row, std::string_view name) {
  if (name.empty()) return false;
  for (const std::string& s : row.suffixes) {
    if (name.ends_with(s)) return true;
  }
  for (const HostPrefix& p : row.prefixes) {
    // The length check keeps prefix and domain from sharing characters: with "ab." and "b.c" the
    // name "ab.c" begins and ends correctly, but its 4 characters are fewer than the 6 required.
    if (name.size() >= p.prefix.size() + p.domain.size() && name.starts_with(p.prefix) &&
        name.ends_with(p.domain)) {
      return true;
    }
  }
  return false;
}

// The first row with a token in the agent decides, even if its check fails; later rows are not
// tried, so the table's order matters. An empty family means no crawler was named, while a family
// with false means the agent claims one that was not confirmed.
std::pair<std::string, bool> isVerifiableFamily(std::string_view userAgent, std::string_view IP) {
  const std::string ua = Lower(userAgent);
  for (const CrawlerRow& row : CrawlerTable()) {
    const bool named = std::any_of(row.tokens.begin(), row.tokens.end(), [&](const std::string& t) {
      return ua.find(t) != std::string::npos;
    });
    if (!named) continue;
    // A network match answers without a reverse lookup. On a miss, a row that also has dns goes on
    // to the name.
    if (row.ranges && InRanges(row, IP)) return {row.family, true};
    if (!row.dns) return {row.family, false};
    return {row.family, NamePasses(row, Rlookup::GetPTR(IP))};
  }
  return {"", false};
}

std::vector<std::string> BotGoogleSrcIP() { return CidrsOf("googlebot"); }
std::vector<std::string> ChatGptBotsSrc() { return CidrsOf("chatgpt"); }
std::vector<std::string> DuckDuckBotSrc() { return CidrsOf("duckduckbot"); }

}  // namespace BotNets
