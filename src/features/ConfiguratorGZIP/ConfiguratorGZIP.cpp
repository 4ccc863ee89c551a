/*
 * Turns a site's gzip settings into the directives of its server block. Build picks one of three
 * results: compression off, the default types, or the enabled types of the site's encoded list,
 * and Lines renders the last two so that they differ only in the type list and the leading
 * comment. A type is checked against a MIME pattern before it reaches the configuration, and a
 * refused one leaves a comment and a warning instead. The functions change no shared state; the
 * compiled pattern is built once and then only read.
 */
#include "features/ConfiguratorGZIP/ConfiguratorGZIP.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <vector>

#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/sitehooks/features.h"

namespace ConfiguratorGZIP {

namespace {

constexpr const char* kOff = "\tgzip off;";

// The pattern has no space, semicolon, brace or line break, so a value such as "text/html; gzip
// off" cannot add a directive. The subtype may hold "*", the part before the slash may not.
const re2::RE2& MimeType() {
  static const re2::RE2 re(
      R"(^[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]*/[A-Za-z0-9*][A-Za-z0-9!#$&^_.+*-]*$)");
  return re;
}

std::string Lines(const NginxStructs::NginxSingleMainConf& site, const std::string& types) {
  // Zero means "not set" for the level and the minimum length, so neither can be configured as a
  // literal 0.
  const std::int64_t level = site.Gzip_comp_level == 0 ? 6 : site.Gzip_comp_level;
  const std::int64_t min_length = site.Gzip_min_length == 0 ? 50 : site.Gzip_min_length;
  return fmt::format(
      "\tgzip on;\n"
      "\tgzip_vary {};\n"
      "\tgzip_min_length {};\n"
      "\tgzip_proxied any;\n"
      "\tgzip_comp_level {};\n"
      "\tgzip_buffers 4 32k;\n"
      "\tgzip_http_version 1.0;\n"
      "\tgzip_types {};\n"
      "\tgzip_disable \"MSIE [1-6].\";",
      site.Gzip_vary == 1 ? "on" : "off", min_length, level, types);
}

}  // namespace

std::string Build(const NginxStructs::NginxSingleMainConf& site) {
  if (site.Gzip == 0) return kOff;
  if (site.Gzip_types_data.empty()) {
    return "#\t No gzip rules, set default\n" + Lines(site, kDefaultTypes);
  }
  const std::string tag = futils::GetCalleRuntime();
  auto list = futils::DecodeRuleList(site.Gzip_types_data);
  if (!list) {
    rplog::Error("{} Unable to deserialize gzip_types_data {}", tag, list.error().text());
    return kOff;
  }
  std::string types;
  std::string refused;
  for (const auto& entry : *list) {
    // Disabled entries are dropped before the MIME check, so a malformed type that is switched off
    // leaves neither comment nor warning.
    if (futils::StrToInt(entry.Field("enable")) == 0) continue;
    const std::string mime = entry.Field("mime");
    if (!re2::RE2::FullMatch(mime, MimeType())) {
      rplog::Warn("{} gzip type of site {} left out: {}", tag, site.ID, futils::CommentSafe(mime));
      // CommentSafe keeps a line break in the value from ending the comment early: "text/html\n}"
      // is shown as "text/html }".
      refused += fmt::format("#\tgzip type left out: {}\n", futils::CommentSafe(mime));
      continue;
    }
    if (!types.empty()) types += ' ';
    types += futils::NginxQuote(mime);
  }
  // The refusal comments come first even when no type is left and the result is "gzip off;".
  return refused + (types.empty() ? std::string(kOff) : Lines(site, types));
}

void RegisterHooks() {
  sitehooks::SetSectionWriter(sitehooks::Section::kGZIP, sitehooks::TextOnly(&Build));
}

}  // namespace ConfiguratorGZIP
