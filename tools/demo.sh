#!/usr/bin/env bash
# The demo: the tool run against simulated modules and a local update server, until real hardware
# is attached. Each step shows the command line and what the tool printed.
set -uo pipefail
BIN=${1:?usage: demo.sh BIN_DIR}

step() {
  echo
  echo "\$ helixport-updater $*"
  "$BIN/helixport-updater" "$@"
  echo "(exit status $?)"
}

step
step -h
