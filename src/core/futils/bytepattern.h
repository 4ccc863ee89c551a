// RE2 options for patterns run over bytes that need not be UTF-8 (request
// lines, referrers, alert texts, server names): a stray byte never stops a
// match, and a refused pattern is reported by the caller, not on stderr.
#pragma once

#include <re2/re2.h>

namespace futils {

inline re2::RE2::Options BytePatternOptions() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace futils
