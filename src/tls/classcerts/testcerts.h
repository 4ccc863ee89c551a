// Certificates made by the openssl command line for the tests of this
// package (test code only).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/support.h"

namespace classcerts::testcerts {

struct Pair {
  std::string key;   // PEM
  std::string cert;  // PEM
};

// A self-signed certificate of `cn` with a 2048-bit RSA key, written as
// <dir>/<file>.key and <dir>/<file>.crt. `extra` goes to "openssl req".
inline Pair SelfSigned(const std::string& dir, const std::string& file, const std::string& cn,
                       const std::string& extra = "-addext basicConstraints=critical,CA:TRUE") {
  const std::string key = dir + "/" + file + ".key";
  const std::string crt = dir + "/" + file + ".crt";
  testsupport::Capture("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=" + cn +
                       "' " + extra + " -keyout " + key + " -out " + crt + " 2>/dev/null");
  Pair p{testsupport::ReadFile(key), testsupport::ReadFile(crt)};
  EXPECT_NE(p.cert.find("BEGIN CERTIFICATE"), std::string::npos) << "openssl req failed";
  return p;
}

}  // namespace classcerts::testcerts
