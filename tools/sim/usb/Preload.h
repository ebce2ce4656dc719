#pragma once
// Running programs under umockdev's preload library: a child that is to see the emulated bus, and
// this program itself (see also UsbTestbed.h: underUmockdevPreload, reexecUnderUmockdevPreload).

#include <string>

namespace hxsim {

/// The preload library's file name.
inline constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";

/// Runs command[0] (searched in PATH) with arguments command[1..] as a child with the preload
/// library and UMOCKDEV_DIR=root, waits for it and returns its exit status (128 + signal number
/// when killed, 127 when it cannot be executed); -1 with *error when it cannot be started. With
/// dropAdmin the child runs without CAP_SYS_ADMIN. SIGINT and SIGQUIT are ignored here meanwhile.
int runPreloadedChild(char** command, const std::string& root, bool dropAdmin, std::string* error);

}  // namespace hxsim
