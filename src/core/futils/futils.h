// Utility layer of the daemon: root prefix, clock, caller tag, files, text,
// times, URLs, the PHP serialize codec, generated-text quoting, commands and
// processes. Every package calls it; include the topic header you need, or
// this one for all of them.
#pragma once

#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/hook.h"
#include "core/futils/host.h"
#include "core/futils/ini.h"
#include "core/futils/process.h"
#include "core/futils/result.h"
#include "core/futils/root.h"
#include "core/futils/serialize.h"
#include "core/futils/syslog.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/futils/urls.h"
