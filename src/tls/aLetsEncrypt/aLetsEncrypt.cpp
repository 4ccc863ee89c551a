#include "tls/aLetsEncrypt/aLetsEncrypt.h"

#include <vector>

namespace aLetsEncrypt {

std::string Path(const NginxStructs::NginxSingleMainConf& site) {
  std::vector<std::string> l;
  l.push_back("");
  l.push_back("\tlocation ^~ /.well-known/acme-challenge/ {");
  if (site.ModuleModSecurity) l.push_back("\t\tmodsecurity off;");
  l.push_back("\t\tdefault_type \"text/plain\";");
  l.push_back("\t\tproxy_set_header Accept-Encoding \"\";");
  l.push_back("\t\tproxy_set_header X-Real-IP $remote_addr;");
  l.push_back("\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;");
  l.push_back("\t\tproxy_set_header X-Forwarded-Proto $scheme;");
  l.push_back("\t\tproxy_set_header Host $http_host;");
  l.push_back("\t\tproxy_pass http://127.0.0.1:2232;");
  l.push_back("\t}");
  l.push_back("");
  std::string out;
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out += '\n';
    out += l[i];
  }
  return out;
}

}  // namespace aLetsEncrypt
