#!/usr/bin/env bash
# The demo: the tool's main job, a firmware update, against simulated modules and a local update
# server. Every step shows the command line and what the tool printed; on a terminal the download
# spinner, the loader and firmware progress bars and the "Verifying Update" spinner show too.
# Nothing leaves this machine: the server listens on 127.0.0.1 and the modules sit on an emulated
# USB bus (no root, no network namespace). Discovery is always asked for on USB (-t USB), so that no
# command falls back to UDP discovery on the machine's real interfaces.
set -uo pipefail
BIN=$(cd "${1:?usage: demo.sh BIN_DIR}" && pwd)
WORK=$(mktemp -d /tmp/helixport-demo.XXXXXX)
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

title() { printf '\n=== %s\n' "$*"; }
# show: runs a command line, printing it first (defined again inside the simulator sessions below)
SHOW='show() { printf "\n$ %s\n" "$*"; "$@"; printf "(exit status %d)\n" $?; }'
eval "$SHOW"

SERIAL=0A1B2C3D
ROUTER=00C0FFEE
BUS_MODULE=0000A004

title "An update server on loopback: builds 1200 and 1300 for module $SERIAL and for $BUS_MODULE (model 19)"
for device in "$SERIAL" "$BUS_MODULE"; do
  mkdir -p "$WORK/repo/devices/$device"
  printf 'features=poe,usb3\n' >"$WORK/repo/devices/$device/device.conf"
  "$BIN/helixport-bird" image -o "$WORK/repo/devices/$device/1200.bird" --build 1200 --version 2.15.3 \
    --model-code 19 --generic >/dev/null
  "$BIN/helixport-bird" image -o "$WORK/repo/devices/$device/1300.bird" --build 1300 --version 2.16.0 \
    --model-code 19 --generic --payload-size 65536 >/dev/null
done
# A bricked module: the server knows it by its processor's identifier words and names its recovery
# build; the recovery loader that the processor's ROM gets is the DEADDEAD image.
BRICKED=0B0C0D0E
mkdir -p "$WORK/repo/devices/DEADDEAD" "$WORK/repo/devices/$BRICKED"
"$BIN/helixport-bird" image -o "$WORK/repo/devices/DEADDEAD/3000.bird" --build 3000 --version 3.0.0 \
  --model-code 19 --start 0x20000400 >/dev/null
"$BIN/helixport-bird" image -o "$WORK/repo/devices/$BRICKED/1300.bird" --build 1300 --version 2.16.0 \
  --model-code 19 --serial "$BRICKED" >/dev/null
printf '0D0D0D0D 0C0C0C0C 0B0B0B0B 0A0A0A0A %s 1300\n' "$BRICKED" >"$WORK/repo/recovery.map"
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

UPDATER="$BIN/helixport-updater -i $WORK/store -u $URL"

title "What the server holds for module $SERIAL"
show $UPDATER -B -d "$SERIAL"
show $UPDATER -J -d "$SERIAL"

# One simulator run holds the modules for a whole session, so the update's result can be seen by
# the discovery after it. The session's commands run as the simulator's command.
session() {  # session FILE SIM_ARGS...: runs the commands in FILE inside helixport-sim --usb
  local file=$1
  shift
  "$BIN/helixport-sim" "$@" --usb -- bash -c "$SHOW; UPDATER='$UPDATER'; . '$file'"
  printf '(simulator exit status %d)\n' $?
}

title "Module $SERIAL (build 1200) and another module on an emulated USB bus: update $SERIAL to the latest build"
cat >"$WORK/direct.sh" <<EOF
show \$UPDATER -D -t USB
show \$UPDATER -G -U -d $SERIAL
show \$UPDATER -D -t USB
show cat $WORK/store/updater/$SERIAL/.settings
EOF
session "$WORK/direct.sh" \
  --module "serial=$SERIAL,model=19,build=1200,version=2.15.3,usb=yes,tcp=no" \
  --module "serial=1F2E3D4C,model=5,build=877,version=2.14.1,usb=yes,tcp=no"

title "A routed update: module $BUS_MODULE on the I2C bus of router module $ROUTER"
show $UPDATER -G -d "$BUS_MODULE" -b 1300
cat >"$WORK/routed.sh" <<EOF
show \$UPDATER -D -t USB -r $ROUTER
show \$UPDATER -U -d $BUS_MODULE -r $ROUTER -b 1300
show \$UPDATER -D -t USB -r $ROUTER
EOF
session "$WORK/routed.sh" \
  --module "serial=$ROUTER,model=23,build=500,version=2.16.0,usb=yes,tcp=no" \
  --bus-module "serial=$BUS_MODULE,model=19,address=4,build=1200,version=2.15.3" \
  --bus-module "serial=0000A00A,model=20,address=10,build=1200,version=2.15.3"

title "Recovery: module $BRICKED has an empty flash; its processor's serial download ROM waits on USB HID"
BRICKED_MODULE="serial=$BRICKED,model=19,flash=empty,usb=yes,sdp-hid=yes"
BRICKED_MODULE+=",identifiers=0A0A0A0A:0B0B0B0B:0C0C0C0C:0D0D0D0D"
# -N loads the recovery loader into the processor's memory, reads the identifier words and resets it.
cat >"$WORK/fingerprint.sh" <<EOF
show \$UPDATER -D -t USB
show \$UPDATER -N -s USB
EOF
session "$WORK/fingerprint.sh" --module "$BRICKED_MODULE"
# The module, powered up again in serial download mode: the server names it by its identifier words.
cat >"$WORK/recover.sh" <<EOF
show \$UPDATER -U -t RECOVER -s USB
# The recovered module restarts into its new firmware and comes back on the bus.
for _ in 1 2 3 4 5 6 7 8 9 10; do \$UPDATER -D -t USB 2>/dev/null | grep -q $BRICKED && break; sleep 1; done
show \$UPDATER -D -t USB
EOF
session "$WORK/recover.sh" --module "$BRICKED_MODULE"

title "The local store afterwards"
show $UPDATER -L -d "$SERIAL"
echo
echo "More: $BIN/helixport-updater -h -X 1 (full usage), $BIN/helixport-sim --help (modules and faults)"
