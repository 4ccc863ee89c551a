// Hooks of the upstream pools and the backend list: the header part of the
// proxy location block, which the named locations of split or dynamic
// backends repeat, and the host-to-site table of the statistics subsystem.
// The daemon fills them at start-up; unset, they behave as the feature off.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/futils/hook.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace sitehooks {

// SetHeaders(force, record) of the proxy location block. Off: no header lines.
inline futils::Hook<std::string(bool, const NginxStructs::NginxSingleMainConf&)> SetHeaders{
    "ConfiguratorProxyBlock.SetHeaders",
    [](bool, const NginxStructs::NginxSingleMainConf&) { return std::string(); }};

// WebHostToID of the host-to-site cache: host name -> site id. Off: empty.
inline futils::Hook<std::map<std::string, std::int64_t>()> WebHostToID{
    "WebHostToID", [] { return std::map<std::string, std::int64_t>(); }};

}  // namespace sitehooks
