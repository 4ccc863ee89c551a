// The access check of the REST API: local callers are admitted, others must
// come from an allowed network (ActiveDirectoryRestRestrict, else the
// private ranges) and, when ActiveDirectoryRestShellPass is set, present
// that key. A handler calls RestRestricts first and returns at once when it
// answers false: the 403 reply is already written. Settings and the host's
// addresses are read afresh at every call; nothing is kept.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// True when the caller is admitted; false when refused, the refusal reply
// (403) written into ctx.
bool RestRestricts(Context& ctx);

// The client address: the TCP peer ("ip:port") on the HTTPS listener; on
// the unix socket the first non-empty forwarded-address header, else the
// client socket's name. With `local`, an unnamed socket or a peer of exactly
// "127.0.0.1" or "::1" gives "127.0.0.1".
std::string GetUserIP(const Context& ctx, bool local);

// The visitor's address of a request that nginx proxied from a site: on
// the unix socket "X-Real-IP" first (nginx sets it from the connection, a
// visitor cannot), then GetUserIP without the loopback shortcut.
std::string GetVisitorIP(const Context& ctx);

// Every request header, the name lower-cased and trimmed; a later header of
// the same name wins.
std::map<std::string, std::string> RestParseHeaders(const Context& ctx);

// The key of the request: "x-auth-token" when longer than 2 characters,
// else "x-api-key" when at least 3 characters, else "".
std::string GetTokens(const Context& ctx);

// "127.0.0.1", "::1", or one of the host's own non-loopback IPv4 addresses.
bool RestRestrictsIsLocal(std::string_view address);

// The key test after an allowed entry matched: true without a configured
// key or with the right one; else writes 403 "Forbidden" and answers false.
bool RestRestrictsAPIKey(Context& ctx);

// The key alone, for an empty allowed list: true only when a key is
// configured and the request carries it. Writes nothing.
bool isRestrictsAPIKey(const Context& ctx);

}  // namespace HTTPServ
