// The full reconfiguration (every enabled site written straight into the
// live tree, one test of the whole, nginx stopped and started; the live
// tree put back from a safety copy when the test fails) and the rebuilds of
// the sites that use one certificate. Progress of the full run goes to
// "reverse-proxy.reconfigure-all.progress".
#pragma once

#include <cstdint>
#include <string>

namespace ReconfigureAll {

inline constexpr const char* kProgressFile = "reverse-proxy.reconfigure-all.progress";

// One run at a time: a run asked for while one runs is skipped and logged.
void Run();

// Percentage shown while compiling site `k` (from 0) of `n`: cut towards
// zero, at most 85.
int CompilingPercent(int k, int n);

// Rebuilds (staging, test, live) every site whose "ssl_certificate" is
// `name`; the number of sites.
int ReConfigureFromCertificate(const std::string& name);

// The same for the stored certificate with row id `id`; a certificate that
// cannot be loaded rebuilds nothing.
void ReconfigureFromCertificateID(std::int64_t id);

}  // namespace ReconfigureAll
