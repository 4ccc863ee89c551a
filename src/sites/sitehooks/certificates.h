// The listen ports of a site come from the TLS subsystem, above the site
// model: the one-site build calls IfFrontEndSSL right after loading the
// record and goes on with the record it returns. The daemon fills the hook
// at start-up; until then the record passes unchanged (no listen ports read,
// no port marked as TLS).
#pragma once

#include "core/futils/hook.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace sitehooks {

// IfFrontEndSSL of Certificates (handle on "nginx.db", record) -> record.
inline futils::Hook<NginxStructs::NginxSingleMainConf(NginxStructs::DbHandle,
                                                      NginxStructs::NginxSingleMainConf)>
    IfFrontEndSSL{
        "Certificates.IfFrontEndSSL",
        [](NginxStructs::DbHandle, NginxStructs::NginxSingleMainConf site) { return site; }};

}  // namespace sitehooks
