/*
 * Writes the response-header directives of a site in two groups: fixed security headers with the
 * CSP and Permissions-Policy lines, and the header rules that the administrator defined. Both
 * stored lists are base64 of serialized data; they are decoded, filtered entry by entry and
 * rendered as nginx lines, and a name or value that could not stand in the configuration becomes a
 * comment and a warning through LeftOut. Security and Directives are the entry points set as
 * hooks, with headerPermissionsPolicy and ProxyHeadersRules doing the parsing behind them. No
 * state is kept between calls.
 */
#include "features/ConfiguratorHeaders/ConfiguratorHeaders.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "features/ConfiguratorCSP/ConfiguratorCSP.h"
#include "sites/sitehooks/proxy.h"

namespace ConfiguratorHeaders {
namespace {

using futils::PhpValue;

// RFC 9110 token: the only form a field name may take.
bool IsHttpToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char
    // takes for bytes above 0x7f on some platforms.
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Feature names become keys of the Permissions-Policy value unquoted, so only small letters,
// digits and hyphens pass; "Camera" is refused.
bool IsFeatureName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Returns the comment that takes the place of the directive, so the administrator sees the
// omission in the generated file as well as in the log. Value and reason both pass through
// CommentSafe, as either may contain text from the stored rule.
std::string LeftOut(const std::string& tag, std::string_view what, std::string_view value,
                    std::string_view why) {
  const std::string shown = futils::CommentSafe(value);
  rplog::Warn("{} {} {} left out: {}", tag, what, shown, why);
  return fmt::format("#\t{} {} left out: {}", what, shown, futils::CommentSafe(why));
}

// One rule of the console, its members as text; rules whose numbers read
// the same are one rule.
using Rule = std::map<std::string, std::string>;

// Members of a later entry with the same number overwrite those of the earlier one, and members it
// lacks are kept. A value that is not a map adds no rule at all.
void MergeRule(std::map<std::int64_t, Rule>& rules, std::int64_t number, const PhpValue& value) {
  const auto* members = value.AsMap();
  if (members == nullptr) return;
  Rule& rule = rules[number];
  for (const auto& [name, member] : *members) rule[name] = futils::PhpValueText(member);
}

// An absent member reads as empty text, so callers need no separate check for incomplete rules.
std::string Member(const Rule& rule, const char* name) {
  const auto it = rule.find(name);
  return it == rule.end() ? std::string() : it->second;
}

}  // namespace

// Makes one nginx argument out of free text. Control characters go first, line breaks among them,
// then outer blanks, then surrounding double quotes and after them single quotes. So "'no store'"
// inside double quotes ends up as no store, which is then quoted afresh because of its blank.
std::string QuotedValue(std::string_view value) {
  std::string clean;
  for (const char c : value) {
    // The cast keeps bytes from 0x80 upward, so UTF-8 text survives; as signed values they would
    // fall below 0x20 and be dropped.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean.push_back(c);
  }
  std::string_view v = futils::Trim(clean);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  // A plain token is returned bare. ProxyHeadersRules relies on this when it compares the result
  // with REMOVE.
  if (futils::IsNginxToken(v)) return std::string(v);
  return futils::NginxQuote(v);
}

// The stored keys have the form "mode:feature" and the values switch them on. All enabled entries
// are folded into one allow list per feature and written as a single header. With "self:camera"
// and "deny:geolocation" enabled the value is camera=(self),geolocation=().
std::string headerPermissionsPolicy(const NginxStructs::NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  if (site.FilterPermPolicy == 0) return "#\tPermission Policy Header not enabled for this site";
  rplog::Debug("Parsing Permission Policy Header");
  const std::string decoded = futils::Base64Decode(site.FPermPolicy).value_or("");
  if (decoded.size() < 8) {
    rplog::Error("Permission Policy Header Not enough data");
    return "#\tPermission Policy Header Not enough data";
  }
  const auto entries = futils::UnserializeMap1(decoded);
  if (entries.empty()) {
    rplog::Debug("Parsing Permission Policy Header UnserializeMap1 return no row");
    return "#\tParsing Permission Policy Header UnserializeMap1 return no row";
  }
  std::vector<std::string> lines;
  // The sorted map keeps the order of features stable, so an unchanged setting produces the same
  // line on each build.
  std::map<std::string, std::string> features;  // feature -> allow list
  for (const auto& [key, on] : entries) {
    if (futils::StrToInt64(on) == 0) continue;
    // The search starts at the second character, so a key that begins with a colon does not yield
    // an empty mode. For "self:camera" the colon is at 4, which gives mode "self" and feature
    // "camera".
    const auto colon = key.find(':', 1);
    if (colon == std::string::npos || colon + 1 == key.size()) continue;
    const std::string mode = key.substr(0, colon);
    const std::string feature = key.substr(colon + 1);
    // Keys with an unknown mode are passed over silently, unlike bad feature names, which leave a
    // comment.
    if (mode != "self" && mode != "allow" && mode != "deny") continue;
    if (!IsFeatureName(feature)) {
      lines.push_back(LeftOut(tag, "Permissions-Policy feature", feature, "not a feature name"));
      continue;
    }
    // The lookup creates the feature with an empty list. For "deny" that entry is the result
    // itself: it is rendered as "()", which allows no origin, and it keeps the features map from
    // counting as empty.
    std::string& list = features[feature];
    if (mode == "self") {
      list = list.empty() ? "self" : list + " self";
    } else if (mode == "allow") {
      list = "*";
    } else {
      list.clear();
    }
  }
  if (features.empty()) {
    rplog::Debug("Parsing Permission Policy Header loop return no row");
    lines.push_back("#\tParsing Permission Policy Header loop return no row");
    return futils::Join(lines);
  }
  std::vector<std::string> items;
  for (const auto& [feature, list] : features)
    items.push_back(fmt::format("{}=({})", feature, list));
  // The whole header is quoted as one argument, since the allow lists may contain blanks. Comments
  // for refused features already stand before it in lines.
  lines.push_back(fmt::format(
      "\tmore_set_headers {};",
      futils::NginxQuote(fmt::format("Permissions-Policy: {}", fmt::join(items, ",")))));
  return futils::Join(lines);
}

// These lines stand in the server block. A location with an add_header of its
// own (location / always has X-service-id) drops every inherited add_header,
// while headers-more lines of the server reach every location: so no
// add_header here.
std::string Security(const NginxStructs::NginxSingleMainConf& site) {
  std::vector<std::string> lines{"\tmore_set_headers \"X-Content-Type-Options: nosniff\";"};
  if (site.RestrictIFrames == 1) {
    lines.push_back("\tmore_set_headers \"X-Frame-Options: SAMEORIGIN\";");
  }
  if (site.XSSBrowser == 1) {
    lines.push_back("\tmore_set_headers \"X-XSS-Protection: 1; mode=block\";");
  }
  if (site.ReferrerPolicy == 1) {
    lines.push_back("\tmore_set_headers \"Referrer-Policy : strict-origin-when-cross-origin\";");
  }
  if (site.EnableCSP == 1) lines.push_back(ConfiguratorCSP::Build(site));
  // Added without a condition: when the policy is off or unusable the function returns a comment
  // line, which is harmless here.
  lines.push_back(headerPermissionsPolicy(site));
  return futils::Join(lines);
}

// Decodes the rules, merges them by number and writes one directive for each enabled, valid rule.
// Descriptions are collected apart from directives, so they all stand in a block above them,
// followed by the count line, the rules in ascending number and the service ID.
std::string ProxyHeadersRules(const NginxStructs::NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  if (site.Header_rules.size() < 5) return fmt::format("#\t  {}:Header rules is empty", tag);
  auto top = futils::PhpDecode(futils::Base64Decode(site.Header_rules).value_or(""));
  // A decoded scalar is turned into an error here, so the code below can rely on having either a
  // map or a list.
  if (top && !top->AsMap() && !top->AsList()) top = futils::Fail(tag + ": invalid data");
  if (!top) {
    rplog::Error("{} Unable to deserialize header_rules {}", tag, top.error().text());
    return fmt::format("#\t{} Error decoding header_rules", tag);
  }

  std::map<std::int64_t, Rule> rules;
  // Counts the stored entries before merging and filtering, so the number in the comment can
  // exceed the number of directives.
  std::size_t count = 0;
  if (const auto* map = top->AsMap()) {
    count = map->size();
    for (const auto& [key, value] : *map) MergeRule(rules, futils::StrToInt64(key), value);
  } else {
    const auto& list = *top->AsList();
    count = list.size();
    // A list has no keys of its own; the position serves as the rule number.
    for (std::size_t i = 0; i < list.size(); ++i) MergeRule(rules, std::int64_t(i), list[i]);
  }

  std::vector<std::string> comments;
  std::vector<std::string> directives{fmt::format("#\t{}: {} header_rules", tag, count)};
  for (const auto& [number, rule] : rules) {
    if (futils::StrToInt64(Member(rule, "enable")) == 0) continue;
    const std::string name(futils::Trim(Member(rule, "header")));
    if (name.size() < 3) continue;
    if (!IsHttpToken(name)) {
      directives.push_back(LeftOut(tag, "Header rule", name, "not a header name"));
      continue;
    }
    std::string raw(futils::Trim(Member(rule, "header_value")));
    // Done before QuotedValue, so double quotes typed around a value become single ones and are
    // stripped there: "no store" in double quotes still yields the bare words.
    std::replace(raw.begin(), raw.end(), '"', '\'');
    const std::string value = QuotedValue(raw);
    // The check runs on the final, quoted form, the text that would stand in the file. A refused
    // value costs only its own rule, and the description is not yet added at this point, so no
    // stray comment remains.
    if (auto ok = futils::CheckNginxValue(value, true); !ok) {
      directives.push_back(LeftOut(tag, "Header rule", name, ok.error().text()));
      continue;
    }
    std::string description(futils::Trim(Member(rule, "description")));
    std::replace(description.begin(), description.end(), '\n', ' ');
    if (description.size() > 3) {
      comments.push_back(fmt::format("#\t{} ({})", futils::CommentSafe(description), tag));
    }
    // REMOVE is a command, not a value: the header is cleared from the answer. The comparison is
    // exact, so "remove" in small letters is sent as an ordinary value.
    if (value == "REMOVE") {
      directives.push_back(fmt::format("\tmore_clear_headers {};", futils::NginxSingleQuote(name)));
    } else {
      // With "always" nginx adds the header to error answers too; without it only certain success
      // and redirect codes would carry it.
      directives.push_back(
          fmt::format("\tadd_header {}\t{} always;", futils::NginxQuote(name), value));
    }
  }
  directives.push_back(fmt::format("\tadd_header X-service-id {};", site.ID));
  // The line break between the two blocks is written even when no rule has a description.
  return futils::Join(comments) + "\n" + futils::Join(directives);
}

std::string Directives(const NginxStructs::NginxSingleMainConf& site) {
  return fmt::format("#\t{}\n{}", futils::GetCalleRuntime(), ProxyHeadersRules(site));
}

// Stores plain function pointers; the site writers reach this code through these two hooks, so it
// has to run before a site is built.
void RegisterHooks() {
  sitehooks::HeadersSecurity.Set(&Security);
  sitehooks::HeadersDirectives.Set(&Directives);
}

}  // namespace ConfiguratorHeaders
