#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon in the foreground
# (-debug) on a sandbox root under run/ (REVERSE_PROXY_ROOT), never on the
# host's own trees. Redis, memcached and PostgreSQL run under that root on
# unix sockets only (scripts/services.sh --unix-only), so they never meet
# the host's own servers. It sets up one demo reverse-proxy site on
# 127.0.0.1:18080 whose backend is a small local server on 127.0.0.1:18081,
# builds it through the daemon's REST socket, and stops everything it
# started on Ctrl-C.
# With arguments it runs the executable once with them instead, e.g.
#   scripts/run.sh -version
set -euo pipefail
cd "$(dirname "$0")/.."

# install-deps.sh installs packages and services.sh starts each server as its
# own user through runuser: both need root.
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/run.sh must run as root (it installs packages and starts the servers as their own users)" >&2
  exit 1
fi

scripts/install-deps.sh
scripts/build.sh

root=$PWD/run/root
exe=$PWD/${BUILD_DIR:-build}/reverse-proxy
export REVERSE_PROXY_ROOT=$root
mkdir -p "$root"/{etc/rsyslog.d,etc/zelmar-core/settings/Daemons,home/zelmar/SQLITE,run/nginx,var/log/nginx}
# The njs filter of the DNS-over-HTTPS sites, installed with nginx on an appliance.
mkdir -p "$root/usr/share/nginx/njs.d/dns"
cp share/njs/dns.js "$root/usr/share/nginx/njs.d/dns/dns.js"
# Our Lua HTTP client as an appliance ships it; the reputation check unpacks it.
mkdir -p "$root/usr/share/zelmar-core/bin/install"
tar -czf "$root/usr/share/zelmar-core/bin/install/resty.http.tar.gz" -C share/lua/resty http.lua

# The daemon adds users and groups, sets capabilities and registers services
# on an appliance; here those programs are stubs, so the host stays as it is.
stubs=$root/stubs
mkdir -p "$stubs"
for p in useradd groupadd usermod setcap systemctl update-rc.d monit; do
  printf '#!/bin/sh\nexit 0\n' > "$stubs/$p"
  chmod +x "$stubs/$p"
done
export REVERSE_PROXY_PROGRAM_DIRS=$stubs

if [ $# -gt 0 ]; then
  exec "$exe" "$@"
fi

# Another run (or anything else) on the demo's ports, or on nginx's status
# port, would answer in its place or keep nginx from starting.
for port in 18080 18081 1842; do
  if [ -n "$(ss -Hltn "sport = :$port")" ]; then
    echo "port $port is already in use: stop what listens there first" >&2
    exit 1
  fi
done

echo 1 > "$root/etc/zelmar-core/settings/Daemons/EnableNginx"
sock=$root/run/reverse-proxy.sock
nginx_cmd=(nginx -c "$root/etc/nginx/nginx.conf" -g "pid $root/run/nginx.pid;" -e "$root/var/log/nginx/error.log")
pids=()
services=0
stop() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  local nginx_pid
  nginx_pid=$(cat "$root/run/nginx.pid" 2>/dev/null || true)
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    "${nginx_cmd[@]}" -s quit 2>/dev/null || kill -QUIT "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null || true
  fi
  if [ "$services" = 1 ]; then scripts/services.sh stop "$root" >/dev/null || true; fi
}
trap stop INT TERM EXIT

# The daemon's key/value servers and its statistics database.
services=1
scripts/services.sh start "$root" --unix-only

# The demo backend: one fixed answer per connection.
cat > "$root/demo-backend.sh" <<'SH'
#!/bin/sh
printf 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 28\r\nConnection: close\r\n\r\nhello from the demo backend\n'
SH
chmod +x "$root/demo-backend.sh"
socat TCP-LISTEN:18081,bind=127.0.0.1,reuseaddr,fork EXEC:"$root/demo-backend.sh" &
pids+=($!)

"$exe" -debug &
daemon=$!
pids+=("$daemon")

# Ready once the REST socket answers; "/reload" then answers after a whole
# start-up pass, which creates the site tables of nginx.db.
for _ in $(seq 1 600); do
  if curl -sf --max-time 5 --unix-socket "$sock" http://localhost/status >/dev/null 2>&1; then break; fi
  if ! kill -0 "$daemon" 2>/dev/null; then echo "reverse-proxy ended at its start" >&2; exit 1; fi
  sleep 0.1
done
if ! curl -sf --max-time 600 --unix-socket "$sock" http://localhost/reload >/dev/null; then
  echo "reverse-proxy does not answer on $sock" >&2
  exit 1
fi
db=$root/home/zelmar/SQLITE/nginx.db
sqlite3 -cmd '.timeout 10000' "$db" <<'SQL'
INSERT OR IGNORE INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES (1,'demo',2,1,'demo.localhost');
INSERT INTO backends (serviceid,hostname,port,ssl,enabled)
  SELECT 1,'127.0.0.1',18081,0,1 WHERE NOT EXISTS (SELECT 1 FROM backends WHERE serviceid=1);
INSERT OR IGNORE INTO stream_ports (serviceid,interface,port,options,zmd5) VALUES (1,'lo',18080,'','demo-18080');
SQL
# The main configuration of both trees, then the site: staging, test, live, reload.
"$exe" -nginx-reconfigure >/dev/null || true
curl -s --unix-socket "$sock" http://localhost/reverse-proxy/single/1 >/dev/null || true

# The help comes last, once the demo answers through nginx, so that the
# daemon's debug lines of the build do not bury it.
demo_url=http://127.0.0.1:18080/
for _ in $(seq 1 600); do
  if curl -sf --max-time 5 -H 'Host: demo.localhost' "$demo_url" >/dev/null 2>&1; then break; fi
  if ! kill -0 "$daemon" 2>/dev/null; then echo "reverse-proxy ended before the demo answered" >&2; exit 1; fi
  sleep 0.1
done
if ! curl -sf --max-time 5 -H 'Host: demo.localhost' "$demo_url" >/dev/null 2>&1; then
  echo "the demo site does not answer on $demo_url yet: see the daemon's log above" >&2
fi

cat >&2 <<EOF_HELP

reverse-proxy runs on the sandbox root $root
(Ctrl-C stops it, nginx, the demo backend, Redis, memcached and PostgreSQL).
  the demo site through nginx:  curl -H 'Host: demo.localhost' http://127.0.0.1:18080/
  the REST socket:              curl --unix-socket $sock http://localhost/status
  rebuild the demo site:        curl --unix-socket $sock http://localhost/reverse-proxy/single/1

EOF_HELP
wait "$daemon"
