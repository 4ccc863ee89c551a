/*
 * Fills three sitehooks slots with the TLS builders, so that code calling through the slots needs
 * no include from tls; RegisterHooks must run before those callers expect the TLS implementations.
 */
#include "sites/sitehooks/certificates.h"
#include "sites/sitehooks/head.h"
#include "tls/Certificates/Certificates.h"
#include "tls/SSLDirectives/SSLDirectives.h"
#include "tls/aLetsEncrypt/aLetsEncrypt.h"

namespace SSLDirectives {

void RegisterHooks() {
  sitehooks::SSLDirectives.Set([](const sitehooks::Site& site) { return Build(site); });
  sitehooks::LetsEncryptLocation.Set(
      [](const sitehooks::Site& site) { return aLetsEncrypt::Path(site); });
  sitehooks::IfFrontEndSSL.Set([](NginxStructs::DbHandle db, sitehooks::Site site) {
    return Certificates::IfFrontEndSSL(std::move(db), std::move(site));
  });
}

}  // namespace SSLDirectives
