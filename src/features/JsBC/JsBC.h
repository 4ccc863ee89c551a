// The per-site half of the signed browser challenge: the variables that the
// challenge scripts read and the two challenge locations. The server-block
// head places Head right after the site's load-limit location, through
// sitehooks::JsBCHead; any thread.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace JsBC {

// "\tset $bd_enable         0;" when the site's challenge is off; otherwise
// the eight "\tset $bd_..." lines (cookie "bdpassed<id>_docs"), an empty
// line, the locations "= /challenge.html" and "= /challenge-verify.html",
// and an empty line.
std::string Head(const NginxStructs::NginxSingleMainConf& site);

// "127.0.0.1" followed by the item of every enabled exempt entry, in list
// order, joined with ",". An item that is no address or network is logged
// and kept; one holding " \ $ { } ; a blank or a control character would
// change the directive, and is logged and left out, as is an item that
// would make the list too long for one nginx value.
std::string bdExemptIps(const NginxStructs::NginxSingleMainConf& site);

// Fills sitehooks::JsBCHead with Head.
void RegisterHooks();

}  // namespace JsBC
