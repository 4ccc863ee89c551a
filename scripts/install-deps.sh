#!/usr/bin/env bash
# Installs with apt every Debian package the build and the tests need.
# Quiet and quick when everything is already there.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git mold
  clang-14 libclang-rt-14-dev
  # libraries
  libboost1.81-dev libboost-system1.81-dev libboost-stacktrace1.81-dev
  libfmt-dev libspdlog-dev libhowardhinnant-date-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libarchive-dev
  nlohmann-json3-dev libsimdjson-dev libre2-dev libsqlite3-dev
  libpqxx-dev liblmdb-dev libhiredis-dev libmemcached-dev libc-ares-dev
  libmaxminddb-dev libmaxmind-db-writer-perl uap-core libyaml-cpp-dev
  libnl-route-3-dev libsystemd-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # programs the daemon drives
  nginx libnginx-mod-http-lua libnginx-mod-http-ndk libnginx-mod-http-modsecurity
  libnginx-mod-http-geoip2 libnginx-mod-stream libnginx-mod-http-headers-more-filter
  libnginx-mod-http-srcache-filter libnginx-mod-http-memc libnginx-mod-http-set-misc
  libnginx-mod-http-dav-ext libnginx-mod-http-fancyindex
  libnginx-mod-http-js libnginx-mod-stream-js
  lua-cjson luajit2 modsecurity-crs njs
  postgresql-15 redis-server memcached rsyslog rrdtool sqlite3 openssl
  ripgrep socat ipset iptables net-tools libcap2-bin dnsmasq-base curl
  iproute2 util-linux procps psmisc
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

echo "install-deps: installing ${missing[*]}"
# Package scripts must not start nginx, Redis, memcached or PostgreSQL on the
# host: the tests start their own servers under a private root.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 0755 "$policy"
  made_policy=1
fi
# The trap's own status must not become the script's: an existing policy
# file would otherwise turn a good install into exit 1.
cleanup() {
  if [ "$made_policy" = 1 ]; then $SUDO rm -f "$policy"; fi
  return 0
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
# apt's chatter is kept out of the way, but shown whole when it fails.
log=$(mktemp)
run_apt() {
  if ! $SUDO apt-get "$@" >"$log" 2>&1; then
    echo "install-deps: apt-get $1 failed:" >&2
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
}
run_apt update -q
run_apt install -y -q --no-install-recommends "${missing[@]}"
rm -f "$log"
echo "install-deps: done"
