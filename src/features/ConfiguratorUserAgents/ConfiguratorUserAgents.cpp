/*
 * Builds a map from the User-Agent header to a per-site flag, and the guard that returns 444 when
 * the flag is 1. DenyDirectives decodes and unserializes the list, writes disabled entries as
 * comments, then passes each enabled one to PatternLine. That function checks the entry with
 * CheckEntry and picks one of three forms: nginx expression, exact header or wildcard pattern. One
 * LiteralKeys object spans the whole list, so exact headers from different forms cannot repeat
 * each other.
 */
#include "features/ConfiguratorUserAgents/ConfiguratorUserAgents.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "features/ConfiguratorMaps/mapfile.h"
#include "sites/sitehooks/features.h"

namespace ConfiguratorUserAgents {
namespace {

using ConfiguratorMaps::LeftOut;
using NginxStructs::NginxSingleMainConf;

// The static local is compiled on first use and shared by later calls.
const re2::RE2& StrictEntry() {
  static const re2::RE2 re("^strict:(.+)");
  return re;
}

// Inside nginx's double quotes a '"' ends the key, a control character
// breaks the line or the expression, and a trailing backslash escapes the
// closing quote (or, doubled by the wildcard escape, ends the expression).
futils::Result<> CheckEntry(std::string_view entry) {
  if (auto ok = futils::CheckNginxValue(entry, true); !ok) return ok;
  for (const char c : entry) {
    if (c == '"') return futils::Fail("holds a double quote");
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return futils::Fail("holds a control character");
    }
  }
  if (entry.ends_with('\\')) return futils::Fail("ends with a backslash");
  return {};
}

// The map line of one enabled entry.
futils::Result<std::string> PatternLine(const std::string& entry,
                                        ConfiguratorMaps::LiteralKeys& keys) {
  if (auto ok = CheckEntry(entry); !ok) return ok.error();
  // A "~" anywhere selects this branch, but only a leading one makes an expression. An entry such
  // as "Bot~1" is an exact header and takes part in the duplicate check.
  if (entry.find('~') != std::string::npos) {
    if (entry.starts_with('~')) {
      if (auto ok = ConfiguratorMaps::CheckMapRegex(entry); !ok) return ok.error();
    } else if (!keys.Insert(entry)) {
      return futils::Fail("repeats an earlier entry");
    }
    return fmt::format("\t\"{}\" 1;", entry);
  }
  std::string exact;
  if (re2::RE2::FullMatch(entry, StrictEntry(), &exact) && exact.size() >= 3) {
    // The plain text is recorded before any escaping, so repeats are found by the header itself:
    // "strict:Bot" gives the key "Bot".
    if (!keys.Insert(exact)) return futils::Fail("repeats an earlier entry");
    // "default" and "include" would be read as parameters of the map.
    if (exact == "default" || exact == "include") exact = ConfiguratorMaps::LiteralKey(exact);
    return fmt::format("\t\"{}\" 1;", exact);
  }
  // The pattern has no anchors and ignores case, so "Bot" also matches inside "myrobot/2".
  return fmt::format("\t \"~*{}\" 1;", futils::StringToPRCE(entry));
}

}  // namespace

nginxsites::SectionTexts DenyDirectives(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  const auto without_map = [&site](std::string text) {
    return ConfiguratorMaps::WithoutMap(site, "UserAgents", std::move(text));
  };
  if (site.FilterUserAgents == 0) return without_map("#\tFilter by User-Agent feature is disabled");
  rplog::Debug("Parsing UserAgent Deny");
  const std::string decoded = futils::Base64Decode(site.FUserAgents).value_or("");
  // Invalid base64 has become an empty string and ends here as well. The guard text is then empty,
  // but the old map is still removed.
  if (decoded.size() < 50) {
    rplog::Error("Parsing UserAgent Deny Not enough data");
    return without_map({});
  }
  const auto entries = futils::UnserializeMap1(decoded);
  if (entries.empty()) {
    rplog::Debug("{} Parsing UserAgent Deny UnserializeMap1 return no row", tag);
    return without_map({});
  }
  rplog::Debug("{} UserAgent Deny UnserializeMap1 return {} rows", tag, entries.size());

  std::vector<std::string> l{fmt::format("map $http_user_agent $blocked_agent{} {{", site.ID),
                             "\tdefault 0;"};
  std::vector<std::string> patterns;
  // Sorts the entries first, so the disabled ones stand as comments above all patterns and never
  // reach the duplicate check.
  for (const auto& [entry, value] : entries) {
    if (futils::StrToInt(value) == 0) {
      l.push_back(fmt::format("#\t{} Disabled", futils::CommentSafe(entry)));
    } else {
      patterns.push_back(entry);
    }
  }
  ConfiguratorMaps::LiteralKeys keys;
  for (const auto& entry : patterns) {
    auto line = PatternLine(entry, keys);
    // A refused entry turns into a comment in the map, and the remaining entries are still
    // written.
    l.push_back(line ? *line : LeftOut(tag, "User-Agent", entry, line.error()));
  }
  rplog::Debug("Parsing UserAgent final={}", l.size());
  l.emplace_back("\t}");
  // Reached even when every entry is disabled or refused. The map then holds just its default 0,
  // and the guard matches no client.
  return ConfiguratorMaps::WithMap(
      site, "UserAgents",
      futils::Join(
          {fmt::format("\tif ($blocked_agent{} = 1) {{", site.ID), "\t\treturn 444;", "\t}"}),
      futils::Join(l) + "\n");
}

void RegisterHooks() {
  sitehooks::SetSectionWriter(sitehooks::Section::kUserAgentsDeny, &DenyDirectives);
}

}  // namespace ConfiguratorUserAgents
