// The certificate check the nginx certificate files run for every TLS site
// before a full rebuild: 200 sites with 4096-bit keys, each leaf signed by
// one authority and checked with that authority as its chain.
//
// Fixture: three 4096-bit RSA keys made once per run (the authority's and
// two leaf keys that the 200 sites share in turn), 200 leaf certificates
// with distinct names; key generation dominates the set-up, not the check.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "tls/classcerts/certfacts.h"

namespace {

// A PEM leaf certificate with the PEM private key that belongs to it.
struct Site {
  std::string cert, key;
};

// chain is the PEM of the one authority that signed every site's certificate.
struct Fixture {
  std::string chain;
  std::vector<Site> sites;
};

// The null cipher argument leaves the key unencrypted, so it can be read back without a
// passphrase. BIO_get_mem_data points into the BIO's own buffer, so the string must be copied out
// before BIO_free.
std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// The context tells OpenSSL which certificates are issuer and subject. X509_add_ext stores a copy,
// so the extension made here is still ours to free.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed authority, for which the caller passes the certificate's own
// key as issuer_key. The caller owns the returned certificate and must free it.
X509* MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
               long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, for 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  // This is the certificate's internal name, not a copy, so the entry added next changes the
  // certificate directly.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* self_or_issuer = issuer ? issuer : cert;
  if (issuer == nullptr) {
    AddExt(cert, self_or_issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, self_or_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, self_or_issuer, NID_basic_constraints, "CA:FALSE");
    AddExt(cert, self_or_issuer, NID_ext_key_usage, "serverAuth");
    AddExt(cert, self_or_issuer, NID_subject_alt_name, ("DNS:" + cn).c_str());
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

// Built on the first call and then shared by both benchmarks, ahead of their timed loops.
const Fixture& Sites() {
  static const Fixture fixture = [] {
    Fixture f;
    EVP_PKEY* ca_key = EVP_RSA_gen(4096);
    EVP_PKEY* leaf_keys[2] = {EVP_RSA_gen(4096), EVP_RSA_gen(4096)};
    X509* ca = MakeCert(ca_key, "Bench Root", nullptr, ca_key, 1);
    f.chain = CertPem(ca);
    std::string key_pems[2] = {KeyPem(leaf_keys[0]), KeyPem(leaf_keys[1])};
    for (int i = 0; i < 200; ++i) {
      // The same i % 2 picks the key here and its PEM below; a differing index would pair a
      // certificate with the wrong key. Serials run from 100 to 299, clear of the authority's 1.
      X509* leaf =
          MakeCert(leaf_keys[i % 2], "site" + std::to_string(i) + ".test", ca, ca_key, 100 + i);
      f.sites.push_back({CertPem(leaf), key_pems[i % 2]});
      X509_free(leaf);
    }
    // The fixture holds only PEM text, so the OpenSSL objects can go once all leaves are signed.
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(leaf_keys[0]);
    EVP_PKEY_free(leaf_keys[1]);
    return f;
  }();
  return fixture;
}

void BM_CheckCertKeyAndChain200Sites(benchmark::State& state) {
  const Fixture& f = Sites();
  for (auto _ : state) {
    int failed = 0;
    for (const Site& s : f.sites) {
      if (!classcerts::CheckCertKeyAndChain(s.cert, s.key, f.chain)) ++failed;
    }
    // A failed check may stop early and look fast, so one failure turns the run into an error
    // instead of a figure.
    if (failed) state.SkipWithError("a site failed the check");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.sites.size()));
}
BENCHMARK(BM_CheckCertKeyAndChain200Sites)->Unit(benchmark::kMillisecond);

// The same sites without the authority's PEM, for comparison with the run above. Results are only
// kept from being optimised away, not tested.
void BM_CheckCertKeyNoChain200Sites(benchmark::State& state) {
  const Fixture& f = Sites();
  for (auto _ : state) {
    for (const Site& s : f.sites) {
      benchmark::DoNotOptimize(classcerts::CheckCertKeyAndChain(s.cert, s.key, ""));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.sites.size()));
}
BENCHMARK(BM_CheckCertKeyNoChain200Sites)->Unit(benchmark::kMillisecond);

}  // namespace
