#pragma once
// A scripted USB bus for the USB transport's tests (umockdev): the simulators' usbfs device and
// kernel-driver node (tools/sim/usb/) with the scripted behaviour. Devices are described by their
// identity and interface layout; each bulk IN transfer takes the next scripted answer (bytes, an
// empty packet, a stall or an I/O error) and stays pending until the host gives up when the
// script is empty. The fixture records what the host wrote, which halts it cleared and how often
// it opened a device. Kernel-driver nodes /dev/helixport.<serial> record writes and answer reads.
//
// libusb talks to the bus only in a process that runs with the umockdev preload library; a test
// calls runPreloaded() first, which re-runs just that test in such a child process.

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usbfixture {

struct Device {
    uint16_t vendorId = 0;  // 0: the Helixport vendor
    uint16_t productId = 0x0013;
    std::string serial = "0000ABCD";
    bool linkInterfaceSecond = false;  // a plain vendor interface comes first
    bool noLinkInterface = false;      // no FF/88/10 interface at all
    int claimErrno = 0;                // CLAIMINTERFACE fails with this
    bool denyOpen = false;             // the node is not accessible (mode 000)
};

enum class In { Data, Empty, Stall, IoError };

struct InAnswer {
    In kind;
    std::string bytes;
};

/// Endpoint addresses of the link interface (OUT deliberately not IN without bit 7).
constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x02;

class Bus {
  public:
    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    /// Creates the testbed with the devices and kernel nodes (serial numbers). False with a reason.
    bool start(const std::vector<Device>& devices, const std::vector<uint32_t>& kernelNodes,
               std::string* error);

    /// Appends answers for device `index`'s bulk IN transfers.
    void scriptIn(size_t index, const std::vector<InAnswer>& answers);
    /// The next bulk OUT transfer of device `index` stalls.
    void stallOutOnce(size_t index);
    /// Everything the host wrote to device `index`'s OUT endpoint.
    std::string written(size_t index) const;
    /// Endpoints whose halt the host cleared on device `index`, in order.
    std::vector<uint8_t> clearedHalts(size_t index) const;
    /// How many times device `index` was opened and how many transfers it saw on its endpoints.
    int opens(size_t index) const;
    int bulkTransfers(size_t index) const;

    /// Bytes written to the kernel node of this serial number; bytes its reads will return.
    std::string nodeWritten(uint32_t serial) const;
    void feedNode(uint32_t serial, const std::string& bytes);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// In the test process: runs the current test again in a child under the umockdev preload and
/// returns true (the caller returns; the child's result has been checked). In the child: false.
bool runPreloaded();

/// Runs fn with the file-permission override capabilities of root dropped on this thread, so that a
/// root test process meets file modes like an ordinary user.
void withoutFileOverride(const std::function<void()>& fn);

}  // namespace usbfixture
