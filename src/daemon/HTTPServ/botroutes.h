// The bot checks that nginx asks on visitors' requests, the browser fingerprint script and post,
// and the browser challenge's white-list.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/futils/result.h"
#include "daemon/HTTPServ/router.h"
#include "daemon/HTTPServ/siteroutes.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace HTTPServ {

// Largest body of a fingerprint post (nginx's own default): any visitor
// reaches that route through the site's fingerprint location.
inline constexpr std::size_t kFingerprintMaxBody = 1 << 20;
// Largest body of a bot check: nginx posts a visitor's request line and
// headers as JSON, which nginx itself bounds far below this.
inline constexpr std::size_t kBotCheckMaxBody = 4 << 20;
// Largest body of a white-list entry: an address, a description and two
// numbers.
inline constexpr std::size_t kWhiteListMaxBody = 64 << 10;

// The body of "/jsbc/white/add": one entry as an object, or null for an
// empty one; fails with the decoder's text.
[[nodiscard]] futils::Result<NginxStructs::JSBCWhite> DecodeWhiteListEntry(std::string_view body);

// The routes in the route table's order; a white-list edit rebuilds the
// site, reloads and then starts `after_reload`.
void RegisterBotRoutes(Router& router, const AfterReload& after_reload = {});

// Handlers.
void FingerPrintVerifyCaptcha(Context& ctx);
void FingerPrintQuery(Context& ctx);
void FingerPrintPOST(Context& ctx);
void POSTBotNetDetector(Context& ctx);
void POSTBotNetChecks(Context& ctx);
void JsBCWhiteAdd(Context& ctx, const AfterReload& after_reload = {});
void JsBCWhiteDel(Context& ctx, const AfterReload& after_reload = {});
void JsBCWhiteSwitch(Context& ctx, const AfterReload& after_reload = {});

}  // namespace HTTPServ
