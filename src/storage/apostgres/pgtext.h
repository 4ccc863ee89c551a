// Texts bound for PostgreSQL: a text column takes valid UTF-8 without NUL,
// and a VARCHAR(n) column at most n characters. PgText makes any text fit,
// so that one odd value cannot fail a whole statement or batch.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace apostgres {

// Invalid UTF-8 bytes become U+FFFD, NUL bytes are removed, and the result
// is cut after `max_chars` characters (0: no limit), never inside one.
//   PgText("a\xffb", 0) == "a\xEF\xBF\xBD" "b";  PgText("h\xC3\xA9llo", 2) == "h\xC3\xA9"
std::string PgText(std::string_view text, std::size_t max_chars = 0);

}  // namespace apostgres
