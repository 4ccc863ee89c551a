/*
 * Renders the PageSpeed directives as text and puts them in the live or the staging tree.
 * GlobalConfText and LibraryText only return text; GlobalConf and Library pick the tree, hand that
 * text to ReplaceFileIfChanged and log the outcome. The signing key has to be at hand before the
 * main text is built. pagespeed.conf includes the file that Library writes, so nginx needs both in
 * the same tree before it loads the configuration.
 */
#include "features/pagespeed/pagespeed.h"

#include <fmt/core.h>

#include <string>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "features/GlobalConfigs/keys.h"

namespace pagespeed {
namespace internal {
// The list as the build embedded it from libraries.b64.
extern const std::string_view kLibrariesBase64;
}  // namespace internal

namespace {

// Both writers take their directory from here, so the include line in pagespeed.conf points into
// the tree where Library puts its list.
std::string Base(bool staging) {
  return futils::Root(staging ? "/etc/nginx-temp/builder" : "/etc/nginx");
}

// A setting in double quotes, escaped where it needs it; empty (with a
// warning) when nginx could not take it at all.
std::string Quoted(std::string_view name, std::string_view value) {
  // The check comes before any quoting. A refused value does not remove the directive: "x", a line
  // break and "y" leave it in the file with an empty pair of quotes.
  if (auto ok = futils::CheckNginxValue(value); !ok) {
    rplog::Warn("{} {} left out: {}", futils::GetCalleRuntime(), name, ok.error().text());
    return "\"\"";
  }
  // An empty value or a plain token needs no escaping, so SYS-42 is simply wrapped. Anything else
  // goes through NginxQuote, which turns a b"c into "a b\"c".
  if (value.empty() || futils::IsNginxToken(value)) return "\"" + std::string(value) + "\"";
  return futils::NginxQuote(value);
}

}  // namespace

// `base` is used for the include line alone and must already carry the root. The cache and log
// directories go through Root here and are the same for the staging and the live text.
std::string GlobalConfText(const std::string& base, std::string_view system_id,
                           std::string_view signing_key) {
  const std::vector<std::string> l = {
      "\tpagespeed off;",
      "\tpagespeed FileCachePath " + futils::Root("/home/nginx/BigCache/pagespeed") + ";",
      "\tpagespeed ImageMaxRewritesAtOnce 128;",
      "\tpagespeed FileCacheSizeKb 1048576;",
      "\tpagespeed FileCacheCleanIntervalMs 3600000;",
      "\tpagespeed FileCacheInodeLimit 500000;",
      "\tpagespeed LRUCacheKbPerProcess     8192;",
      "\tpagespeed LRUCacheByteLimit        16384;",
      "\tpagespeed DownstreamCachePurgeLocationPrefix http://localhost:80;",
      "\tpagespeed DownstreamCacheRebeaconingKey " + Quoted("SYSTEMID", system_id) + ";",
      "\tpagespeed EnableCachePurge on;",
      "\tpagespeed PurgeMethod PURGE;",
      "\tpagespeed FetchWithGzip on;",
      "\tpagespeed FetchHttps enable;",
      "\tpagespeed UseNativeFetcher off;",
      "\tpagespeed RespectXForwardedProto on;",
      "\tpagespeed UseNativeFetcher off;",
      "",
      "\tpagespeed UrlSigningKey " + Quoted(kUrlSigningKeySetting, signing_key) + ";",
      "",
      "\t### PageSpeed Statistics",
      "\tpagespeed Statistics on;",
      "\tpagespeed UsePerVhostStatistics on;",
      "\tpagespeed StatisticsLogging on;",
      "\tpagespeed StatisticsLoggingIntervalMs 60000;",
      "\tpagespeed StatisticsLoggingMaxFileSizeKb 1024;",
      "\tpagespeed LogDir " + futils::Root("/var/log/pagespeed") + ";",
      "\tpagespeed StatisticsPath /ngx_pagespeed_statistics;",
      "\tpagespeed GlobalStatisticsPath /ngx_pagespeed_global_statistics;",
      "\tpagespeed MessagesPath /ngx_pagespeed_message;",
      "\tpagespeed ConsolePath /pagespeed_console;",
      "\tpagespeed AdminPath /pagespeed_admin;",
      "\tpagespeed GlobalAdminPath /pagespeed_global_admin;",
      "",
      "\t### PageSpeed Google Libraries",
      "\tinclude " + base + "/pagespeed_libraries.conf;\n\n",
  };
  std::string out;
  // A newline goes in front of each entry but the first, so none is added after the last one; the
  // two newlines that end the text are part of that entry.
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(l[i]);
  }
  return out;
}

void GlobalConf(bool staging) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string base = Base(staging);
  const std::string path = base + "/pagespeed.conf";
  // Fetched first because it can fail: the value is dereferenced further down, and returning here
  // comes before any write.
  auto key = GlobalConfigs::SettingKey(kUrlSigningKeySetting);
  if (!key) {
    // Without its key the file keeps what it held.
    rplog::Error("{} {} not written: {}", tag, path, key.error().text());
    return;
  }
  const std::string text = GlobalConfText(base, sockets::GET_INFO_STR("SYSTEMID"), *key);
  // The mode goes in with the write because the text holds the signing key. Owner and group are
  // set only when the replace reported no error.
  if (auto r = futils::ReplaceFileIfChanged(path, text, 0640); !r) {
    rplog::Error("{} {} {}", tag, path, r.error().text());
  } else {
    // nginx's master reads it as root; the group is for its workers.
    futils::ChownFile(path, "root", "www-data");
  }
  rplog::Debug("{} {} [OK] (pagespeed.GlobalConf)", tag, path);
}

std::string LibraryText() {
  // A list that fails to decode gives an empty string instead of an error.
  return futils::Base64Decode(internal::kLibrariesBase64).value_or(std::string());
}

void Library(bool staging) {
  const std::string path = Base(staging) + "/pagespeed_libraries.conf";
  // No mode is passed, unlike for pagespeed.conf: this text holds no key.
  if (auto r = futils::ReplaceFileIfChanged(path, LibraryText()); !r) {
    rplog::Error("{} {} {}", futils::GetCalleRuntime(), path, r.error().text());
  }
  rplog::Info("{} [OK]", path);
}

}  // namespace pagespeed
