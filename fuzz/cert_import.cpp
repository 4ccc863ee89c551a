// An imported certificate as the console stores it: the certificate text
// (a bundle may follow it), the private key and the chain, split at NUL
// bytes in the input. They go through the PEM walk, the facts the console
// shows, the split of a bundle, the key type and PKCS #1 conversion, and
// the check that decides whether nginx may be given them, as the
// certificate store and the nginx certificate files do. A decoded PEM
// block must encode and decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/futils/root.h"
#include "fuzzenv.h"
#include "tls/classcerts/certfacts.h"
#include "tls/classcerts/pemblocks.h"
#include "tls/classcerts/servercert.h"

namespace {

std::string_view Next(std::string_view& rest) {
  const std::size_t nul = rest.find('\0');
  const std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return part;
}

void CheckBlocks(std::string_view text) {
  for (const classcerts::PemBlock& block : classcerts::PemBlocks(text)) {
    auto again = classcerts::FirstPemBlock(classcerts::PemEncode(block.type, block.bytes));
    if (!again || again->type != block.type || again->bytes != block.bytes) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzenv::TempRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view cert = Next(rest);
  const std::string_view key = Next(rest);
  const std::string_view chain = Next(rest);

  CheckBlocks(cert);
  CheckBlocks(key);
  (void)classcerts::ExtractInfosFromCertString(cert);
  (void)classcerts::ExtractCertsAndClassify(cert);
  fuzzenv::WriteFile("/etc/nginx/certificates/fuzz/certificate.csr", cert);
  const std::string cert_file = futils::Root("/etc/nginx/certificates/fuzz/certificate.csr");
  (void)classcerts::ExtractInfosFromCert(cert_file);
  (void)classcerts::IsCertificateAuthority(cert_file, cert);
  (void)classcerts::parseCertificate(cert);

  (void)classcerts::IdentifyKeyTypeFromPEMString(key);
  (void)classcerts::parsePrivateKey(key);
  std::string usable_key(key);
  if (classcerts::IsPKCS1PrivateKey(key)) {
    auto converted = classcerts::ConvertPKCS1ToPKCS8(key);
    if (converted) usable_key = *converted;
  }
  (void)classcerts::validatePrivateKeyAndCertificate(usable_key, cert);
  (void)classcerts::CheckCertKeyAndChain(cert, usable_key, chain);
  return 0;
}
