#pragma once
// Simulated Helixport modules on an emulated USB bus (umockdev). Each module appears as a USB device
// with the Helixport vendor id, its product id, a serial-number string and the link interface
// (vendor class 0xFF, subclass 0x88, protocol 0x10) with a bulk IN/OUT pair; optionally also as the
// kernel-driver node /dev/helixport.<serial>. The host's bytes go to the module's LinkEndpoint, the
// module's output is handed out to bulk IN transfers (or node reads). Made of the parts beside it:
// the bus (UmockdevBus.h), a usbfs device per appearance (UsbfsDevice.h) and the kernel node
// (KernelNode.h), both with the module-link behaviour (ModuleLink.h).
//
// A process reaches the bus only when it runs with LD_PRELOAD=libumockdev-preload.so.0 and the
// testbed's UMOCKDEV_DIR: either a child started by runUnderUsbTestbed()/UsbTestbed::runChild(), or
// the testing process itself after reexecUnderUmockdevPreload(). The process that runs the testbed
// must run under the preload too: a module that leaves or comes back is announced to the hosts'
// hotplug monitors ("remove"/"add" events) only then.
//
// Calls into a LinkEndpoint: hostBytes() and hostConnected() come from the testbed's worker thread
// (never with a testbed lock held, so the module may emit or change its presence from inside
// them); the Output and Presence functions it is given may be called from any thread, also from
// inside hostBytes(). The module hears hostConnected(true) when a handle claims the link interface
// (or the kernel node is opened and used) and hostConnected(false) when it is released or that
// handle closed; not when the module itself left the bus. What the module emits while no host
// holds the link, or while it is off the bus, is dropped.
//
// Timing: a bulk IN transfer completes as soon as the module has bytes (up to the transfer's
// length). With nothing to hand out, a reap is answered late (1 ms at first, up to 50 ms for an
// idle reader), so that a libusb read waiting on its time-out does not spin; the descriptor's other
// requests wait behind it (umockdev serves one request per descriptor at a time).

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/sim/LinkEndpoint.h"

namespace hxsim {

class EmulatedNode;
class UmockdevBus;

/// One simulated module on the bus.
struct UsbModule {
    /// Low byte = model code; 0x8000 and above makes a device of our vendor that is not a module.
    uint16_t productId = 0;
    /// Serial-number string descriptor: 8 uppercase hex digits for a real module (other lengths
    /// are accepted for negative tests).
    std::string serial;
    /// The module behind the link; not owned, must outlive the testbed.
    LinkEndpoint* endpoint = nullptr;
    /// Also create the kernel-driver node /dev/helixport.<serial> (it follows the current serial;
    /// none while that is not a hex number).
    bool kernelNode = false;
    /// The interface is claimed elsewhere: CLAIMINTERFACE and opening the kernel node fail with EBUSY.
    bool busy = false;
    /// Put a vendor interface without endpoints first, so the link interface is interface 1.
    bool extraInterfaceFirst = false;
    /// Off the bus at start; the module's presence(true) puts it on.
    bool absentAtStart = false;
    /// When set, asked for the module's current {productId, serial} at every plug-in (at start and
    /// each time the module comes back onto the bus), in place of the two fields above: a module
    /// may come back from a restart as another device. Called without testbed locks held, from the
    /// thread that reports the presence. A serial string that a device cannot carry (see start())
    /// is refused at start and, on a later plug-in, leaves the previous identity in place.
    std::function<std::pair<uint16_t, std::string>()> identity;
};

/// Direction of a module's bulk endpoint, for fault injection.
enum class UsbDirection { In, Out };

/// The emulated bus. Not copyable; one per process at a time (umockdev keeps one UMOCKDEV_DIR).
class UsbTestbed {
  public:
    UsbTestbed();
    /// Stops answering, detaches from the endpoints (setOutput/setPresence with empty functions)
    /// and removes the testbed directory. Hosts in this process must have closed their handles.
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    /// Creates the testbed (sets UMOCKDEV_DIR in this process) and puts the modules on the bus at
    /// addresses 2, 3, ... of bus 1. False with a reason in *error for a bad module (no endpoint,
    /// serial longer than 31 characters or not printable ASCII, a kernel node for a serial that is
    /// not 1 to 8 hex digits), when this process does not run under the umockdev preload (see
    /// reexecUnderUmockdevPreload(); only then does umockdev announce devices that come and go, so
    /// that a host's long-lived libusb context follows them) or when umockdev refuses.
    bool start(const std::vector<UsbModule>& modules, std::string* error);

    /// The testbed root, the value of UMOCKDEV_DIR for a process that is to see the bus.
    std::string rootDir() const;

    /// After start(): puts a device of another kind (a hidraw device) on the same bus. make runs
    /// with the bus lock held and returns the device, or null with *error; the testbed keeps it
    /// until its bus has stopped. Any thread that holds no bus lock (not from a device handler:
    /// defer it); false once the bus is stopping.
    using NodeMaker = std::function<std::unique_ptr<EmulatedNode>(UmockdevBus&, std::string*)>;
    bool addNode(const NodeMaker& make, std::string* error);

    /// Runs command[0] (searched in PATH) with arguments command[1..] as a child, with
    /// LD_PRELOAD=libumockdev-preload.so.0 (prepended to any existing value) and UMOCKDEV_DIR,
    /// answers its device calls until it exits and returns its exit status (128 + signal number
    /// when killed, 127 when it cannot be executed). -1 with *error when it cannot be started.
    /// SIGINT and SIGQUIT are ignored here meanwhile (they reach the child). When a module has a
    /// kernel node, the child runs without CAP_SYS_ADMIN so that a busy node refuses its open.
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
    /// A busy kernel node refuses opens with EBUSY (a terminal in exclusive mode: processes with
    /// CAP_SYS_ADMIN get through, and then their reads and writes fail with EBUSY).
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
