#!/usr/bin/env bash
# Starts a throwaway MariaDB and PostgreSQL 15 on free loopback ports with all their data
# in <dir>, loads the test fixtures, and writes <dir>/env with the QELVA_TEST_* settings
# (host, port, user, password) and the server process ids. Stop them with stop.sh <dir>.
#
# Runs as root (CI) or as any user allowed to run runuser: PostgreSQL refuses to run as
# root, so initdb and postgres run as the postgres system user.
# Usage: tests/servers/start.sh <dir>   (a new or empty directory)
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <dir>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(cd "$here/../fixtures" && pwd)
mkdir -p "$1"
dir=$(cd "$1" && pwd)
if [[ -e $dir/mariadb || -e $dir/pg ]]; then
  echo "start.sh: $dir already holds server data; give a new or empty directory" >&2
  exit 2
fi
# postgres must be able to reach its data directory inside <dir>.
chmod 0711 "$dir"

pgbin=/usr/lib/postgresql/15/bin
# Durability is worthless for throwaway data: eatmydata turns MariaDB's many fsyncs into
# no-ops (PostgreSQL has fsync=off), which makes set-up several times faster.
nosync=()
command -v eatmydata >/dev/null && nosync=(eatmydata)
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')

# A port that nobody listens on now. Another process may still take it before the
# server binds; the start then fails loudly instead of using the wrong server.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "start.sh: no free port found" >&2
  return 1
}

# On any failure, stop whatever this run started.
started=()
cleanup_on_failure() {
  local status=$?
  if [[ $status -ne 0 ]]; then
    [[ -n ${my_pid:-} ]] && kill -TERM "$my_pid" 2>/dev/null || true
    [[ -n ${pg_pid:-} ]] && kill -INT "$pg_pid" 2>/dev/null || true
    for pid in "${started[@]}"; do
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    done
    echo "start.sh: failed; logs are in $dir" >&2
  fi
}
trap cleanup_on_failure EXIT

wait_for() {  # <what> <command...>: retries the command for up to 30 s
  local what=$1
  shift
  for _ in $(seq 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "start.sh: $what did not come up" >&2
  return 1
}

# --- Data directories, made side by side --------------------------------------------
"${nosync[@]}" mariadb-install-db --no-defaults --user=root --datadir="$dir/mariadb" \
  --auth-root-authentication-method=normal --skip-test-db >"$dir/mariadb-install.log" 2>&1 &
install_pid=$!

mkdir -p "$dir/pg" "$dir/pgrun"
printf '%s\n' "$password" >"$dir/pg.pw"
# A self-signed certificate: the PostgreSQL server offers TLS, so the client's
# TLS-when-offered path is exercised; MariaDB stays plain for the fall-back path.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 7 \
  -keyout "$dir/pgrun/server.key" -out "$dir/pgrun/server.crt" >/dev/null 2>&1
chmod 0600 "$dir/pgrun/server.key" "$dir/pg.pw"
chown -R postgres: "$dir/pg" "$dir/pgrun" "$dir/pg.pw"
runuser -u postgres -- "$pgbin/initdb" -D "$dir/pg" -U postgres -E UTF8 --locale=C.UTF-8 \
  --auth-local=trust --auth-host=scram-sha-256 --pwfile="$dir/pg.pw" --no-sync \
  >"$dir/pg-initdb.log" 2>&1
rm -f "$dir/pg.pw"
# The account tls_only may log in over TLS only.
cat >"$dir/pg/pg_hba.conf" <<HBA
local     all all                     trust
hostnossl all tls_only 127.0.0.1/32   reject
host      all all      127.0.0.1/32   scram-sha-256
host      all all      ::1/128        scram-sha-256
HBA
wait "$install_pid"

# --- Servers -------------------------------------------------------------------------
my_port=$(free_port)
my_sock="$dir/mariadb.sock"
"${nosync[@]}" mariadbd --no-defaults --user=root --datadir="$dir/mariadb" \
  --bind-address=127.0.0.1 --port="$my_port" --socket="$my_sock" \
  --pid-file="$dir/mariadb.pid" --log-error="$dir/mariadb.log" \
  --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
  --innodb-flush-log-at-trx-commit=0 --innodb-buffer-pool-size=64M \
  --innodb-log-file-size=16M --open-files-limit=2048 --skip-log-bin --skip-name-resolve \
  --default-time-zone=+00:00 2>>"$dir/mariadb.log" &
my_pid=$!
started+=("$my_pid")

pg_port=$(free_port)
while [[ $pg_port == "$my_port" ]]; do pg_port=$(free_port); done
runuser -u postgres -- "$pgbin/pg_ctl" start -D "$dir/pg" -l "$dir/pgrun/pg.log" -w -t 30 -s \
  -o "-p $pg_port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$dir/pgrun \
      -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c timezone=UTC \
      -c ssl=on -c ssl_cert_file=$dir/pgrun/server.crt -c ssl_key_file=$dir/pgrun/server.key"
pg_pid=$(head -n1 "$dir/pg/postmaster.pid")
started+=("$pg_pid")

# --- Accounts and fixtures -----------------------------------------------------------
wait_for MariaDB mariadb-admin --no-defaults --socket="$my_sock" -uroot ping
my_sql() { mariadb --no-defaults --socket="$my_sock" -uroot -p"$password" \
  --default-character-set=utf8mb4 "$@"; }
# Every root account, the TCP ones on 127.0.0.1 and ::1 included, gets the password;
# the one named after this machine's host name is dropped.
mariadb --no-defaults --socket="$my_sock" -uroot -N -e \
  "SELECT IF(Host IN ('localhost', '127.0.0.1', '::1'),
             CONCAT('ALTER USER ', QUOTE(User), '@', QUOTE(Host), ' IDENTIFIED BY ''$password'';'),
             CONCAT('DROP USER ', QUOTE(User), '@', QUOTE(Host), ';'))
   FROM mysql.user WHERE User='root'" >"$dir/mariadb-root.sql"
mariadb --no-defaults --socket="$my_sock" -uroot <"$dir/mariadb-root.sql"
my_sql <"$fixtures/mysql.sql"

pg_sql() { PGPASSWORD=$password psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" \
  -U postgres "$@"; }
wait_for PostgreSQL pg_sql -d postgres -c 'SELECT 1'
pg_sql -d postgres -f "$fixtures/postgres.sql" >/dev/null

cat >"$dir/env" <<ENV
QELVA_TEST_MYSQL_HOST=127.0.0.1
QELVA_TEST_MYSQL_PORT=$my_port
QELVA_TEST_MYSQL_USER=root
QELVA_TEST_MYSQL_PASSWORD=$password
QELVA_TEST_MYSQL_PID=$my_pid
QELVA_TEST_PG_HOST=127.0.0.1
QELVA_TEST_PG_PORT=$pg_port
QELVA_TEST_PG_USER=postgres
QELVA_TEST_PG_PASSWORD=$password
QELVA_TEST_PG_PID=$pg_pid
ENV
echo "start.sh: MariaDB on 127.0.0.1:$my_port (pid $my_pid), PostgreSQL on 127.0.0.1:$pg_port (pid $pg_pid)"
