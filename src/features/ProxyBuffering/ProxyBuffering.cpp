/*
 * Chooses one of three texts for a site: cache-lock lines, buffering off, or computed buffer
 * sizes. The advanced cache is tested first and returns at once, so the site type and sizes no
 * longer matter there.
 */
#include "features/ProxyBuffering/ProxyBuffering.h"

#include <fmt/format.h>

#include "core/futils/caller.h"
#include "sites/nginx/NginxStructs/sitetype.h"
#include "sites/sitehooks/features.h"

namespace ProxyBuffering {

namespace {
using NginxStructs::kAdfsSite;
using NginxStructs::kMattermostSite;
}  // namespace

std::string Build(const NginxStructs::NginxSingleMainConf& site) {
  if (site.AdvancedCaching == 1) {
    return fmt::format(
        "\t# Advanced Caching is ON ({})\n"
        "\tproxy_cache_lock on;                # optional: avoid thundering herd\n"
        "\tproxy_cache_lock_timeout 10s;",
        futils::GetCalleRuntime());
  }
  // nginx caches nothing with buffering off, so the main cache (on disk too)
  // switches it on.
  const bool buffering = site.Cgicache == 1 || site.NginxCachesDir == 1 || site.ProxyBuffering != 0;
  // The type outranks every switch: these two sites stay unbuffered even when a cache asks for
  // buffering.
  if (!buffering || site.Type == kAdfsSite || site.Type == kMattermostSite) {
    return "\tproxy_buffering off;";
  }
  const std::int64_t head = site.ProxyBufferSize == 0 ? 16 : site.ProxyBufferSize;
  const std::int64_t total = site.ProxyBuffers == 0 ? 512 : site.ProxyBuffers;
  // Sizes are in kilobytes. A head of 8 and a total of 1000 give 8k, a busy size of 8 * 2 + 8 =
  // 24k, and 1000 / 4 = 250 buffers of 4k.
  return fmt::format(
      "#\tBuffer size: {} \n"
      "\tproxy_buffer_size {}k;\n"
      "\tproxy_busy_buffers_size {}k;\n"
      "\tproxy_buffers {} 4k;",
      total, head, head * 2 + 8, total / 4);
}

void RegisterHooks() {
  sitehooks::SetSectionWriter(sitehooks::Section::kProxyBuffering, sitehooks::TextOnly(&Build));
}

}  // namespace ProxyBuffering
