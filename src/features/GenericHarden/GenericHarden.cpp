/*
 * Writes a site's request-method guard, followed by a remark that hardening is off or by the fixed
 * locations and rule families. Methods splits and cleans the list of allowed methods and appends a
 * comment for refused pieces to the same lines that Build continues, so these comments stand above
 * the guard. Build then wraps each family in a flag reset and a final test of that flag, and joins
 * everything with line breaks.
 */
#include "features/GenericHarden/GenericHarden.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "features/GenericHarden/rules.h"
#include "sites/sitehooks/features.h"

namespace GenericHarden {
namespace {

constexpr std::string_view kDefaultMethods = "POST,GET,HEAD,OPTIONS,PUT";

// A method goes into a regular expression of nginx unquoted.
bool IsMethodName(std::string_view m) {
  if (m.empty() || m[0] < 'A' || m[0] > 'Z') return false;
  // These characters have no special meaning in the alternation, so a piece such as .* cannot
  // widen the guard to match other methods.
  return std::all_of(m.begin(), m.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string Upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required: toupper is undefined for the negative values a plain
  // char may hold.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The allowed methods in the order first met, each once; `refused` gets the
// comment of each piece left out.
std::vector<std::string> Methods(std::string_view protos, const std::string& tag,
                                 std::vector<std::string>& refused) {
  // Tests the length of the whole list, not of a piece: "GE" gives the defaults, while ",,," is
  // long enough to be split and yields no method.
  if (protos.size() < 3) protos = kDefaultMethods;
  std::vector<std::string> methods;
  std::size_t start = 0;
  // With <= the piece after the last comma is still handled, even an empty one. For "GET,PUT"
  // start goes 0, 4, 8, and 8 exceeds the size 7, which ends the loop.
  while (start <= protos.size()) {
    const auto comma = std::min(protos.find(',', start), protos.size());
    const std::string method = Upper(futils::Trim(protos.substr(start, comma - start)));
    start = comma + 1;
    // Pieces of no or one character vanish without a comment or a warning, unlike the refused
    // names below.
    if (method.size() < 2) continue;
    if (!IsMethodName(method)) {
      const std::string shown = futils::CommentSafe(method);
      rplog::Warn("{} request method {} left out: not a method name", tag, shown);
      refused.push_back(fmt::format("#\tRequest method {} left out: not a method name", shown));
      continue;
    }
    if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
      methods.push_back(method);
    }
  }
  return methods;
}

}  // namespace

std::string Build(const NginxStructs::NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<std::string> lines;
  const auto methods = Methods(site.AllowedProtos, tag, lines);
  // An empty list would give ^()$, which no real method matches, and nginx would refuse each
  // request; the guard is left out instead.
  if (!methods.empty()) {
    lines.push_back(fmt::format("#\tAllowed Protocols {}", tag));
    lines.push_back(fmt::format("if ($request_method !~ ^({})$ ) {{", fmt::join(methods, "|")));
    lines.push_back("\t\treturn 444;");
    lines.push_back("}");
  }
  if (site.GenericHarden == 0) {
    lines.push_back(fmt::format("#\t Generic Harden disabled {}", tag));
    return fmt::format("{}", fmt::join(lines, "\n"));
  }
  // nginx runs the set and if directives of a server block before it looks for a location, so the
  // families below take effect first although they stand later in the text.
  for (const auto location : Locations()) lines.emplace_back(location);
  for (const auto& family : Families()) {
    lines.emplace_back();
    // The reset must precede the rules, and the test must follow them, because nginx executes
    // these directives in the order written.
    lines.push_back(fmt::format("\tset ${} 0;", family.flag));
    for (const auto rule : family.rules) lines.emplace_back(rule);
    lines.push_back(fmt::format("\tif (${} = 1) {{ return 444; }}", family.flag));
  }
  // The empty last element ends the text with a line break; the branch for disabled hardening
  // returns without one.
  lines.emplace_back();
  return fmt::format("{}", fmt::join(lines, "\n"));
}

void RegisterHooks() {
  sitehooks::SetSectionWriter(sitehooks::Section::kGenericHarden, sitehooks::TextOnly(&Build));
}

}  // namespace GenericHarden
