// The routes through which the web console drives the web application
// firewall: the rule-set update on demand, the test and installation of the
// global ModSecurity configuration with the administrator's own rules, and
// the background processing of the audit reports ("/modsec/...").
#pragma once

#include <string>

#include "daemon/HTTPServ/nginxstatus.h"
#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// The four WAF routes, in the route table's order.
void RegisterWafRoutes(Router& router);
// The seven "/modsec/" routes, which the table puts last.
void RegisterModSecRoutes(Router& router);

// Handlers.
void reverseProxyWafUpdateRules(Context& ctx);
void reverseProxyWafrules(Context& ctx);
void reverseProxyWafReconfigure(Context& ctx);
void reverseProxyWafrulesNoHup(Context& ctx);
void restModSecProcessStart(Context& ctx);
void restModSecProcessStop(Context& ctx);
void restModSecProcessStatus(Context& ctx);
void restModSecStats(Context& ctx);
void restModSecPending(Context& ctx);
void restModSecPeriodicScan(Context& ctx);
void restModSecPeriodicStatus(Context& ctx);

// The WAF test and installation: the global ModSecurity files and the
// administrator's rules go to the staging tree and are tested there under a
// main configuration of their own; only then are they written live and
// nginx reloaded. Steps in "nginx.waf.reconfigure". Holds the staging lock
// throughout. True when installed.
bool personalRules(NginxStatus& status);

// The background task of "/reverse-proxy/wafnohup": empties the staging
// tree's site files first.
void CheckPersonalRulesHup();

// The main configuration of the WAF test: the module lines, then the fixed
// lines, the staged rules in place of the live "conf.d" include when the
// WAF is on. Ends with a line feed.
std::string WafTestConfig(bool waf_on);

}  // namespace HTTPServ
