// Shared by the fingerprint store's files.
#pragma once

#include <cstddef>

#include "core/futils/result.h"

namespace aFingerprint::internal {

// Whether a statement failed because the connection to the database is gone
// (as opposed to the database refusing the row).
bool ConnectionLost(const futils::Error& e);

}  // namespace aFingerprint::internal
