// The slot through which the store reaches the issued certificates, which
// live in other source files of this package: it keeps the store buildable
// and testable on its own, and RegisterHooks points it at the real loader.
// While it is empty no issued certificate is found.
#pragma once

#include <cstdint>

#include "control/classcerts/certstore.h"
#include "core/futils/hook.h"

namespace classcerts {

// LoadSubServerCertificate(row id, node id).
inline futils::Hook<SubCertificateServer(std::int64_t, std::int64_t)> LoadSubServerCertificateHook{
    "classcerts.LoadSubServerCertificate", [](std::int64_t, std::int64_t) {
      SubCertificateServer none;
      none.Error = "issued certificates are not available";
      return none;
    }};

}  // namespace classcerts
