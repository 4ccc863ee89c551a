// PEM keys and certificates in text and in files, for the issued
// certificates.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "core/futils/caller.h"
#include "core/futils/oserror.h"
#include "tls/classcerts/pemblocks.h"
#include "tls/classcerts/servercert.h"

namespace classcerts {

namespace {

// Only a failed open is reported. An empty file gives an empty string, which the PEM parsing of
// the callers then has to deal with.
futils::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return futils::Fail(futils::OsError("open", path, errno));
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates `path` with `mode` and writes the text; the
// descriptor is closed on every path.
futils::Result<> WriteWhole(const std::string& path, const std::string& text, mode_t mode,
                            bool force_mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return futils::Fail(futils::OsError("open", path, errno));
  // The mode given to open is cut by the umask and has no effect on a file that already exists.
  // Setting it on the descriptor before the first write means that a file left at 0644 is already
  // 0600 when key text goes in.
  if (force_mode && ::fchmod(fd, mode) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return futils::Fail(futils::OsError("chmod", path, err));
  }
  size_t done = 0;
  // write may take less than it was offered. If 1000 of 1700 bytes are taken, the next round
  // offers the remaining 700 from offset 1000.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return futils::Fail(futils::OsError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return futils::Fail(futils::OsError("close", path, errno));
  return {};
}

}  // namespace

// Goes by the label of the first block alone and does not parse the content. "INVALID" means that
// no PEM block was found, "UNKNOWN" that its label is none of the three.
std::string IdentifyKeyTypeFromPEMString(std::string_view pem) {
  auto block = FirstPemBlock(pem);
  if (!block) return "INVALID";
  if (block->type == "RSA PRIVATE KEY") return "PKCS1";
  if (block->type == "PRIVATE KEY") return "PKCS8";
  if (block->type == "EC PRIVATE KEY") return "ECDSA";
  return "UNKNOWN";
}

// Reads the first block only, so the key has to come first in the text. PKCS #8 is tried before
// PKCS #1, whatever the label says, and only RSA keys are accepted.
futils::Result<EvpPkeyPtr> parsePrivateKey(std::string_view pem) {
  auto block = FirstPemBlock(pem);
  if (!block) {
    return futils::Fail(
        fmt::format("L.217) failed to parse PEM block ({}bytes)containing the key type {}",
                    pem.size(), IdentifyKeyTypeFromPEMString(pem)));
  }
  auto pkcs8 = ParsePKCS8Key(block->bytes);
  if (pkcs8) {
    // A key that parses as PKCS #8 but is not RSA is refused at once, without trying PKCS #1.
    if (!IsRSAKey(pkcs8->get())) return futils::Fail("l.227) not an RSA private key");
    return pkcs8;
  }
  auto pkcs1 = ParsePKCS1Key(block->bytes);
  if (!pkcs1) {
    // Both parser errors are given, since it is not known which encoding was meant.
    return futils::Fail(fmt::format("{} failed to parse private key: {}/{}",
                                    futils::GetCalleRuntime(), pkcs8.error().text(),
                                    pkcs1.error().text()));
  }
  return pkcs1;
}

// Takes the first block whatever its label, so a bundle yields its leaf if the leaf comes first;
// further blocks are ignored.
futils::Result<X509Ptr> parseCertificate(std::string_view pem) {
  auto block = FirstPemBlock(pem);
  if (!block) return futils::Fail("l.235) failed to parse PEM block containing the certificate");
  auto cert = ParseDerCertificate(block->bytes);
  if (!cert) return futils::Fail("l.240) failed to parse certificate: " + cert.error().text());
  return cert;
}

// Compares the certificate's public key with the public half of the private key. Dates and issuer
// are not looked at, so an expired certificate with its own key passes.
futils::Result<> validatePrivateKeyAndCertificate(std::string_view key_pem,
                                                  std::string_view cert_pem) {
  auto key = parsePrivateKey(key_pem);
  if (!key) return futils::Fail("error parsing private key: " + key.error().text());
  auto cert = parseCertificate(cert_pem);
  if (!cert) return futils::Fail("error parsing certificate: " + cert.error().text());
  EVP_PKEY* pub = X509_get0_pubkey(cert->get());
  if (pub == nullptr || EVP_PKEY_eq(pub, key->get()) != 1) {
    return futils::Fail("the private key does not match the certificate");
  }
  return {};
}

futils::Result<X509Ptr> loadCertificate(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text) return text.error();
  return parseCertificate(*text);
}

// Follows the same order and RSA rule as parsePrivateKey, with error texts that name this
// function.
futils::Result<EvpPkeyPtr> loadPrivateKey(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text) return text.error();
  auto block = FirstPemBlock(*text);
  if (!block) {
    return futils::Fail(
        "L.413): loadPrivateKey() failed to parse private key: no PEM block/no PEM block");
  }
  auto pkcs8 = ParsePKCS8Key(block->bytes);
  if (pkcs8) {
    if (!IsRSAKey(pkcs8->get())) return futils::Fail("l.227) not an RSA private key");
    return pkcs8;
  }
  auto pkcs1 = ParsePKCS1Key(block->bytes);
  if (!pkcs1) {
    return futils::Fail(fmt::format("L.413): loadPrivateKey() failed to parse private key: {}/{}",
                                    pkcs8.error().text(), pkcs1.error().text()));
  }
  return pkcs1;
}

futils::Result<> saveCertificate(const std::string& path, X509* cert) {
  auto der = MarshalCertificate(cert);
  if (!der) return der.error();
  // Here 0644 applies only when the file is created, less the umask; an existing file keeps its
  // mode.
  return WriteWhole(path, PemEncode("CERTIFICATE", *der), 0644, false);
}

futils::Result<> savePrivateKey(const std::string& path, EVP_PKEY* key) {
  auto der = MarshalPKCS8(key);
  if (!der) return der.error();
  // The mode is forced to 0600 even on an existing file. The label is the one that
  // IdentifyKeyTypeFromPEMString reports as "PKCS8", the encoding loadPrivateKey tries first.
  return WriteWhole(path, PemEncode("PRIVATE KEY", *der), 0600, true);
}

}  // namespace classcerts
