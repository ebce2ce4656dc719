#!/usr/bin/env bash
# One entry point for set-up, building, tests and the demo.
#   ./run.sh demo    install what is missing, build, and run the tool against the simulators
#   ./run.sh test    install what is missing, build and run the whole suite: normal, ASan+UBSan,
#                    the threaded tests under TSan, and the fuzz targets for a short time
#   ./run.sh build   build the normal configuration only (build/)
#   ./run.sh package build the Debian packages into build/ (helixport-updater, helixport-tools)
#   ./run.sh deps    install the Debian packages the project needs
#   ./run.sh armhf   cross-build for 32-bit ARM hard-float (build-armhf/) and run its tests under qemu
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
JOBS=$(nproc)

PACKAGES=(cmake g++ pkg-config libusb-1.0-0-dev libhidapi-dev zlib1g-dev libcurl4-openssl-dev libczmq-dev
  libzmq3-dev libcpp-httplib-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev umockdev libumockdev-dev iproute2
  clang libclang-rt-14-dev ccache openssl libssl-dev make dpkg-dev man-db udev lpc21isp imx-usb-loader)

deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=120 update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=120 install -y -q "${missing[@]}"
}

# ccache keyed on paths relative to the checkout, so a fresh clone reuses earlier objects.
export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=include_file_mtime,include_file_ctime
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

configure() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
}

build() {  # dir, extra cmake args...
  local dir=$1
  shift
  configure "$dir" "$@"
  cmake --build "$dir" -j"$JOBS"
}

PASSED=0 FAILED=0 SKIPPED=0
run_ctest() {  # dir, extra ctest args...; adds the pass's counts to the totals
  local dir=$1 status=0
  shift
  rm -f "$dir/junit.xml"
  ctest --test-dir "$dir" --output-on-failure -j"$JOBS" --timeout 300 --output-junit junit.xml "$@" || status=1
  if [ -f "$dir/junit.xml" ]; then
    local head tests failures skipped
    head=$(tr '\n\t' '  ' <"$dir/junit.xml" | grep -m1 -o '<testsuite [^>]*>')
    tests=$(sed -n 's/.* tests="\([0-9]*\)".*/\1/p' <<<"$head")
    failures=$(sed -n 's/.* failures="\([0-9]*\)".*/\1/p' <<<"$head")
    skipped=$(sed -n 's/.* skipped="\([0-9]*\)".*/\1/p' <<<"$head")
    PASSED=$((PASSED + ${tests:-0} - ${failures:-0} - ${skipped:-0}))
    FAILED=$((FAILED + ${failures:-0}))
    SKIPPED=$((SKIPPED + ${skipped:-0}))
  fi
  return $status
}

# The packages' layout: programs under /usr, the udev rules in /etc/udev/rules.d as a conffile.
PACKAGE_LAYOUT=(-DCMAKE_INSTALL_PREFIX=/usr -DHELIXPORT_UDEV_RULES_DIR=/etc/udev/rules.d)
PACKAGES_BUILT=(helixport-updater helixport-tools)

cmd_package() {  # builds the .deb files into build/
  build build "${PACKAGE_LAYOUT[@]}"
  rm -f build/helixport-*.deb
  (cd build && cpack -G DEB >cpack.log 2>&1) || {
    cat build/cpack.log
    return 1
  }
  ls build/helixport-*.deb
}

check_package() {  # installs the .debs of build/, checks the installed files, then purges them
  local status=0 debs=() files p rules=/etc/udev/rules.d/70-helixport.rules sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  for p in "${PACKAGES_BUILT[@]}"; do debs+=("$(ls "$ROOT"/build/"${p}"_*.deb)"); done
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=120 install -y -q "${debs[@]}" >/dev/null ||
    return 1
  files=$(dpkg -L "${PACKAGES_BUILT[@]}")
  check() {  # description, command...
    "${@:2}" >/dev/null 2>&1 && echo "ok: $1" || {
      echo "FAILED: $1"
      status=1
    }
  }
  check "helixport-updater -h" /usr/bin/helixport-updater -h
  for p in helixport-updater helixport-sim helixport-isp-sim helixport-sdp-sim helixport-update-server helixport-bird helixport-link-share; do
    check "$p --version" "$p" --version
    check "man -w $p" man -w "$p"
  done
  local completion
  completion=$(bash -c 'source /usr/share/bash-completion/completions/helixport-updater &&
    COMP_WORDS=(helixport-updater -t "") COMP_CWORD=2 && _helixport_updater && echo "${COMPREPLY[*]}"')
  check "bash completion of 'helixport-updater -t '" test "$completion" = "USB TCP RECOVER"
  # udevadm test reads every rules file and names each line it cannot parse (udev 252 has no verify).
  local udev
  udev=$($sudo udevadm test --action=add /sys/class/net/lo 2>&1)
  check "udev reads $rules" grep -qxF "Reading rules file: $rules" <<<"$udev"
  check "udev has no complaint about $rules" bash -c '! grep -F "$0:" <<<"$1"' "$rules" "$udev"
  $sudo apt-get -o DPkg::Lock::Timeout=120 purge -y -q "${PACKAGES_BUILT[@]}" >/dev/null || status=1
  local left=()
  for f in $files; do [ -f "$f" ] && left+=("$f"); done
  check "purge leaves no file behind (${left[*]})" test ${#left[@]} -eq 0
  return $status
}

cmd_test() {
  deps
  local status=0
  echo "=== normal build"
  build build
  run_ctest build || status=1

  echo "=== Debian packages: build, install, check the installed files, purge"
  { cmd_package && check_package; } || status=1

  echo "=== ASan+UBSan build"
  build build-asan -DHELIXPORT_SANITIZE=address -DHELIXPORT_BUILD_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan || status=1

  echo "=== TSan build (threaded tests)"
  build build-tsan -DHELIXPORT_SANITIZE=thread -DHELIXPORT_BUILD_BENCH=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L threaded || status=1

  echo "=== clang thread-safety analysis and fuzz targets"
  build build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DHELIXPORT_FUZZ=ON \
    -DHELIXPORT_BUILD_BENCH=OFF -DHELIXPORT_BUILD_TESTS=OFF
  run_fuzzers build-clang || status=1

  cmd_armhf || status=1

  [ $status -eq 0 ] && echo "All test passes succeeded." || echo "Some test passes FAILED."
  echo "total: $PASSED passed, $FAILED failed, $SKIPPED skipped"
  return $status
}

run_fuzzers() {  # dir: runs each fuzz target for a short fixed time on its checked-in corpus
  local dir=$1 status=0
  for target in "$dir"/bin/fuzz_*; do
    [ -x "$target" ] || continue
    local name corpus
    name=$(basename "$target")
    corpus="$ROOT/tests/fuzz/corpus/${name#fuzz_}"
    local work
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    echo "--- $name"
    "$target" -max_total_time=20 -timeout=5 -rss_limit_mb=2048 "$work" >"$work.log" 2>&1 || {
      tail -40 "$work.log"
      status=1
    }
    rm -rf "$work" "$work.log"
  done
  return $status
}

# --- armhf: the reference platform, cross-built and tested under qemu-user ---------------------------
# The armhf libraries come from Debian's multiarch archive. umockdev's preload and development files are
# not co-installable with their amd64 twins (no Multi-Arch: same), so their armhf packages are unpacked
# into build-armhf/armhf-extra, where the toolchain file and the emulated loader look. czmq is not
# needed by anything built today (and libczmq-dev:armhf would replace amd64 development packages).
ARMHF_PACKAGES=(crossbuild-essential-armhf qemu-user-static libusb-1.0-0-dev:armhf libhidapi-dev:armhf
  zlib1g-dev:armhf libcurl4-openssl-dev:armhf libssl-dev:armhf libcpp-httplib-dev:armhf libgtest-dev:armhf
  libgmock-dev:armhf libumockdev0:armhf libglib2.0-dev:armhf file)
ARMHF_UNPACKED=(umockdev:armhf libumockdev-dev:armhf)
ARMHF_DIR=$ROOT/build-armhf
ARMHF_EXTRA=$ARMHF_DIR/armhf-extra

armhf_deps() {
  local sudo="" missing=()
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $sudo dpkg --add-architecture armhf
    $sudo apt-get -o DPkg::Lock::Timeout=120 update -q
  fi
  for p in "${ARMHF_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -ne 0 ]; then
    echo "Installing: ${missing[*]}"
    $sudo apt-get -o DPkg::Lock::Timeout=120 update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=120 install -y -q "${missing[@]}"
  fi
  if [ ! -e "$ARMHF_EXTRA/usr/lib/arm-linux-gnueabihf/libumockdev-preload.so.0" ]; then
    local debs
    debs=$(mktemp -d)
    (cd "$debs" && apt-get -o DPkg::Lock::Timeout=120 download -q "${ARMHF_UNPACKED[@]}")
    rm -rf "$ARMHF_EXTRA"
    for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$debs/root"; done
    # Only libraries and headers: the extra folder shadows paths for emulated programs.
    mkdir -p "$ARMHF_EXTRA/usr"
    cp -a "$debs/root/usr/lib" "$debs/root/usr/include" "$ARMHF_EXTRA/usr/"
    rm -rf "$debs"
    local lib=$ARMHF_EXTRA/usr/lib/arm-linux-gnueabihf
    ln -sf /usr/lib/arm-linux-gnueabihf/libumockdev.so.0 "$lib/libumockdev.so"
    sed -i "s|^prefix=.*|prefix=$ARMHF_EXTRA/usr|" "$lib/pkgconfig/umockdev-1.0.pc"
  fi
  armhf_binfmt
}

# Tests start armhf children (the tool, the simulator, themselves under the umockdev preload): the
# kernel runs them through qemu-arm-static once binfmt_misc knows the format (F: the interpreter is
# opened now, so it also works inside network namespaces' mount namespaces).
armhf_binfmt() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  [ -e /proc/sys/fs/binfmt_misc/register ] ||
    $sudo mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || true
  [ -e /proc/sys/fs/binfmt_misc/qemu-arm ] && return 0
  if [ -w /proc/sys/fs/binfmt_misc/register ] || [ -n "$sudo" ]; then
    $sudo sh -c 'cat /usr/lib/binfmt.d/qemu-arm.conf >/proc/sys/fs/binfmt_misc/register' || true
  fi
  [ -e /proc/sys/fs/binfmt_misc/qemu-arm ] ||
    echo "armhf: qemu-arm is not registered with binfmt_misc; tests that start armhf children will fail" >&2
}

# Not run under emulation: UDP discovery sets IP_MULTICAST_IF, which qemu-user 7.2 (Debian 12) does
# not translate (setsockopt fails with ENOPROTOOPT), so the probes never leave the emulated tool.
# These tests use it (tests added later that use UDP discovery belong here too).
ARMHF_CTEST_EXCLUDE='^(vDiscoveryUdp\.(Finds|StopsWhen|FindModule)|DiscoveryOnNetwork\.|DiscoveryInLab\.'
ARMHF_CTEST_EXCLUDE+='|DiscoverDevicesThreaded\.ReadsModulesOnWorkersAndShowsWhatWasFound$'
ARMHF_CTEST_EXCLUDE+='|ModuleOverNetwork\.DiscoversAndConnectsBySerialNumber$'
ARMHF_CTEST_EXCLUDE+='|UpdateTest\.UpdatesOverTcpWhereTheModuleComesBackOnANewPort$)'

cmd_armhf() {  # builds build-armhf and runs its tests under qemu; extra args go to ctest
  armhf_deps
  echo "=== armhf cross build (tests under qemu-arm)"
  build "$ARMHF_DIR" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/armhf-toolchain.cmake" \
    -DHELIXPORT_ARMHF_EXTRA="$ARMHF_EXTRA" -DHELIXPORT_BUILD_BENCH=OFF
  file -L "$ARMHF_DIR/bin/helixport-updater"
  readelf -h "$ARMHF_DIR/bin/helixport-updater" | grep Flags  # "Version5 EABI, hard-float ABI"
  "$ARMHF_DIR/bin/helixport-updater" -h >/dev/null  # runs under qemu-arm through binfmt_misc
  run_ctest "$ARMHF_DIR" -E "$ARMHF_CTEST_EXCLUDE" "$@"
}
# ------------------------------------------------------------------------------------------------------

cmd_demo() {
  deps
  build build
  "$ROOT/tools/demo.sh" "$ROOT/build/bin"
}

case "${1:-}" in
  deps) deps ;;
  build) deps && build build ;;
  package) deps && cmd_package ;;
  test) cmd_test ;;
  demo) cmd_demo ;;
  armhf)
    shift
    cmd_armhf "$@"
    ;;
  *)
    sed -n '2,9p' "$0"
    exit 2
    ;;
esac
