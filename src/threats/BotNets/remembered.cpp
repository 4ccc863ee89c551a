// The crawler checks remembered per user agent and address: a map from the
// key's MD5 to a few facts, with each agent and family text kept once.
#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "core/CacheMem/CacheMem.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "threats/BotNets/internal.h"

namespace BotNets {
namespace {

using Clock = CacheMem::ExpiringCache::Clock;
using Key = std::array<std::uint8_t, 16>;
using Text = std::shared_ptr<const std::string>;

// Its length is what Take cuts off a key before reading the digits, so KeyText and Take have to
// agree on it.
constexpr std::string_view kPrefix = "UAStat";
constexpr auto kLifetime = std::chrono::hours(2);
// Expired checks can stay in memory for longer than this, since a sweep runs only inside Put; Get
// and Items pass over them meanwhile.
constexpr auto kSweepEvery = std::chrono::minutes(10);

struct KeyHash {
  using is_avalanching = std::true_type;  // an MD5 is spread already
  std::size_t operator()(const Key& k) const {
    std::size_t h = 0;
    // The first bytes of the digest serve as the hash; memcpy avoids reading the byte array
    // through a pointer of another type.
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct Facts {
  Text agent;
  Text family;
  // Kept beside the key because Get compares it with the address asked for.
  std::string ip;
  Clock::time_point expires;
  bool is_bot = false;
  bool trusted = false;
};

// Upper-case digits give -1 too, so ParseKey accepts just the form that KeyText writes.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 16 bytes of 32 lower-case hex digits; false for anything else.
bool ParseKey(std::string_view hex, Key* key) {
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < key->size(); ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*key)[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::string KeyText(const Key& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(kPrefix);
  for (std::uint8_t b : key) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

Key MakeKey(std::string_view agent, std::string_view ip) {
  std::string text(agent);
  text.append(ip);
  Key key{};
  (void)ParseKey(futils::Md5String(text), &key);
  return key;
}

// Put, Get, Items and Clear take the lock themselves and Take relies on Put for it, so none of
// them may be called with it held. Writers lock exclusively, Get and Items share.
class Memory {
 public:
  void Put(const Key& key, std::string_view agent, std::string_view family, std::string_view ip,
           bool is_bot, bool trusted, Clock::time_point expires) {
    const auto now = futils::Now();
    std::unique_lock lock(mu_);
    // next_sweep_ starts at the epoch, so the first Put sweeps as well. The sweep has to come
    // before facts_[key]: it moves or erases entries, which would leave the reference f dangling,
    // and a new entry's unset expiry would count as expired.
    if (now >= next_sweep_) Sweep(now);
    Facts& f = facts_[key];
    f.agent = Intern(agent);
    f.family = Intern(family);
    f.ip.assign(ip);
    f.expires = expires;
    f.is_bot = is_bot;
    f.trusted = trusted;
  }

  std::optional<BotStats> Get(const Key& key, std::string_view ip) const {
    const auto now = futils::Now();
    std::shared_lock lock(mu_);
    const auto it = facts_.find(key);
    if (it == facts_.end()) return std::nullopt;
    const Facts& f = it->second;
    // An entry at its exact expiry time no longer answers.
    if (f.expires <= now || f.ip != ip || f.agent->size() < 3) return std::nullopt;
    BotStats s;
    s.IsBot = f.is_bot;
    s.Trusted = f.trusted;
    // For an agent that is no bot the caller gets just the two flags; the texts stay empty.
    if (!f.is_bot) return s;
    // The texts are copied, so the result does not depend on the entry after the lock is released.
    s.UserAgent = *f.agent;
    s.Family = *f.family;
    s.IpAddress = f.ip;
    return s;
  }

  std::vector<CacheMem::ExpiringCache::Item> Items() const {
    const auto now = futils::Now();
    std::vector<CacheMem::ExpiringCache::Item> items;
    std::shared_lock lock(mu_);
    items.reserve(facts_.size());
    for (const auto& [key, f] : facts_) {
      if (f.expires <= now) continue;
      BotStats s;
      s.UserAgent = *f.agent;
      s.Family = *f.family;
      s.IpAddress = f.ip;
      s.IsBot = f.is_bot;
      s.Trusted = f.trusted;
      items.push_back({KeyText(key), std::make_shared<const nlohmann::json>(s), f.expires});
    }
    return items;
  }

  // An entry of the file; one whose members are not what a check stores is
  // left out, as it would never answer.
  void Take(const CacheMem::ExpiringCache::Item& item) {
    Key key{};
    // The key must begin with kPrefix, as just its length is cut off; a key shorter than that
    // makes substr throw.
    if (!ParseKey(std::string_view(item.key).substr(kPrefix.size()), &key) ||
        item.value == nullptr || !item.value->is_object()) {
      return;
    }
    const nlohmann::json& j = *item.value;
    auto member = [&j](const char* name) -> const nlohmann::json* {
      const auto it = j.find(name);
      // A null member counts as missing, so family, is_bot and trusted may be either; agent and
      // address are required.
      return it == j.end() || it->is_null() ? nullptr : &*it;
    };
    const nlohmann::json* agent = member("useragent");
    const nlohmann::json* ip = member("ipaddress");
    const nlohmann::json* family = member("family");
    const nlohmann::json* is_bot = member("is_bot");
    const nlohmann::json* trusted = member("trusted");
    if (agent == nullptr || !agent->is_string() || ip == nullptr || !ip->is_string() ||
        (family != nullptr && !family->is_string()) ||
        (is_bot != nullptr && !is_bot->is_boolean()) ||
        (trusted != nullptr && !trusted->is_boolean())) {
      return;
    }
    // The key comes from the item and is not computed again, because the stored agent may differ
    // from the one that made the key. The item's own expiry is passed on, so loading does not
    // start a new two hours.
    Put(key, agent->get_ref<const std::string&>(),
        family == nullptr ? "" : family->get_ref<const std::string&>(),
        ip->get_ref<const std::string&>(), is_bot != nullptr && is_bot->get<bool>(),
        trusted != nullptr && trusted->get<bool>(), item.expires);
  }

  void Clear() {
    std::unique_lock lock(mu_);
    facts_.clear();
    texts_.clear();
  }

 private:
  // With the lock held.
  Text Intern(std::string_view text) {
    const auto it = texts_.find(text);
    if (it != texts_.end()) return it->second;
    auto owned = std::make_shared<const std::string>(text);
    // The map key is a view into the string that the mapped pointer owns. That string lives on the
    // heap and stays in place when the table grows, so the view holds as long as the entry does.
    texts_.emplace(std::string_view(*owned), owned);
    return owned;
  }

  // With the lock held: drops the expired checks and the texts no check
  // holds any more.
  void Sweep(Clock::time_point now) {
    next_sweep_ = now + kSweepEvery;
    // Facts go first, since dropping them releases their texts. An agent held by two checks has a
    // use count of 3; once both are gone it is 1, the table's own, and the next line removes it.
    // The count can be relied on because the lock is exclusive and no Text leaves this class.
    boost::unordered::erase_if(facts_, [now](const auto& kv) { return kv.second.expires <= now; });
    boost::unordered::erase_if(texts_, [](const auto& kv) { return kv.second.use_count() == 1; });
  }

  mutable std::shared_mutex mu_;  // guards facts_, texts_ and next_sweep_
  boost::unordered_flat_map<Key, Facts, KeyHash> facts_;
  boost::unordered_flat_map<std::string_view, Text, TextHash, std::equal_to<>> texts_;
  Clock::time_point next_sweep_{};
};

// Never destroyed, like the caches: the aggregator may check while the
// process exits. Registered with the persistent cache on first use, which
// hands over the entries its file brought.
Memory& Remembered() {
  static auto* memory = new Memory();
  static std::once_flag registered;
  // The callbacks use `memory` directly: one that went through Remembered() during registration
  // would enter the same call_once again and deadlock.
  std::call_once(registered, [] {
    CacheMem::AddPersistentPart(
        {std::string(kPrefix), [] { return memory->Items(); },
         [](const CacheMem::ExpiringCache::Item& item) { memory->Take(item); },
         [] { memory->Clear(); }});
  });
  return *memory;
}

}  // namespace

// The lifetime starts now, and a repeated check for the same key replaces the facts and starts it
// anew.
void RememberCheck(std::string_view key_agent, std::string_view ip, const CheckFacts& facts) {
  Remembered().Put(MakeKey(key_agent, ip), facts.agent, facts.family, ip, facts.is_bot,
                   facts.trusted, futils::Now() + kLifetime);
}

std::optional<BotStats> RecallCheck(std::string_view key_agent, std::string_view ip) {
  return Remembered().Get(MakeKey(key_agent, ip), ip);
}

// The registration with the persistent cache stays in place; just the entries and their texts go.
void ForgetChecksForTest() { Remembered().Clear(); }

}  // namespace BotNets
