#!/usr/bin/env bash
# Starts, stops or reports the servers the tests use, inside a root prefix:
#   Redis      ROOT/run/redis/redis.sock and 127.0.0.1:6379
#   memcached  ROOT/run/zelmem.sock, and a second one on 127.0.0.1:11155
#   PostgreSQL socket directory ROOT/run/ZelmarStats, data ROOT/home/ZelmarStatsDB,
#              role ZelmarStats trusted on the socket, database proxydb
# Each server is stopped through its own pid file.
# With --unix-only the servers listen on their unix sockets alone, for a root
# that shares the host's network (scripts/run.sh): the fixed TCP ports
# might belong to the host's own servers.
# Usage: scripts/services.sh start|stop|status ROOT [--unix-only]
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|status ROOT [--unix-only]" >&2
  exit 2
}
action=${1:-}
ROOT=${2:-}
tcp=1
case "${3:-}" in
  '') ;;
  --unix-only) tcp=0 ;;
  *) usage ;;
esac
if [ -z "$action" ] || [ -z "$ROOT" ]; then usage; fi
mkdir -p "$ROOT"
ROOT=$(cd "$ROOT" && pwd)

PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
REDIS_DIR=$ROOT/run/redis
REDIS_PID=$REDIS_DIR/redis.pid
MEMC_UNIX_PID=$ROOT/run/memcached-unix.pid
MEMC_TCP_PID=$ROOT/run/memcached-tcp.pid
PG_DATA=$ROOT/home/ZelmarStatsDB
PG_SOCK=$ROOT/run/ZelmarStats

alive() { [ -f "$1" ] && kill -0 "$(head -n 1 "$1")" 2>/dev/null; }

wait_for() {  # wait_for <what> <test command...>
  local what=$1; shift
  for _ in $(seq 1 100); do
    if "$@" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "services: $what did not come up" >&2
  return 1
}

stop_pid() {  # stop_pid <name> <pidfile> [signal]
  local name=$1 file=$2 sig=${3:-TERM}
  alive "$file" || { rm -f "$file"; return 0; }
  local pid; pid=$(head -n 1 "$file")
  kill -"$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$file"; echo "$name stopped"; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$file"
  echo "$name killed"
}

start_redis() {
  alive "$REDIS_PID" && return 0
  mkdir -p "$REDIS_DIR"
  local listen=(--bind 127.0.0.1 --port 6379) where=" and 127.0.0.1:6379"
  [ "$tcp" = 1 ] || { listen=(--port 0); where=""; }
  redis-server --daemonize yes --pidfile "$REDIS_PID" --dir "$REDIS_DIR" \
    --logfile "$REDIS_DIR/redis.log" --save '' --appendonly no "${listen[@]}" \
    --unixsocket "$REDIS_DIR/redis.sock" --unixsocketperm 777 >/dev/null
  wait_for "Redis" test -S "$REDIS_DIR/redis.sock"
  wait_for "Redis pid file" test -s "$REDIS_PID"
  echo "Redis listens on $REDIS_DIR/redis.sock$where"
}

start_memcached() {
  mkdir -p "$ROOT/run"
  if ! alive "$MEMC_UNIX_PID"; then
    memcached -d -u root -m 64 -s "$ROOT/run/zelmem.sock" -a 0666 -P "$MEMC_UNIX_PID"
    wait_for "memcached (unix)" test -S "$ROOT/run/zelmem.sock"
    echo "memcached listens on $ROOT/run/zelmem.sock"
  fi
  if [ "$tcp" = 1 ] && ! alive "$MEMC_TCP_PID"; then
    memcached -d -u root -m 64 -l 127.0.0.1 -p 11155 -U 0 -P "$MEMC_TCP_PID"
    wait_for "memcached (tcp)" test -s "$MEMC_TCP_PID"
    echo "memcached listens on 127.0.0.1:11155"
  fi
}

# From "/": the caller's directory may be closed to the postgres user.
as_postgres() { (cd / && runuser -u postgres -- "$@"); }

# Makes the data and socket directories. A root under a directory closed to
# the postgres user (a clone in a private home) gets them in a directory of
# their own under /tmp, linked into the root where the daemon looks.
place_postgres() {
  if [ ! -L "$PG_DATA" ] && as_postgres test -x "$ROOT/home" -a -x "$ROOT/run"; then
    mkdir -p "$PG_DATA" "$PG_SOCK"
    return 0
  fi
  if [ -L "$PG_DATA" ] && [ -L "$PG_SOCK" ] && [ -d "$PG_DATA" ] && [ -d "$PG_SOCK" ]; then
    return 0
  fi
  if [ -e "$PG_DATA" ] && [ ! -L "$PG_DATA" ]; then
    echo "services: the postgres user cannot reach $PG_DATA" >&2
    return 1
  fi
  local base
  base=$(mktemp -d /tmp/rp-postgres.XXXXXX)
  chmod 0755 "$base"
  mkdir -p "$base/data" "$base/sock"
  ln -sfn "$base/data" "$PG_DATA"
  rm -rf "$PG_SOCK"
  ln -sfn "$base/sock" "$PG_SOCK"
  echo "PostgreSQL keeps its files in $base (the postgres user cannot reach $ROOT)"
}

start_postgres() {
  alive "$PG_DATA/postmaster.pid" && return 0
  [ -n "$PG_BIN" ] || { echo "services: PostgreSQL is not installed" >&2; return 1; }
  # The postgres user must reach its directories inside the root.
  chmod 0755 "$ROOT"
  mkdir -p "$ROOT/home" "$ROOT/run"
  chmod 0755 "$ROOT/home" "$ROOT/run"
  place_postgres || return 1
  local data sock
  data=$(readlink -f "$PG_DATA")
  sock=$(readlink -f "$PG_SOCK")
  chown postgres:postgres "$sock"
  if [ ! -s "$data/PG_VERSION" ]; then
    chown postgres:postgres "$data"
    chmod 0700 "$data"
    as_postgres "$PG_BIN/initdb" -D "$data" -U postgres --auth=trust -E UTF8 \
      --locale=C.UTF-8 >/dev/null
  fi
  as_postgres "$PG_BIN/pg_ctl" -D "$data" -l "$data/server.log" -w -s \
    -o "-c listen_addresses='' -k $sock" start >/dev/null
  local psql=(as_postgres "$PG_BIN/psql" -h "$sock" -U postgres -qAt -d postgres)
  if [ -z "$("${psql[@]}" -c "SELECT 1 FROM pg_roles WHERE rolname='ZelmarStats'")" ]; then
    "${psql[@]}" -c 'CREATE ROLE "ZelmarStats" LOGIN'
  fi
  if [ -z "$("${psql[@]}" -c "SELECT 1 FROM pg_database WHERE datname='proxydb'")" ]; then
    "${psql[@]}" -c 'CREATE DATABASE proxydb OWNER "ZelmarStats"'
  fi
  echo "PostgreSQL listens on $PG_SOCK (database proxydb, role ZelmarStats)"
}

status_line() {  # status_line <name> <pidfile>
  if alive "$2"; then echo "$1: running (pid $(head -n 1 "$2"))"; else echo "$1: stopped"; fi
}

case "$action" in
  start)
    start_redis
    start_memcached
    start_postgres
    ;;
  stop)
    stop_pid "Redis" "$REDIS_PID"
    stop_pid "memcached (unix)" "$MEMC_UNIX_PID"
    stop_pid "memcached (tcp)" "$MEMC_TCP_PID"
    # SIGINT is PostgreSQL's fast shutdown.
    stop_pid "PostgreSQL" "$PG_DATA/postmaster.pid" INT
    ;;
  status)
    status_line "Redis" "$REDIS_PID"
    status_line "memcached (unix)" "$MEMC_UNIX_PID"
    status_line "memcached (tcp)" "$MEMC_TCP_PID"
    status_line "PostgreSQL" "$PG_DATA/postmaster.pid"
    ;;
  *)
    usage
    ;;
esac
