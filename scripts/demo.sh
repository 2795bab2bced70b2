#!/usr/bin/env bash
# The whole chain without a phone: a private MariaDB with the reseller's
# tables and a few outbox rows, wasim (the simulated service, phone and two
# simulated users) and the sandbox gateway pointed at it. See README
# ("Trying the whole chain").
#
# wasim reads commands on this terminal once everything runs, for example:
#   {"cmd":"scan","qr":"<text of media/<time>.jpg, or from the log>"}
#   {"cmd":"add_user","user":"6281200000003","devices":[0]}
# Ctrl-D ends wasim; closing the gateway window ends the demo.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target quelba-sandbox wasim

source scripts/mariadb-test.sh
start_test_mariadb
WORK="$(mktemp -d /tmp/quelba-demo.XXXXXX)"
FIFO="$WORK/wasim.in"
mkfifo "$FIFO"
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "${WASIM_PID:-}" ] && kill "$WASIM_PID" 2>/dev/null || true
  bash "$QUELBA_DB_STOP" || true
  echo "Demo files (wa.db, relay.db, logs/) were in $WORK"
}
trap cleanup EXIT

# Outbox rows for the gateway's terminal user, to the two simulated users.
mariadb --no-defaults -h "$QUELBA_TEST_DB_HOST" -P "$QUELBA_TEST_DB_PORT" -u "$QUELBA_TEST_DB_USER" \
  -p"$QUELBA_TEST_DB_PASSWORD" "$QUELBA_TEST_DB_NAME" <<'SQL'
INSERT INTO info VALUES ('demo');
INSERT INTO pesankirimcenterGT (WaktuKirim, userserver, untukuser, isi) VALUES
  (NOW(), 'demo', '0812-0000-0001', 'Transaksi isi pulsa 10.000 ke 0812 berhasil'),
  (NOW(), 'demo', '6281200000002', 'Saldo anda: 250.000');
SQL

# The gateway's settings: the demo database and terminal user.
cat >"$WORK/.env" <<ENV
DIVARADI_USERTERMINAL=demo
DIVARADI_PESANPROSES=Pesan anda sedang diproses...
DIVARADI_ALAMAT_IRS=$QUELBA_TEST_DB_HOST
DIVARADI_PORT_IRS=$QUELBA_TEST_DB_PORT
DIVARADI_USERNAME_IRS=$QUELBA_TEST_DB_USER
DIVARADI_PASSWORD_IRS=$QUELBA_TEST_DB_PASSWORD
DIVARADI_NAMA_IRS=$QUELBA_TEST_DB_NAME
ENV
chmod 600 "$WORK/.env"

"$BUILD_DIR/tools/wasim/wasim" --service <"$FIFO" >"$WORK/wasim.out" &
WASIM_PID=$!
exec 3>"$FIFO"
for i in $(seq 1 100); do grep -q '"listening"' "$WORK/wasim.out" 2>/dev/null && break; sleep 0.1; done
LISTEN="$(grep -m1 '"listening"' "$WORK/wasim.out")"
URL="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["url"])' "$LISTEN")"
KEY="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["root_key"])' "$LISTEN")"
echo '{"cmd":"add_user","user":"6281200000001","devices":[0]}' >&3
echo '{"cmd":"add_user","user":"6281200000002","devices":[0,1]}' >&3
echo "wasim listens on $URL; its events go to $WORK/wasim.out"

cd "$WORK"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  GATEWAY=(xvfb-run -a "$BUILD_DIR/app/quelba-sandbox")
else
  GATEWAY=("$BUILD_DIR/app/quelba-sandbox")
fi
"${GATEWAY[@]}" --service "$URL" --root-key "$KEY" &
GATEWAY_PID=$!
echo "Press Start in the gateway window. The simulated phone scans the first QR code it shows"
echo "(decoded from the image under $WORK/media with zbarimg); wasim's events: $WORK/wasim.out"
# The simulated phone: scans the first QR image the gateway writes.
(
  for i in $(seq 1 3000); do
    img="$(ls "$WORK"/media/*.jpg 2>/dev/null | head -n1 || true)"
    if [ -n "$img" ] && qr="$(zbarimg -q --raw "$img" 2>/dev/null)" && [ -n "$qr" ]; then
      python3 -c 'import json,sys; print(json.dumps({"cmd":"scan","qr":sys.argv[1]}))' "$qr" >&3
      echo "The simulated phone scanned the QR code."
      break
    fi
    sleep 0.2
  done
) &
# Forward this terminal's lines to wasim until the gateway ends (checked
# every second, so closing the window ends the demo without another line)
# or the input ends.
while kill -0 "$GATEWAY_PID" 2>/dev/null; do
  if IFS= read -r -t 1 line; then
    echo "$line" >&3
  elif [ $? -le 128 ]; then
    break
  fi
done
wait "$GATEWAY_PID" || true
