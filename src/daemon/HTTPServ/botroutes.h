// The bot checks that nginx asks on visitors' requests, the browser fingerprint script and post,
// and the browser challenge's white-list.
#pragma once

#include <cstddef>

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// Largest body of a fingerprint post (nginx's own default): any visitor
// reaches that route through the site's fingerprint location.
inline constexpr std::size_t kFingerprintMaxBody = 1 << 20;

// The routes in the route table's order.
void RegisterBotRoutes(Router& router);

// Handlers.
void FingerPrintVerifyCaptcha(Context& ctx);
void FingerPrintQuery(Context& ctx);
void FingerPrintPOST(Context& ctx);
void POSTBotNetDetector(Context& ctx);
void POSTBotNetChecks(Context& ctx);
void JsBCWhiteAdd(Context& ctx);
void JsBCWhiteDel(Context& ctx);
void JsBCWhiteSwitch(Context& ctx);

}  // namespace HTTPServ
