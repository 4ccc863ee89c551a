// The two user-agent parsers of the crawler check, on uap-core's rules:
// the device parsers tell bots (device family "Spider"), the user-agent
// parsers name the family. Rules are compiled once with RE2; one RE2::Set
// per list finds the first matching rule without trying each in turn.
#include <malloc.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cctype>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "threats/BotNets/BotNets.h"
#include "threats/BotNets/internal.h"

namespace BotNets {

namespace {
RE2::Options RuleOptions(bool ignore_case);
}  // namespace

struct UapRules::Impl {
  // A rule is compiled on its own only when the set says it matched, to
  // read its groups: of a thousand rules, traffic meets a few dozen, and
  // each compiled rule holds tens of KB.
  struct Rule {
    std::string pattern;
    bool ignore_case = false;
    std::optional<std::string> replacement;
    std::once_flag once;
    std::unique_ptr<RE2> re;

    const RE2& Compiled() {
      std::call_once(once,
                     [this] { re = std::make_unique<RE2>(pattern, RuleOptions(ignore_case)); });
      return *re;
    }
  };
  std::vector<std::unique_ptr<Rule>> rules;
  std::unique_ptr<RE2::Set> set;  // null when it could not be compiled
};

namespace {

RE2::Options RuleOptions(bool ignore_case) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!ignore_case);
  return o;
}

// uap-core's replacement: "$1".."$9" become the groups (empty when a group
// did not take part), the result is trimmed; without a replacement, the
// first group. An empty result means no answer.
std::optional<std::string> Replace(const std::optional<std::string>& replacement,
                                   const std::vector<re2::StringPiece>& groups) {
  std::string out;
  if (!replacement) {
    if (groups.size() < 2) return std::nullopt;
    out.assign(groups[1].data() == nullptr ? "" : std::string(groups[1]));
  } else {
    const std::string& r = *replacement;
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (r[i] == '$' && i + 1 < r.size() && r[i + 1] >= '1' && r[i + 1] <= '9') {
        const std::size_t g = static_cast<std::size_t>(r[i + 1] - '0');
        if (g < groups.size() && groups[g].data() != nullptr) out.append(groups[g]);
        ++i;
      } else {
        out += r[i];
      }
    }
  }
  out = std::string(futils::Trim(out));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

UapRules::UapRules() : impl_(std::make_unique<Impl>()) {}
UapRules::~UapRules() = default;

std::size_t UapRules::size() const { return impl_->rules.size(); }

std::unique_ptr<UapRules> UapRules::Load(const std::string& path, const std::string& list,
                                         const std::string& replacement) {
  std::unique_ptr<UapRules> out(new UapRules());
  YAML::Node doc;
  try {
    doc = YAML::LoadFile(path);
  } catch (const std::exception& e) {
    out->error_ = e.what();
    return out;
  }
  RE2::Options set_options;
  set_options.set_log_errors(false);
  // The device rules need a budget of about 28 MB to compile (their
  // program holds 12 MB); the rest bounds the set's DFA cache, which grows with every new agent
  // (a few MB for thousands). When a text needs more, Match falls back to
  // the rules one by one.
  set_options.set_max_mem(64 << 20);
  auto set = std::make_unique<RE2::Set>(set_options, RE2::UNANCHORED);
  bool set_usable = true;
  try {
    for (const auto& node : doc[list]) {
      const std::string pattern = node["regex"].as<std::string>("");
      const bool ignore_case = node["regex_flag"].as<std::string>("") == "i";
      // Compiled here only to refuse what RE2 cannot take; see Rule.
      if (pattern.empty() || !RE2(pattern, RuleOptions(ignore_case)).ok()) {
        ++out->skipped_;
        continue;
      }
      // The set takes the case flag inside the pattern; its indexes must
      // follow the rules, so one refusal leaves the set out.
      if (set_usable && set->Add((ignore_case ? "(?i)" : "") + pattern, nullptr) < 0) {
        set_usable = false;
      }
      auto rule = std::make_unique<Impl::Rule>();
      rule->pattern = pattern;
      rule->ignore_case = ignore_case;
      if (const auto r = node[replacement]; r && r.IsScalar()) {
        rule->replacement = r.as<std::string>();
      }
      out->impl_->rules.push_back(std::move(rule));
    }
  } catch (const std::exception& e) {
    out->error_ = e.what();
    out->impl_->rules.clear();
    return out;
  }
  if (set_usable && set->Compile()) out->impl_->set = std::move(set);
  out->loaded_ = true;
  // The refused and probed compilations leave free memory behind: give it
  // back rather than keep it for the life of the process.
  ::malloc_trim(0);
  return out;
}

std::optional<std::string> UapRules::Match(std::string_view text) const {
  const auto& rules = impl_->rules;
  const re2::StringPiece input(text.data(), text.size());
  auto answer = [&](Impl::Rule& rule) -> std::optional<std::string> {
    const RE2& re = rule.Compiled();
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) +
                                         1);
    if (!re.Match(input, 0, input.size(), RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groups.size()))) {
      return std::nullopt;
    }
    auto r = Replace(rule.replacement, groups);
    return r ? r : std::optional<std::string>("");
  };
  if (impl_->set != nullptr) {
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    if (impl_->set->Match(input, &hits, &info)) {
      const int first = *std::min_element(hits.begin(), hits.end());
      return answer(*rules[static_cast<std::size_t>(first)]);
    }
    if (info.kind == RE2::Set::kNoError) return std::nullopt;
    // The set ran out of memory on this text: try the rules one by one.
  }
  for (const auto& rule : rules) {
    if (auto r = answer(*rule)) return r;
  }
  return std::nullopt;
}

namespace {

struct Parsers {
  std::unique_ptr<UapRules> bots;      // device parsers
  std::unique_ptr<UapRules> families;  // user-agent parsers
};

// Never destroyed: the aggregator may match while the process exits.
const Parsers& SystemParsers() {
  static const Parsers* parsers = new Parsers([] {
    const std::string path(kUapRegexesFile);
    Parsers p;
    p.bots = UapRules::Load(path, "device_parsers", "device_replacement");
    p.families = UapRules::Load(path, "user_agent_parsers", "family_replacement");
    if (!p.bots->loaded() || !p.families->loaded()) {
      rplog::Warn("{} user-agent rules unavailable, no agent counts as a bot: {}: {}",
                  futils::GetCalleRuntime(), path,
                  p.bots->loaded() ? p.families->error() : p.bots->error());
    } else if (p.bots->skipped() + p.families->skipped() > 0) {
      rplog::Warn("{} {}: {} patterns RE2 cannot compile were skipped", futils::GetCalleRuntime(),
                  path, p.bots->skipped() + p.families->skipped());
    }
    return p;
  }());
  return *parsers;
}

}  // namespace

namespace {

// The answers of BotFamily by user agent: hundreds of rules run for an agent
// only the first time it comes. Bounded: it starts afresh when full.
class FamilyMemo {
 public:
  std::optional<std::pair<std::string, bool>> Get(std::string_view agent) {
    std::lock_guard lock(mu_);
    const auto it = answers_.find(agent);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }
  void Put(std::string_view agent, const std::pair<std::string, bool>& answer) {
    std::lock_guard lock(mu_);
    if (answers_.size() >= kMost) answers_.clear();
    answers_.emplace(std::string(agent), answer);
  }

 private:
  static constexpr std::size_t kMost = 20000;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::mutex mu_;  // guards answers_
  boost::unordered_flat_map<std::string, std::pair<std::string, bool>, Hash, std::equal_to<>>
      answers_;
};

std::pair<std::string, bool> ParseFamily(std::string_view userAgent) {
  const Parsers& p = SystemParsers();
  if (!p.bots->loaded() || !p.families->loaded()) return {"", false};
  const auto device = p.bots->Match(userAgent);
  if (!device || *device != "Spider") return {"", false};
  std::string family = p.families->Match(userAgent).value_or("");
  if (family.empty()) family = "Other";
  std::transform(family.begin(), family.end(), family.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (family == "googlebot-image" || family == "adsbot-google") family = "googlebot";
  return {family, true};
}

}  // namespace

std::pair<std::string, bool> BotFamily(std::string_view userAgent) {
  static auto* memo = new FamilyMemo();  // never destroyed, like the rules
  if (auto known = memo->Get(userAgent)) return *known;
  auto answer = ParseFamily(userAgent);
  memo->Put(userAgent, answer);
  return answer;
}

}  // namespace BotNets
