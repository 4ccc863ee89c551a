// Utility layer of the daemon: root prefix, clock, caller tag, files and
// text. Every package calls it; include the topic header you need, or this
// one for all of them.
#pragma once

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/result.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
