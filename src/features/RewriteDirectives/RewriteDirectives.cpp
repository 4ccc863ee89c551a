/*
 * Turns a site's stored rule list into nginx rewrite lines. Build handles the default page first,
 * then decodes the list and passes each enabled entry through defaults, the flag check and, for
 * list sources, a split into items. Rules collects the output in order: Add writes a rule once
 * both its words pass their checks, and Refuse puts a comment in its place and logs a warning. One
 * bad rule therefore costs only itself, while a list that can't be decoded yields no rules at all.
 */
#include "features/RewriteDirectives/RewriteDirectives.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/algorithm/string/join.hpp>
#include <string_view>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/result.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/nginx/NginxStructs/sitetype.h"
#include "sites/sitehooks/features.h"

namespace RewriteDirectives {

namespace {

using NginxStructs::kDohSite;
constexpr std::string_view kListPrefix = "list:";

using futils::Join;

bool IsFlag(std::string_view flag) {
  return flag == "last" || flag == "break" || flag == "redirect" || flag == "permanent";
}

// A blank or a ";" would end the word and let the rest become directives.
futils::Result<> CheckWord(std::string_view value) {
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be negative
  // and count as control characters.
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f)
      return futils::Fail("value holds white space or a control character");
    if (c == ';') return futils::Fail("value holds \";\"");
  }
  return {};
}

// The target as one nginx word; it may name variables ($1, $arg_x).
futils::Result<std::string> TargetWord(const std::string& target) {
  if (auto ok = CheckWord(target); !ok) return ok.error();
  if (auto ok = futils::CheckNginxValue(target, true); !ok) return ok.error();
  return futils::NginxQuote(target);
}

// Has no CheckNginxValue step as the target does; NginxRegexWord alone decides whether the
// expression can be written, and braces as in "^/a{2}$" are legitimate here.
futils::Result<std::string> SourceWord(const std::string& source) {
  if (auto ok = CheckWord(source); !ok) return ok.error();
  return futils::NginxRegexWord(source);
}

// Keeps references to the tag and the site, so both must outlive it; Build declares the tag first
// for that reason.
class Rules {
 public:
  Rules(const std::string& tag, const NginxStructs::NginxSingleMainConf& site)
      : tag_(tag), site_(site) {}

  std::vector<std::string> lines;

  // Stops at the first word that fails, so a call adds exactly one line, either the rule or its
  // refusal.
  void Add(const futils::PhpRuleEntry& entry, const std::string& source, const std::string& target,
           const std::string& flag) {
    auto from = SourceWord(source);
    if (!from) return Refuse(entry, "source", source, from.error());
    auto to = TargetWord(target);
    if (!to) return Refuse(entry, "target", target, to.error());
    lines.push_back(fmt::format("\trewrite {}\t{}\t{};", *from, *to, flag));
  }

  void Refuse(const futils::PhpRuleEntry& entry, std::string_view what, std::string_view value,
              const futils::Error& why) {
    // The value ends up in a comment line of the configuration, where a raw line break would end
    // the comment and turn the rest into directives.
    const std::string shown = futils::CommentSafe(value);
    rplog::Warn("{} rewrite rule {} of site {} left out: {} {} [{}]", tag_, entry.number, site_.ID,
                what, why.text(), shown);
    lines.push_back(fmt::format("#\trewrite rule {} left out: {} {} [{}]", entry.number, what,
                                why.text(), shown));
  }

 private:
  const std::string& tag_;
  const NginxStructs::NginxSingleMainConf& site_;
};

const re2::RE2& PlainPage() {
  static const re2::RE2 re(R"(^[^\s;{}"'\\]+$)");
  return re;
}

}  // namespace

std::string Build(const NginxStructs::NginxSingleMainConf& site) {
  if (site.Type == kDohSite) return {};
  const std::string tag = futils::GetCalleRuntime();
  Rules rules(tag, site);
  // Names of one or two characters count as not set and leave no comment.
  if (site.Default_page.size() > 2) {
    if (re2::RE2::FullMatch(site.Default_page, PlainPage())) {
      rules.lines.push_back(
          fmt::format("\trewrite ^/$ {} permanent;", futils::NginxQuote("/" + site.Default_page)));
    } else {
      const std::string shown = futils::CommentSafe(site.Default_page);
      rplog::Warn("{} default page of site {} left out: {}", tag, site.ID, shown);
      rules.lines.push_back(fmt::format("#\tdefault page left out: [{}]", shown));
    }
  }
  if (site.Rewrite_rules.empty()) {
    rules.lines.push_back(fmt::format("#\t{} No rewrites rules ({} len)", tag, 0));
    return Join(rules.lines);
  }
  auto list = futils::DecodeRuleList(site.Rewrite_rules);
  if (!list) {
    rplog::Error("{} Unable to deserialize rewrite_rules {}", tag, list.error().text());
    rules.lines.push_back(fmt::format("#\t{} Error decoding rewrite_rules", tag));
    return Join(rules.lines);
  }
  // Counts all decoded entries, including those skipped below as switched off or without a target.
  rules.lines.push_back(fmt::format("#\t{} {} rewrite rules", tag, list->size()));
  std::vector<std::string> descriptions;
  for (const auto& entry : *list) {
    // The stored names run against their use: "pattern" holds the target and "replace" the
    // expression to match.
    const std::string target = entry.Field("pattern");
    if (futils::StrToInt(entry.Field("enable")) == 0 || target.empty()) continue;
    std::string source = entry.Field("replace");
    if (source.empty() || source == "*") source = "^";
    const std::string flag = entry.Field("flag").empty() ? "last" : entry.Field("flag");
    const std::string description = entry.Field("description");
    // Added before the checks that follow, so a refused rule still shows its description.
    if (description.size() > 1) descriptions.push_back("#\t" + futils::CommentSafe(description));
    rplog::Debug("{}: Source=[{}]", tag, futils::CommentSafe(source));
    if (!IsFlag(flag)) {
      rules.Refuse(entry, "flag", flag, futils::Fail("is not last, break, redirect or permanent"));
      continue;
    }
    if (source.find(kListPrefix) == std::string::npos) {
      rules.Add(entry, source, target, flag);
      continue;
    }
    // When "list:" stands anywhere but at the start, the items stay empty and the entry falls into
    // the branch for no matches.
    const std::string_view items = source.starts_with(kListPrefix)
                                       ? std::string_view(source).substr(kListPrefix.size())
                                       : std::string_view();
    // Fewer than four characters after the prefix count as no list: "list:/a" leaves only 2, while
    // "list:/a,/b" leaves 5.
    if (items.size() < 4) {
      rules.lines.push_back(
          fmt::format("# {} ^list:(.+) no matches [{}]", tag, futils::CommentSafe(source)));
      continue;
    }
    // For "/a, /b" the first comma is at 2, giving "/a"; the search resumes at 3, finds no comma
    // and takes the rest, trimmed to "/b". Then at becomes 7, past the size of 6, and the loop
    // ends.
    for (std::size_t at = 0; at <= items.size();) {
      std::size_t comma = items.find(',', at);
      if (comma == std::string_view::npos) comma = items.size();
      rules.Add(entry, std::string(futils::Trim(items.substr(at, comma - at))), target, flag);
      at = comma + 1;
    }
  }
  // All descriptions stand together ahead of the rules, not each beside its own.
  return Join(descriptions) + "\n" + Join(rules.lines);
}

void RegisterHooks() {
  sitehooks::SetSectionWriter(sitehooks::Section::kRewriteDirectives, sitehooks::TextOnly(&Build));
}

}  // namespace RewriteDirectives
