// Certificates for the tests, made at test time with the openssl command
// line in a directory of the test's root. Every call throws on failure, with
// the command and its error output, so the test fails where the fixture broke.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/futils/gentext.h"
#include "support/support.h"

namespace classcerts::testing {

class CertFactory {
 public:
  explicit CertFactory(std::string dir) : dir_(std::move(dir)) {
    Run("mkdir -p " + futils::ShellQuote(dir_));
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& name) const { return testsupport::ReadFile(Path(name)); }

  // <name>.key: a PKCS #8 RSA key.
  std::string RsaKey(const std::string& name, int bits = 2048) {
    Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
        " -out " + Q(name + ".key"));
    return Read(name + ".key");
  }
  // <name>.key: a SEC 1 EC key on P-256.
  std::string EcKey(const std::string& name) {
    Run("openssl ecparam -name prime256v1 -genkey -noout -out " + Q(name + ".key"));
    return Read(name + ".key");
  }
  // The PKCS #1 form of <name>.key.
  std::string Pkcs1Of(const std::string& name) {
    Run("openssl rsa -traditional -in " + Q(name + ".key") + " -out " + Q(name + ".pkcs1.key"));
    return Read(name + ".pkcs1.key");
  }

  // <name>.crt signed by its own key <key>.key; `ext` are extension lines
  // ("basicConstraints=critical,CA:TRUE"), one a line.
  std::string SelfSigned(const std::string& name, const std::string& key, const std::string& subj,
                         const std::string& ext, const std::string& md = "sha256") {
    WriteExt(name, ext);
    Run("openssl req -new -key " + Q(key + ".key") + " -subj " + futils::ShellQuote(subj) +
        " -out " + Q(name + ".csr"));
    Run("openssl x509 -req -days 30 -" + md + " -in " + Q(name + ".csr") + " -signkey " +
        Q(key + ".key") + " -extfile " + Q(name + ".ext") + " -out " + Q(name + ".crt"));
    return Read(name + ".crt");
  }

  // <name>.crt for key <key>.key, signed by <ca>.crt with <ca>'s key <cakey>.key.
  std::string Issue(const std::string& name, const std::string& key, const std::string& subj,
                    const std::string& ca, const std::string& cakey, const std::string& ext,
                    const std::string& days = "30") {
    WriteExt(name, ext);
    Run("openssl req -new -key " + Q(key + ".key") + " -subj " + futils::ShellQuote(subj) +
        " -out " + Q(name + ".csr"));
    Run("openssl x509 -req -days " + days + " -sha256 -in " + Q(name + ".csr") + " -CA " +
        Q(ca + ".crt") + " -CAkey " + Q(cakey + ".key") + " -set_serial " +
        std::to_string(++serial_) + " -extfile " + Q(name + ".ext") + " -out " + Q(name + ".crt"));
    return Read(name + ".crt");
  }

  static void Run(const std::string& command) {
    std::string line = command +
                       " 2>/tmp/certfactory.$$.err || { cat /tmp/certfactory.$$.err; "
                       "rm -f /tmp/certfactory.$$.err; exit 1; }; rm -f "
                       "/tmp/certfactory.$$.err";
    std::string out = testsupport::Capture("sh -c " + futils::ShellQuote(line) + " ; echo rc=$?");
    if (out.size() < 4 || out.compare(out.size() - 5, 5, "rc=0\n") != 0) {
      throw std::runtime_error("fixture command failed: " + command + "\n" + out);
    }
  }

 private:
  std::string Q(const std::string& name) const { return futils::ShellQuote(Path(name)); }
  void WriteExt(const std::string& name, const std::string& ext) {
    testsupport::WriteFile(Path(name + ".ext"), ext.empty() ? "\n" : ext + "\n");
  }

  std::string dir_;
  int serial_ = 1000;
};

}  // namespace classcerts::testing
