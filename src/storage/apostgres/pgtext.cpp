/*
 * Consumes a text from the front one character at a time, copying valid UTF-8 and replacing what
 * is invalid.
 */
#include "storage/apostgres/pgtext.h"

#include "core/futils/text.h"

namespace apostgres {

std::string PgText(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(text.size());
  std::size_t chars = 0;
  while (!text.empty() && (max_chars == 0 || chars < max_chars)) {
    const std::size_t n = futils::Utf8Length(text, 0);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Dropping a single byte keeps the loop advancing and lets the next byte start a character.
      text.remove_prefix(1);
    } else {
      if (!(n == 1 && text[0] == '\0')) {
        out.append(text.substr(0, n));
      } else {
        text.remove_prefix(1);
        continue;  // a removed NUL is no character
      }
      text.remove_prefix(n);
    }
    ++chars;
  }
  return out;
}

}  // namespace apostgres
