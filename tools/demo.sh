#!/usr/bin/env bash
# The demo: the tool against simulated modules and a local update server, until real hardware is
# attached. Every step shows the command line and what the tool printed. Nothing leaves this
# machine: the server listens on 127.0.0.1 and the modules sit on an emulated USB bus.
set -uo pipefail
BIN=${1:?usage: demo.sh BIN_DIR}
WORK=$(mktemp -d /tmp/helixport-demo.XXXXXX)
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

title() { printf '\n=== %s\n' "$*"; }
show() {  # runs a command line, printing it first
  printf '\n$ %s\n' "$*"
  "$@"
  printf '(exit status %d)\n' $?
}

SERIAL=0A1B2C3D
ROUTER=00C0FFEE

title "An update server on loopback, with two builds for module $SERIAL (model 19)"
mkdir -p "$WORK/repo/devices/$SERIAL"
printf 'features=poe,usb3\n' >"$WORK/repo/devices/$SERIAL/device.conf"
"$BIN/helixport-bird" image -o "$WORK/repo/devices/$SERIAL/1200.bird" --build 1200 --version 2.15.3 \
  --model-code 19 --generic >/dev/null
"$BIN/helixport-bird" image -o "$WORK/repo/devices/$SERIAL/1300.bird" --build 1300 --version 2.16.0 \
  --model-code 19 --generic >/dev/null
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$WORK/jwt.key"
"$BIN/helixport-update-server" --repo "$WORK/repo" --port 0 --jwt-key-file "$WORK/jwt.key" \
  >"$WORK/server.out" 2>"$WORK/server.log" &
SERVER_PID=$!
URL=""
for _ in $(seq 50); do
  URL=$(sed -n 's/^listening on //p' "$WORK/server.out")
  [ -n "$URL" ] && break
  sleep 0.1
done
[ -n "$URL" ] || { echo "the update server did not start:"; cat "$WORK/server.log"; exit 1; }
echo "server: $URL"

UPDATER=("$BIN/helixport-updater" -i "$WORK/store" -u "$URL")

title "What the server holds for the module"
show "${UPDATER[@]}" -B -d "$SERIAL"
show "${UPDATER[@]}" -J -d "$SERIAL"

title "Downloading into the local store, then listing it"
show "${UPDATER[@]}" -G -d "$SERIAL"
show "${UPDATER[@]}" -G -d "$SERIAL" -b 1200
show "${UPDATER[@]}" -L -d "$SERIAL"
show "${UPDATER[@]}" -G -d "$SERIAL" -b 999

title "Discovery on an emulated USB bus: two modules and a router with two modules on its I2C bus"
show "$BIN/helixport-sim" \
  --module "serial=$SERIAL,model=19,build=1200,version=2.15.3,usb=yes,tcp=no" \
  --module "serial=1F2E3D4C,model=5,build=877,version=2.14.1,usb=yes,tcp=no" \
  --usb -- "${UPDATER[@]}" -D -t USB
show "$BIN/helixport-sim" \
  --module "serial=$ROUTER,model=23,build=500,version=2.16.0,usb=yes,tcp=no" \
  --bus-module "serial=0000A004,model=19,address=4,build=1300,version=2.16.0" \
  --bus-module "serial=0000A00A,model=20,address=10,build=1200,version=2.15.3" \
  --usb -- "${UPDATER[@]}" -D -t USB -r "$ROUTER"

title "The command line"
show "$BIN/helixport-updater" -h
