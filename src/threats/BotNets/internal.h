// Pieces of the crawler check that its tests and benchmarks reach directly:
// the crawler table read from its embedded data, and the uap-core rule
// lists.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "threats/BotNets/BotNets.h"

namespace BotNets {

// --- crawler table ----------------------------------------------------------

// One network of a row, parsed once: 4 bytes for IPv4, 16 for IPv6.
struct Network {
  std::vector<std::uint8_t> bytes;
  int prefix = 0;
};

// A name that must begin with `prefix` and end with `domain`.
struct HostPrefix {
  std::string prefix;
  std::string domain;
};

struct CrawlerRow {
  std::vector<std::string> tokens;  // lower case
  std::string family;
  bool ranges = false;  // test the networks first
  bool dns = false;     // then (or only) the reverse name
  std::vector<std::string> cidrs;
  std::vector<Network> networks;
  std::vector<std::string> suffixes;  // a confirmed name ending with one passes
  std::vector<HostPrefix> prefixes;
};

// The 24 rows in their order of precedence, parsed from the embedded data
// on first use.
const std::vector<CrawlerRow>& CrawlerTable();

// Parses the table's data; fails with the reason on a malformed file.
// Networks that do not parse are left out (they would never match).
[[nodiscard]] bool ParseCrawlerTable(std::string_view json, std::vector<CrawlerRow>* rows,
                                     std::string* why);

// Whether a confirmed reverse name passes a row's reverse-DNS texts.
bool NamePasses(const CrawlerRow& row, std::string_view name);

// --- uap-core rules -------------------------------------------------------

// One of uap-core's rule lists (user-agent or device parsers), compiled
// with RE2. Match gives the replacement of the first rule that matches, with
// "$1".."$9" filled as uap-core does, or nullopt when none does.
class UapRules {
 public:
  // Reads `list` ("user_agent_parsers" or "device_parsers") from the
  // yaml file; `replacement` is the member that names the result
  // ("family_replacement", "device_replacement"). A missing or unreadable
  // file gives an empty list (loaded() false); rules RE2 refuses are skipped
  // and counted.
  static std::unique_ptr<UapRules> Load(const std::string& path, const std::string& list,
                                        const std::string& replacement);
  ~UapRules();

  std::optional<std::string> Match(std::string_view text) const;
  bool loaded() const { return loaded_; }
  std::size_t size() const;
  std::size_t skipped() const { return skipped_; }
  std::string error() const { return error_; }

 private:
  struct Impl;
  UapRules();
  std::unique_ptr<Impl> impl_;
  bool loaded_ = false;
  std::size_t skipped_ = 0;
  std::string error_;
};

// The system's uap-core file.
inline constexpr std::string_view kUapRegexesFile = "/usr/share/uap-core/regexes.yaml";

// --- remembered checks -------------------------------------------------------

// What a crawler check found for one user agent and address, kept two hours.
// The persistent cache's file holds each under "UAStat" followed by the MD5
// of the agent and the address (a BotStats object); in memory they are kept
// compact: a busy site meets tens of thousands of pairs, and as JSON values
// each cost a kilobyte. `agent` is the agent as the check saw it.
struct CheckFacts {
  std::string_view agent;
  std::string_view family;
  bool is_bot = false;
  bool trusted = false;
};
// `key_agent` and `ip` make the key; `facts.agent` is stored.
void RememberCheck(std::string_view key_agent, std::string_view ip, const CheckFacts& facts);
// The remembered check when it answers for this address: same address and an
// agent of at least 3 characters. The texts are filled only for a bot.
std::optional<BotStats> RecallCheck(std::string_view key_agent, std::string_view ip);
// Forgets every remembered check.
void ForgetChecksForTest();

// --- bot statistics ----------------------------------------------------------

using Slot = std::map<std::string, BotStats>;  // row key -> row
using Slots = std::map<std::int64_t, Slot>;

struct BotStatsState {
  std::mutex mu;  // the bot statistics lock: guards slots, loaded and dirty
  Slots slots;
  bool loaded = false;
  bool dirty = false;

  // One flag for both flushes: they would otherwise write the same closed
  // slots twice.
  std::atomic<int> flushing{0};
};
// A part of the package's one state object.
BotStatsState& BotStatsFields();

}  // namespace BotNets
