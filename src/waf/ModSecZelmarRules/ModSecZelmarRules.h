// The administrator's own WAF rules and exclusions: the rows of nginx.db's
// mod_security_rules, mod_security_patterns and modsecurity_whitelist become
// "zelmar-modsecurity/ZELMAR-RULES.conf" (with one address list per
// ipMatchFromFile condition) and the global white lists
// "modsecurities/white-useragent.conf" and "whiterules.conf". Called by the
// global WAF loader within the main configuration build, and by the site
// list snapshot for the white-list texts. No state; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "storage/dbpool/handle.h"

namespace ModSecZelmarRules {

// Creates the rule file's directory when missing and returns the rule file:
// "<root>/etc/nginx/zelmar-modsecurity/ZELMAR-RULES.conf", or under
// "/etc/nginx-temp/builder" when staging.
std::string TargetFilePath(bool staging);

// Rewrites the rule file of the tree (and the address lists, always in the
// live directory) from nginx.db. Failures are logged and leave a file
// holding a single line break.
void Build(bool staging);

// The text of the rule file from the database behind `db`; writes the
// address lists on the way. `tag` is the caller tag of its comments.
std::string RulesText(dbpool::Handle& db, std::string_view tag);

// Writes the tree's white-useragent.conf and whiterules.conf.
void GlobalWhiteList(bool staging);

// The two global white-list texts of the site-0 rows of
// modsecurity_whitelist: User-Agent pass rules and rule removals. A failed
// query gives a single line break for each.
NginxStructs::ModSecurityWhite GlobalWhiteListString(NginxStructs::DbHandle db);

// --- pieces, exposed for tests -------------------------------------------

// The host test of a site from its "||"-separated host names, without the
// leading "@rx ": HostsPattern("www.a.com||~^b$") == "(www\.a\.com|^b$)$".
// Empty when no item is left.
std::string HostsPattern(std::string_view hosts);

// The target of an ARGS condition from `fields`: ArgsRules("") == "ARGS",
// ArgsRules("user") == "ARGS:user", ArgsRules("a, b") == "a|b".
std::string ArgsRules(std::string_view fields);

// A numeric comparison typed into a "contains" condition:
// OperatorRules("contains", ">10") == {"gt", "10"}; anything else unchanged.
struct OperatorValue {
  std::string op;
  std::string value;
  bool operator==(const OperatorValue&) const = default;
};
OperatorValue OperatorRules(std::string_view op, std::string_view value);

// The addresses and CIDR networks of a list separated by commas or blanks,
// joined by "," ; ranges and anything else are left out.
std::string DescToIP(std::string_view description);

}  // namespace ModSecZelmarRules
