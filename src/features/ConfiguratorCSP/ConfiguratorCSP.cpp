/*
 * Turns the stored rule set of a site into nginx configuration lines. Build decodes the rules,
 * gathers them into a table of directives in the order first met, then joins the sources still
 * switched on into one policy text. Names and sources are filtered one by one on the way in, and
 * the finished text is checked once more as a whole. Input that can't be read ends in an empty
 * result with at most a log line, while a refused name or policy leaves a "#" line in the
 * configuration.
 */
#include "features/ConfiguratorCSP/ConfiguratorCSP.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace ConfiguratorCSP {
namespace {

using futils::PhpValue;

// Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
// would count as control bytes.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool IsDirectiveName(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own test. Upper case is refused
  // too: "Img-Src" is no directive name here.
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// A source stands inside the double-quoted header value, between blanks and
// semicolons; "$" would read as an nginx variable.
bool IsSafeSource(std::string_view source) {
  return !source.empty() && std::none_of(source.begin(), source.end(), [](char c) {
    return c == '"' || c == '\\' || c == ';' || c == ',' || c == '$' || IsControl(c);
  });
}

// CSP keywords must stand in single quotes, while the console stores them bare. The match is exact
// and case-sensitive, so "self" becomes 'self' but "Self" passes unchanged, as a host name would.
std::string Written(const std::string& source) {
  static constexpr std::string_view kKeywords[] = {
      "self",          "none",          "unsafe-inline", "unsafe-eval", "unsafe-allow-redirects",
      "unsafe-hashes", "report-sample", "script"};
  for (const auto k : kKeywords) {
    if (source == k) return fmt::format("'{}'", source);
  }
  return source;
}

// A missing member and an empty one both give "". A caller that must tell them apart has to look
// the key up itself, as Build does for "value".
std::string Member(const PhpValue::Map& rule, const char* name) {
  const auto it = rule.find(name);
  return it == rule.end() ? std::string() : futils::PhpValueText(it->second);
}

struct Directive {
  std::string name;
  // The flag tells whether the source is switched on; a switched-off source stays in the list so
  // that a later rule can turn it on again.
  std::vector<std::pair<std::string, bool>> sources;  // in the order first met
};

// The rules of the console: a map, or a list when their keys were 0, 1, ...
std::vector<const PhpValue*> Rules(const PhpValue& top) {
  // The pointers lead into `top`, which must outlive the result. A value that is neither map nor
  // list gives no rules.
  std::vector<const PhpValue*> rules;
  if (const auto* map = top.AsMap()) {
    for (const auto& [key, value] : *map) rules.push_back(&value);
  } else if (const auto* list = top.AsList()) {
    for (const auto& value : *list) rules.push_back(&value);
  }
  return rules;
}

}  // namespace

std::string Build(const NginxStructs::NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string decoded = futils::Base64Decode(site.Csp_rules).value_or("");
  // Too short to hold a usable rule, so it ends without an error line: an empty serialized array,
  // "a:0:{}", has 6 bytes.
  if (decoded.size() <= 9) return {};
  auto top = futils::PhpDecode(decoded);
  // A lone string or number decodes well but holds no rules; turning it into a failure sends it
  // through the same error exit as broken data.
  if (top && !top->AsMap() && !top->AsList()) top = futils::Fail(tag + ": invalid data");
  if (!top) {
    rplog::Error("Unable to deserialize csp_rules {}", top.error().text());
    return {};
  }

  std::vector<std::string> lines;
  std::vector<Directive> table;
  for (const PhpValue* value : Rules(*top)) {
    const auto* rule = value->AsMap();
    if (rule == nullptr) continue;
    std::string name = Member(*rule, "type");
    if (name.empty()) name = Member(*rule, "ztype");
    if (name.empty()) continue;
    if (!IsDirectiveName(name)) {
      // The name is stored text and goes into a "#" line and the log, where a raw line break would
      // end the comment early.
      const std::string shown = futils::CommentSafe(name);
      rplog::Warn("{} CSP directive {} of site {} left out: not a directive name", tag, shown,
                  site.ID);
      lines.push_back(fmt::format("#\tCSP directive {} left out: not a directive name", shown));
      continue;
    }
    auto d = std::find_if(table.begin(), table.end(),
                          [&](const Directive& x) { return x.name == name; });
    if (d == table.end()) {
      // Each new directive starts with 'self' on, even when its rule brings no usable source. Only
      // a rule with value "self" and enable 0 takes it away.
      table.push_back({name, {{"self", true}}});
      // push_back may move the table's elements, so the iterator is taken afresh; it stays good
      // because the table next grows in a later round.
      d = table.end() - 1;
    }
    if (rule->find("value") == rule->end()) continue;
    const std::string source = Member(*rule, "value");
    if (!IsSafeSource(source)) {
      rplog::Debug("NginxBuildCSP:: {} source {} dropped", name, futils::CommentSafe(source));
      continue;
    }
    // A rule without "enable" counts as on; a present one is off only when it reads as 0.
    const bool on =
        rule->find("enable") == rule->end() || futils::StrToInt64(Member(*rule, "enable")) != 0;
    auto s = std::find_if(d->sources.begin(), d->sources.end(),
                          [&](const auto& x) { return x.first == source; });
    if (s == d->sources.end()) {
      d->sources.emplace_back(source, on);
    } else {
      // The last rule for a source decides, but the source keeps its first place in the list.
      s->second = on;
    }
  }
  rplog::Debug("NginxBuildCSP:: CurConf: len({})", table.size());

  std::string policy;
  for (const auto& d : table) {
    std::string kept;
    for (const auto& [source, on] : d.sources) {
      if (!on) {
        rplog::Debug("NginxBuildCSP:: KeyType:{}, Keyval:{} enabled=0", d.name, source);
        continue;
      }
      rplog::Debug("NginxBuildCSP:: FINAL ADD {}[]={}", d.name, source);
      // The leading blank separates the source from the directive name as well as from the source
      // before it, so "img-src" plus " 'self'" needs no further joining.
      kept += " " + Written(source);
    }
    // With each source off, the directive is left out whole rather than written without sources,
    // which CSP would read as allowing nothing.
    if (kept.empty()) continue;
    if (!policy.empty()) policy.push_back(';');
    policy += d.name + kept;
  }
  // This exit lies before the report-only part, so a site whose rules keep no source gets no test
  // policy either, just the comments on refused names.
  if (policy.empty()) return fmt::format("{}", fmt::join(lines, "\n"));
  if (auto ok = futils::CheckNginxValue("Content-Security-Policy " + policy); !ok) {
    rplog::Warn("{} Content-Security-Policy of site {} left out: {}", tag, site.ID,
                ok.error().text());
    lines.push_back(fmt::format("#\tContent-Security-Policy left out: {}", ok.error().text()));
    return fmt::format("{}", fmt::join(lines, "\n"));
  }

  // Only the value 1 turns the test policy on; 2 counts as off.
  if (site.EnableCSPTests == 1) {
    std::string test;
    // The text is made to fit one double-quoted line: a newline, a, quoted b and c become "a
    // 'b'c". Of a CR LF pair the CR vanishes and the LF leaves one blank.
    for (const char c : site.CSPTestContent) {
      if (c == '\n') {
        test.push_back(' ');
      } else if (c == '"') {
        test.push_back('\'');
      } else if (!IsControl(c)) {
        test.push_back(c);
      }
    }
    // The length is taken after the cleaning, so dropped control bytes don't count.
    if (test.size() > 5) {
      // headers-more, not add_header: the server block's add_header lines
      // never reach a location that has one of its own.
      const std::string header = "Content-Security-Policy-Report-Only: " + test;
      // Checked before quoting, on the bare text. A refusal costs only this header; the line for
      // the main policy still follows.
      if (auto ok = futils::CheckNginxValue(header); ok) {
        lines.push_back(fmt::format("\tmore_set_headers {};", futils::NginxQuote(header)));
      } else {
        rplog::Warn("{} Content-Security-Policy-Report-Only of site {} left out: {}", tag, site.ID,
                    ok.error().text());
        lines.push_back(
            fmt::format("#\tContent-Security-Policy-Report-Only left out: {}", ok.error().text()));
      }
    }
  }
  lines.push_back(fmt::format("\tmore_set_headers \"Content-Security-Policy {}\";", policy));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace ConfiguratorCSP
