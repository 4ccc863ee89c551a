#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon on a sandbox root
# under run/ (REVERSE_PROXY_ROOT), never on the host's own trees.
# Arguments go to the daemon, e.g. scripts/run.sh -version
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh

root=$PWD/run/root
mkdir -p "$root"
# The njs filter of the DNS-over-HTTPS sites, installed with nginx on an appliance.
mkdir -p "$root/usr/share/nginx/njs.d/dns"
cp share/njs/dns.js "$root/usr/share/nginx/njs.d/dns/dns.js"
export REVERSE_PROXY_ROOT=$root
echo "reverse-proxy: root $root, log $root/var/log/reverse-proxy.log" >&2
exec "${BUILD_DIR:-build}/reverse-proxy" "$@"
