# Cross build for 32-bit ARM hard-float (armhf), the reference platform, with Debian's cross toolchain
# (crossbuild-essential-armhf) and the armhf multiarch libraries. Tests run under qemu-user.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
#         -DHELIXPORT_ARMHF_EXTRA=<folder>
# HELIXPORT_ARMHF_EXTRA holds the armhf files of packages that cannot be installed beside their amd64
# twins (umockdev's preload and development files, unpacked by `./run.sh armhf`); the emulated loader
# finds the armhf preload library there through LD_LIBRARY_PATH. (Not qemu's -L/QEMU_LD_PREFIX: that
# also redirects "/" itself, and libudev then resolves /sys paths outside umockdev's testbed.)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(HELIXPORT_ARMHF_EXTRA "" CACHE PATH "Unpacked armhf files of packages not installable by multiarch")

# pkg-config sees only armhf .pc files (multiarch folder, arch-independent ones, then the extra folder).
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")
if(HELIXPORT_ARMHF_EXTRA)
  set(ENV{PKG_CONFIG_PATH} "${HELIXPORT_ARMHF_EXTRA}/usr/lib/arm-linux-gnueabihf/pkgconfig")
endif()

# Libraries and headers come from the multiarch folders of the host; programs (pkg-config, the
# emulator) are the host's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Test programs run under qemu-user (ctest and gtest_discover_tests). Child processes that tests
# start (the tool, the simulator, a re-executed test under the umockdev preload) are armhf programs
# too: those run through the kernel's binfmt_misc entry for qemu-arm, which `./run.sh armhf`
# registers, and inherit LD_LIBRARY_PATH. Host programs ignore the armhf libraries in that folder, and
# qemu-arm-static, linked statically, ignores LD_LIBRARY_PATH and LD_PRELOAD itself.
find_program(HELIXPORT_QEMU_ARM qemu-arm-static REQUIRED)
if(HELIXPORT_ARMHF_EXTRA)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env
      LD_LIBRARY_PATH=${HELIXPORT_ARMHF_EXTRA}/usr/lib/arm-linux-gnueabihf ${HELIXPORT_QEMU_ARM})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HELIXPORT_QEMU_ARM})
endif()
