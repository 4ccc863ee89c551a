// Expressions the loader pieces share, compiled once.
#pragma once

#include <re2/re2.h>

namespace Configs {

// "^(.+?)>(.+)": a redirect entry source>target of the host list.
const re2::RE2& RedirectEntryPattern();

}  // namespace Configs
