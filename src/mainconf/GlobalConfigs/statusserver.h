// Two side files of the main configuration, written at every build into the
// base directory of the mode: "conf.d/nginx_status.conf", the loopback
// server on 127.0.0.1:1842 that the daemon itself reads (stub status,
// traffic-status JSON, ACME challenge forwarding), and "mime.types".
#pragma once

#include <string>
#include <string_view>

#include "core/futils/hook.h"

namespace GlobalConfigs {

// Status of ConfiguratorModSecurity (module installed and WAF enabled), as
// the status server asks it. Off: false, so no "modsecurity" directive is
// written for a module that may not be loaded.
inline futils::Hook<bool()> StatusServerWafActive{"ConfiguratorModSecurity.Status",
                                                  [] { return false; }};

// What the status server depends on.
struct StatusServerInput {
  bool waf = false;             // Status of ConfiguratorModSecurity
  bool traffic_status = false;  // "nginx-module-vts" in the build features
  bool wordpress = false;       // setting EnableWordpressManagement is 1
};

// The text of "nginx_status.conf", ending with "}" and no line break; `tag`
// is the caller tag of the server-block comment. Generates only.
std::string StatusServerText(const StatusServerInput& in, std::string_view tag);

// Writes "<base>/conf.d/nginx_status.conf" of the mode and logs
// "<path> [DONE]". A failed write leaves the old file; nginx's test of the
// main configuration notices.
void defaultOne(bool staging);

// The text of "mime.types": an empty first line, the types block, "}" and a
// line break. Generates only.
std::string MimeTypesText();

// Writes "<base_dir>/mime.types"; `base_dir` is used as given.
void mimeTypes(const std::string& base_dir);

}  // namespace GlobalConfigs
