// How nginx buffers the backend's responses of a site: buffer sizes when
// buffering is on, cache-lock lines for a site on the advanced cache. The
// reverse-proxy, static, PHP and DNS-over-HTTPS writers call Build through
// sitehooks::Section::kProxyBuffering; any thread.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace ProxyBuffering {

// The buffering lines. With buffering on (ProxyBuffering, or Cgicache 1),
// zero sizes replaced by 16k and 512k, and a site that is neither ADFS (13)
// nor Mattermost (19):
//   "#\tBuffer size: 512 \n\tproxy_buffer_size 16k;\n\tproxy_busy_buffers_size 40k;\n"
//   "\tproxy_buffers 128 4k;"
// otherwise "\tproxy_buffering off;". AdvancedCaching 1 gives the three
// cache-lock lines instead, whatever the buffering fields hold.
std::string Build(const NginxStructs::NginxSingleMainConf& site);

// Fills sitehooks::Section::kProxyBuffering with Build.
void RegisterHooks();

}  // namespace ProxyBuffering
