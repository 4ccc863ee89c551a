// What the start-up and the orderly stop call in subsystems that have not
// landed in this tree yet (reputation, IP lookups, fingerprints). Each hook has the callee's own
// signature and, while empty, logs once that it is not available and does nothing.
#pragma once

#include "core/futils/hook.h"

namespace startup::pending {

inline futils::Hook<void()> VerdictIPLoad{"VerdictIP.Load", [] {}};
inline futils::Hook<void()> SaveIPMemoryGob{"VerdictIP.SaveIPMemoryGob", [] {}};
inline futils::Hook<void()> SaveMetrics{"VerdictIP.SaveMetrics", [] {}};
inline futils::Hook<void()> DumpMemoryToDisk{"ipscan.DumpMemoryToDisk", [] {}};

}  // namespace startup::pending
