# Sourced by scripts/test.sh: starts a private MariaDB server for the tests
# on a free loopback port with its own data directory, and exports
# QUELBA_TEST_DB_HOST/PORT/USER/PASSWORD/NAME and QUELBA_DB_STOP.

start_test_mariadb() {
  local root dir port pass sock pid me
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  dir="$(mktemp -d /tmp/quelba-mariadb.XXXXXX)"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
  pass="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)"
  sock="$dir/mysqld.sock"
  me="$(id -un)"

  mariadb-install-db --no-defaults --datadir="$dir/data" --user="$me" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 || {
    cat "$dir/install.log"; return 1; }

  mariadbd --no-defaults --datadir="$dir/data" --socket="$sock" --port="$port" \
    --bind-address=127.0.0.1 --pid-file="$dir/mysqld.pid" --user="$me" \
    --skip-log-bin --innodb-buffer-pool-size=64M --log-error="$dir/error.log" &
  pid=$!

  cat >"$dir/stop.sh" <<STOP
#!/usr/bin/env bash
kill $pid 2>/dev/null || true
for i in \$(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -9 $pid 2>/dev/null || true
rm -rf "$dir"
STOP
  export QUELBA_DB_STOP="$dir/stop.sh"

  for i in $(seq 1 150); do
    if mariadb --no-defaults -S "$sock" -u"$me" -e 'SELECT 1' >/dev/null 2>&1; then break; fi
    if ! kill -0 "$pid" 2>/dev/null; then cat "$dir/error.log"; return 1; fi
    sleep 0.2
  done

  mariadb --no-defaults -S "$sock" -u"$me" <<SQL
CREATE USER 'quelba'@'localhost' IDENTIFIED BY '$pass';
CREATE USER 'quelba'@'127.0.0.1' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON *.* TO 'quelba'@'localhost';
GRANT ALL PRIVILEGES ON *.* TO 'quelba'@'127.0.0.1';
CREATE DATABASE irs_test;
SQL
  mariadb --no-defaults -S "$sock" -u"$me" irs_test <"$root/tests/fixtures/irs.sql"

  export QUELBA_TEST_DB_HOST=127.0.0.1
  export QUELBA_TEST_DB_PORT="$port"
  export QUELBA_TEST_DB_USER=quelba
  export QUELBA_TEST_DB_PASSWORD="$pass"
  export QUELBA_TEST_DB_NAME=irs_test
  export QUELBA_TEST_FIXTURE_SQL="$root/tests/fixtures/irs.sql"
  echo "MariaDB for tests on 127.0.0.1:$port"
}
