// The location that hands ACME http-01 challenges to the local challenge
// service on 127.0.0.1:2232; the site writers put it into their plain-HTTP
// server blocks.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace aLetsEncrypt {

// The location block, starting and ending with a line break:
// "\n\tlocation ^~ /.well-known/acme-challenge/ {\n ... \t}\n". The WAF is
// switched off inside when nginx has the ModSecurity module.
std::string Path(const NginxStructs::NginxSingleMainConf& site);

}  // namespace aLetsEncrypt
