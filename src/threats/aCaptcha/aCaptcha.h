// The captcha check: a process-wide store of captcha id to answer, safe
// for any number of threads. A check uses the captcha up, right or wrong.
// Nothing in the daemon makes captchas; Insert is how they get in.
#pragma once

#include <string_view>

namespace aCaptcha {

// Stores (or replaces) the answer of a captcha.
void Insert(std::string_view id, std::string_view answer);

// True when `code` (decimal digits) is the answer of captcha `id`; the
// captcha is gone afterwards. Logs the outcome at warning level.
bool VerifyCaptcha(std::string_view id, std::string_view code);

}  // namespace aCaptcha
