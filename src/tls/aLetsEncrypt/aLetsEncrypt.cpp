#include "tls/aLetsEncrypt/aLetsEncrypt.h"

#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"

namespace aLetsEncrypt {

// The site head writes the same block into its redirect servers, and sites
// sit below tls: the text lives there.
std::string Path(const NginxStructs::NginxSingleMainConf& site) {
  return ConfiguratorFirstSection::LetsEncryptPath(site);
}

}  // namespace aLetsEncrypt
