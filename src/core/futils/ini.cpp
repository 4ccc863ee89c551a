/*
 * Parses INI text line by line into a flat list of entries, each holding its own copy of the
 * section name. Lookups scan that list in file order, so a section that appears twice acts as one,
 * and the earlier entry wins. The first bad line ends the parse with an error.
 */
#include "core/futils/ini.h"

#include "core/futils/text.h"

namespace futils {

std::string IniFile::Get(std::string_view section, std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.section == section && e.key == key) return e.value;
  }
  return {};
}

Result<IniFile> ParseIni(std::string_view text) {
  IniFile ini;
  std::string section;
  while (!text.empty()) {
    // Without a final newline, nl is npos: substr takes the whole rest and the loop then ends.
    const size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return Fail("unclosed section: " + std::string(line));
      section = std::string(Trim(line.substr(1, line.size() - 2)));
      continue;
    }
    const size_t eq = line.find_first_of("=:");
    if (eq == std::string_view::npos || eq == 0) {
      return Fail("key-value delimiter not found: " + std::string(line));
    }
    std::string_view value = Trim(line.substr(eq + 1));
    // The size check keeps a lone quote as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    ini.entries_.push_back({section, std::string(Trim(line.substr(0, eq))), std::string(value)});
  }
  return ini;
}

}  // namespace futils
