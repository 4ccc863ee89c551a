#!/usr/bin/env bash
# The test command: installs what is missing, builds, then runs the whole
# suite inside a private network namespace with its own servers on a fresh
# temporary root. Extra arguments go to CMake (e.g. -DRP_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."

# install-deps.sh installs packages and services.sh starts each server as its
# own user through runuser: both need root.
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/test.sh must run as root (it installs packages and starts the servers as their own users)" >&2
  exit 1
fi

scripts/install-deps.sh
# The tests' own build directory: debug information as line tables only
# (stack traces stay readable), the library at -O1 and the test units at -O0
# (the build takes far less time; what the tests check does not depend on
# it) and no benchmarks. build/, the one scripts/run.sh uses, keeps full -g
# and -O2.
BUILD_DIR=${BUILD_DIR:-build-test}
export BUILD_DIR
scripts/build.sh -DRP_LINE_TABLES=ON -DRP_BENCH=OFF -DRP_OPT=1 -DRP_TEST_OPT=0 "$@"

# Only read by sanitizer builds: leaks of outside libraries we cannot free.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# The fixed ports of the servers (6379, 11155, 80, 443, ...) must never meet
# the host's own services: everything below runs in a new network namespace.
exec unshare -n bash -c '
  set -uo pipefail
  ip link set lo up
  root=$(mktemp -d /tmp/rpt.XXXXXX)
  chmod 0755 "$root"
  export REVERSE_PROXY_ROOT=$root
  cleanup() { scripts/services.sh stop "$root" >/dev/null 2>&1; rm -rf "$root"; }
  trap cleanup EXIT
  scripts/services.sh start "$root" || exit 1
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 600
'
