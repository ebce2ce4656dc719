#pragma once
// Simulated Helixport modules on an emulated USB bus (umockdev). Each module appears as a USB device
// with the Helixport vendor id, its product id, a serial-number string and the link interface
// (vendor class 0xFF, subclass 0x88, protocol 0x10) with a bulk IN/OUT pair; optionally also as the
// kernel-driver node /dev/helixport.<serial>. The host's bytes go to the module's LinkEndpoint, the
// module's output is handed out to bulk IN transfers (or node reads).
//
// A process reaches the bus only when it runs with LD_PRELOAD=libumockdev-preload.so.0 and the
// testbed's UMOCKDEV_DIR: either a child started by runUnderUsbTestbed()/UsbTestbed::runChild(), or
// the testing process itself after reexecUnderUmockdevPreload().

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/sim/LinkEndpoint.h"

namespace hxsim {

/// One simulated module on the bus.
struct UsbModule {
    /// Low byte = model code; 0x8000 and above makes a device of our vendor that is not a module.
    uint16_t productId = 0;
    /// Serial-number string descriptor: 8 uppercase hex digits for a real module (other lengths
    /// are accepted for negative tests).
    std::string serial;
    /// The module behind the link; not owned, must outlive the testbed.
    LinkEndpoint* endpoint = nullptr;
    /// Also create the kernel-driver node /dev/helixport.<serial>.
    bool kernelNode = false;
    /// The interface is claimed elsewhere: CLAIMINTERFACE and opening the kernel node fail with EBUSY.
    bool busy = false;
    /// Put a vendor interface without endpoints first, so the link interface is interface 1.
    bool extraInterfaceFirst = false;
};

/// Direction of a module's bulk endpoint, for fault injection.
enum class UsbDirection { In, Out };

/// The emulated bus. Not copyable; one per process at a time (umockdev keeps one UMOCKDEV_DIR).
class UsbTestbed {
  public:
    UsbTestbed();
    /// Stops answering, detaches from the endpoints (setOutput/setPresence with empty functions)
    /// and removes the testbed directory.
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    /// Creates the testbed (sets UMOCKDEV_DIR in this process) and puts the modules on the bus.
    /// False with a reason in *error for a bad module (no endpoint, serial longer than 31
    /// characters) or when umockdev refuses.
    bool start(const std::vector<UsbModule>& modules, std::string* error);

    /// The testbed root, the value of UMOCKDEV_DIR for a process that is to see the bus.
    std::string rootDir() const;

    /// Runs command[0] (searched in PATH) with arguments command[1..] as a child, with
    /// LD_PRELOAD=libumockdev-preload.so.0 (prepended to any existing value) and UMOCKDEV_DIR,
    /// answers its device calls until it exits and returns its exit status (128 + signal number
    /// when killed). -1 with *error when it cannot be started.
    int runChild(char** command, std::string* error);

    /// The bus address the module has now (1..127), 0 while it is off the bus.
    int deviceAddress(size_t module) const;
    /// Waits up to timeoutMs for the module to be on (true) or off (false) the bus.
    bool waitPresence(size_t module, bool present, int timeoutMs) const;

    /// Halts the endpoint: its transfers fail with a stall (EPIPE) until the host clears the halt.
    void stallEndpoint(size_t module, UsbDirection direction);
    /// The next `count` bulk transfers on the endpoint fail with an I/O error (EPROTO, libusb
    /// LIBUSB_ERROR_IO); OUT data of a failed transfer does not reach the module.
    void failTransfers(size_t module, UsbDirection direction, unsigned count);
    /// Marks the module's interface as claimed elsewhere (or frees it) for later claims and opens.
    void setBusy(size_t module, bool busy);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Creates a testbed with the modules, runs COMMAND under it (see UsbTestbed::runChild) and
/// returns its exit status; -1 with *error when the testbed or the child cannot be started.
int runUnderUsbTestbed(const std::vector<UsbModule>& modules, char** command, std::string* error);

/// True when this process runs with the umockdev preload library loaded.
bool underUmockdevPreload();

/// When the preload is not loaded, re-executes this program (/proc/self/exe) with argv and
/// LD_PRELOAD=libumockdev-preload.so.0 added; returns true without doing anything when it is
/// already loaded, false with *error when the exec fails. For test binaries, first thing in main().
bool reexecUnderUmockdevPreload(char** argv, std::string* error);

}  // namespace hxsim
