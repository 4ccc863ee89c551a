// Reader of INI texts as the web console stores them in settings:
// "[SECTION]" lines, "key = value" (or "key: value") lines, and comments
// starting with ";" or "#". Keys before the first section belong to "".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/futils/result.h"

namespace futils {

class IniFile {
 public:
  // The value of the first occurrence of `key` in `section`; empty when
  // either is missing. Get("PROXY", "Port") of "[PROXY]\nPort=1\nPort=2"
  // returns "1".
  std::string Get(std::string_view section, std::string_view key) const;

 private:
  friend Result<IniFile> ParseIni(std::string_view text);
  struct Entry {
    std::string section;
    std::string key;
    std::string value;
  };
  std::vector<Entry> entries_;
};

// Fails with "unclosed section: <line>" or "key-value delimiter not found:
// <line>" on a line that is neither blank, a comment, a section nor a pair.
[[nodiscard]] Result<IniFile> ParseIni(std::string_view text);

}  // namespace futils
