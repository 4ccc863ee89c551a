// Facts of certificates and checks of keys, on PEM texts: what the web
// console shows of a certificate, the split of a PEM text into its
// certificates, and the decision whether nginx may be given a certificate,
// its key and its chain. Callers: the certificate store and import, the
// nginx certificate files, the certificate route. Stateless; any thread.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "control/classcerts/certinfo.h"
#include "core/futils/result.h"

namespace classcerts {

// One certificate of a PEM text.
struct ParsedCertificate {
  int Index = 0;        // position among the text's certificates, from 0
  std::string Subject;  // subject common name
  std::string Issuer;   // issuer common name
  bool IsCA = false;
  std::string Type;     // "chain" for an authority, else "certificate"
  std::string CertPEM;  // the block encoded again, ending with "\n"
};

// Facts of the first PEM block of `data`, with Subject and CommonName and
// without AIAURLs. Failures land in the record's Error.
CertificateInfo ExtractInfosFromCertString(std::string_view data);

// Facts of the certificate file at `path`, with AIAURLs and without Subject
// and CommonName. Failures land in the record's Error.
CertificateInfo ExtractInfosFromCert(const std::string& path);

// The CA-issuer URLs of the authority-information-access extension; empty
// and no error when the certificate has none.
[[nodiscard]] futils::Result<std::vector<std::string>> extractAIA(X509* cert);

// The certificates of a PEM text in order; other block types are skipped.
[[nodiscard]] futils::Result<std::vector<ParsedCertificate>> ExtractCertsAndClassify(
    std::string_view data);

// Whether the certificate (the text, or the file at `path` when the text is
// shorter than 51 bytes) is marked an authority by its basic constraints.
bool IsCertificateAuthority(const std::string& path, std::string_view data);

// Whether the first PEM block of the text is a PKCS #1 RSA private key.
bool IsPKCS1PrivateKey(std::string_view data);

// The PKCS #1 key of the first PEM block as one "PRIVATE KEY" PEM block.
[[nodiscard]] futils::Result<std::string> ConvertPKCS1ToPKCS8(std::string_view data);

// No error when nginx may use the certificate (with its intermediates),
// the key and, when longer than 50 bytes, the chain of trusted authorities.
[[nodiscard]] futils::Result<> CheckCertKeyAndChain(std::string_view cert_pem,
                                                    std::string_view key_pem,
                                                    std::string_view chain_pem);

// Fills classcerts::ExtractInfosFromCertHook; the daemon calls it at start-up.
void RegisterFactsHooks();

}  // namespace classcerts
