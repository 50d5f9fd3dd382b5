#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the talvoline tests: initdb in a folder,
# a server listening on a Unix socket in that folder only (no TCP), run as an
# unprivileged user (postgres when started as root).
#   scripts/pg-cluster.sh start DIR   prints the server's URL, e.g.
#                                     postgresql://postgres@%2Ftmp%2Fx
#                                     (no database: the tests create their own)
#   scripts/pg-cluster.sh stop DIR    stops the server and removes DIR
# Local connections are trusted, except those of the role line_pw, which
# must give its password (pw-4-line-tests): the tests of refused credentials
# use it.
set -euo pipefail

command=${1:-}
dir=${2:-}
if [ -z "$command" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  echo "pg-cluster: no PostgreSQL server binaries under /usr/lib/postgresql (install postgresql)" >&2
  exit 1
fi

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case $command in
start)
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  cat >"$dir/data/pg_hba.conf" <<'HBA'
local all line_pw scram-sha-256
local all all trust
HBA
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c fsync=off -c max_connections=200" \
    start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
  as_owner "$bin/psql" -h "$dir" -U postgres -d postgres -q -v ON_ERROR_STOP=1 \
    -c "CREATE ROLE line_pw LOGIN CREATEDB PASSWORD 'pw-4-line-tests'" >/dev/null
  printf 'postgresql://postgres@%s\n' "$(sed 's|/|%2F|g' <<<"$dir")"
  ;;
stop)
  if [ -d "$dir/data" ]; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
