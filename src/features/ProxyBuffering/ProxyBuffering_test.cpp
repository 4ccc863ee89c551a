/*
 * Compares the complete output of Build for a table of field combinations. Expected buffer texts
 * come from Buffers with the final numbers written out, so the arithmetic in Build is checked and
 * not repeated.
 */
#include "features/ProxyBuffering/ProxyBuffering.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace ProxyBuffering {
namespace {

// The tag carries a source line number, which shifts whenever ProxyBuffering.cpp is edited; a
// fixed word in its place keeps the expected text stable.
std::string Untagged(std::string text) {
  static const re2::RE2 kTag(R"(ProxyBuffering\.cpp\[ProxyBuffering\.Build:[0-9]+\])");
  RE2::GlobalReplace(&text, kTag, "TAG");
  return text;
}

// Takes the busy size and the buffer count as given and derives neither.
std::string Buffers(int total, int head, int busy, int count) {
  return "#\tBuffer size: " + std::to_string(total) + " \n\tproxy_buffer_size " +
         std::to_string(head) + "k;\n\tproxy_busy_buffers_size " + std::to_string(busy) +
         "k;\n\tproxy_buffers " + std::to_string(count) + " 4k;";
}

TEST(ProxyBuffering, GoldenTexts) {
  const std::string off = "\tproxy_buffering off;";
  const std::string lock =
      "\t# Advanced Caching is ON (TAG)\n"
      "\tproxy_cache_lock on;                # optional: avoid thundering herd\n"
      "\tproxy_cache_lock_timeout 10s;";
  struct Case {
    const char* name;
    std::int64_t type, advanced, cgicache, buffering, head, total;
    std::string want;
    // Stands last with a default, so only the disk cache case has to name it.
    std::int64_t disk_cache = 0;
  };
  // The total of 514 shows the integer division: 514 / 4 gives 128 buffers, while the comment line
  // still says 514. The cases with a cache value of 2 show that those switches count only when
  // exactly 1, unlike ProxyBuffering.
  const Case cases[] = {
      {"off", 2, 0, 0, 0, 64, 1000, off},
      {"on with default sizes", 2, 0, 0, 1, 0, 0, Buffers(512, 16, 40, 128)},
      {"own sizes", 2, 0, 0, 1, 8, 1000, Buffers(1000, 8, 24, 250)},
      {"total rounded down to 4k buffers", 9, 0, 0, 1, 0, 514, Buffers(514, 16, 40, 128)},
      {"any non-zero switch", 1, 0, 0, 5, 0, 0, Buffers(512, 16, 40, 128)},
      {"cgi cache forces it on", 2, 0, 1, 0, 0, 0, Buffers(512, 16, 40, 128)},
      {"cgi cache 2 does not", 2, 0, 2, 0, 0, 0, off},
      {"main cache on disk forces it on", 2, 0, 0, 0, 0, 0, Buffers(512, 16, 40, 128), 1},
      {"ADFS", 13, 0, 1, 1, 0, 0, off},
      {"Mattermost", 19, 0, 0, 1, 0, 0, off},
      {"advanced cache whatever buffering holds", 2, 1, 1, 1, 8, 1000, lock},
      {"advanced cache 2 is not on", 2, 2, 0, 0, 0, 0, off},
  };
  for (const auto& c : cases) {
    NginxStructs::NginxSingleMainConf site;
    site.Type = c.type;
    site.AdvancedCaching = c.advanced;
    site.Cgicache = c.cgicache;
    site.NginxCachesDir = c.disk_cache;
    site.ProxyBuffering = c.buffering;
    site.ProxyBufferSize = c.head;
    site.ProxyBuffers = c.total;
    EXPECT_EQ(Untagged(Build(site)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ProxyBuffering
