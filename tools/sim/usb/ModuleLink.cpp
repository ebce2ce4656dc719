#include "tools/sim/usb/ModuleLink.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "common/vProtocol.h"

namespace hxsim {

namespace {

constexpr uint8_t kEndpointOut = 0x02;  // deliberately not the IN number with bit 7 cleared
constexpr uint8_t kEndpointIn = 0x81;
constexpr uint16_t kMaxPacket = 64;
constexpr size_t kMaxQueuedOutput = 64 * 1024;  // what a module may emit before a host reads it
constexpr int kTakeRetries = 15;                // how long a handle waits for a closed holder to be seen gone
constexpr const char* kManufacturer = "Veltrane";

using usbfs::put16;

/// The module's device descriptor.
std::vector<uint8_t> deviceDescriptor(const UsbModule& m) {
    std::vector<uint8_t> d = {18, 1};
    put16(d, 0x0200);  // USB 2.0
    d.insert(d.end(), {0, 0, 0, 64});
    put16(d, HELIXPORT_VENDOR_ID);
    put16(d, m.productId);
    put16(d, 0x0100);
    d.insert(d.end(), {1, 2, 3, 1});  // manufacturer, product, serial strings; one configuration
    return d;
}

/// Its one configuration: the link interface with a bulk OUT/IN pair, maybe after a vendor
/// interface without endpoints.
std::vector<uint8_t> configurationDescriptor(const UsbModule& m) {
    const uint8_t linkInterface = m.extraInterfaceFirst ? 1 : 0;
    std::vector<uint8_t> body;
    if (m.extraInterfaceFirst) body.insert(body.end(), {9, 4, 0, 0, 0, 0xFF, 0x00, 0x00, 0});
    body.insert(body.end(), {9, 4, linkInterface, 0, 2, HELIXPORT_USB_CLASS, HELIXPORT_USB_SUBCLASS,
                             HELIXPORT_USB_PROTOCOL, 0});
    for (uint8_t address : {kEndpointOut, kEndpointIn}) {
        body.insert(body.end(), {7, 5, address, 0x02});  // bulk
        put16(body, kMaxPacket);
        body.push_back(0);
    }
    std::vector<uint8_t> c = {9, 2};
    put16(c, static_cast<uint16_t>(9 + body.size()));
    c.insert(c.end(), {static_cast<uint8_t>(linkInterface + 1), 1, 0, 0x80, 50});
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

}  // namespace

const char* serialProblem(const std::string& serial) {
    if (serial.size() > 31) return "serial string too long";
    for (char ch : serial) {
        if (ch < 0x20 || ch > 0x7E || ch == '\\') return "serial string not printable";
    }
    return nullptr;
}

bool parseNodeSerial(const std::string& serial, uint32_t* value) {
    if (serial.empty() || serial.size() > 8) return false;
    char* end = nullptr;
    unsigned long v = strtoul(serial.c_str(), &end, 16);
    if (*end != '\0') return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

ModuleLink::ModuleLink(UmockdevBus& bus, size_t index, const UsbModule& config)
    : bus_(bus), index_(index), config_(config), busy_(config.busy) {}

ModuleLink::~ModuleLink() = default;

bool ModuleLink::plugIn(int address, std::string* error) {
    UsbfsDeviceConfig c;
    c.address = address;
    char sys[64], product[40];
    snprintf(sys, sizeof sys, "/devices/pci0000:00/0000:00:14.0/usb1/1-%zu", index_ + 1);
    snprintf(product, sizeof product, "Helixport module %02X", config_.productId & 0xFF);
    c.sysPath = sys;
    c.deviceDescriptor = deviceDescriptor(config_);
    c.configuration = configurationDescriptor(config_);
    c.strings = {kManufacturer, product, config_.serial};
    c.manufacturer = kManufacturer;
    c.serial = config_.serial;
    devices_.push_back(std::make_unique<UsbfsDevice>(bus_, std::move(c), this));
    if (!devices_.back()->plugIn(error)) return false;
    device_ = devices_.back().get();
    haltIn_ = haltOut_ = false;
    output_.clear();
    node_ = nullptr;
    uint32_t number = 0;
    if (!config_.kernelNode || !parseNodeSerial(config_.serial, &number)) return true;
    char path[64];
    snprintf(path, sizeof path, HELIXPORT_KERNEL_NODE_FORMAT, number);
    std::unique_ptr<KernelNode>& node = nodes_[path];
    if (!node) node = std::make_unique<KernelNode>(bus_, path, this);
    if (!node->plugIn(error)) return false;
    node_ = node.get();
    updateExclusive();
    return true;
}

void ModuleLink::unplug() {
    if (!device_) return;
    UsbfsDevice* device = device_;
    device_ = nullptr;
    owner_ = nullptr;
    ownerDevice_ = nullptr;
    ownerNode_ = nullptr;
    output_.clear();
    for (UsbfsHandle* h : device->handles()) h->holdsLink = false;
    for (auto& [path, node] : nodes_) {
        for (NodeHandle* h : node->handles()) h->holdsLink = false;
    }
    device->unplug();
    if (node_) node_->unplug();
}

void ModuleLink::setBusy(bool busy) {
    busy_ = busy;
    updateExclusive();
}

void ModuleLink::stall(UsbDirection direction) {
    if (direction == UsbDirection::Out) {
        haltOut_ = true;
        return;
    }
    haltIn_ = true;
    if (ownerDevice_) ownerDevice_->failIn(static_cast<UsbfsHandle&>(*owner_), -EPIPE);  // seen at once
}

void ModuleLink::failTransfers(UsbDirection direction, unsigned count) {
    (direction == UsbDirection::In ? failIn_ : failOut_) = count;
    if (direction == UsbDirection::In && ownerDevice_)
        failIn_ -= ownerDevice_->failIn(static_cast<UsbfsHandle&>(*owner_), -EPROTO, failIn_);
}

void ModuleLink::output(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(bus_.mutex());
    if (bus_.stopping() || !device_) return;  // a module off the bus has nobody to talk to
    output_.insert(output_.end(), data, data + size);
    if (output_.size() > kMaxQueuedOutput) output_.erase(output_.begin(), output_.end() - kMaxQueuedOutput);
    deliver();
}

/// Hands queued bytes to the owner's waiting IN transfers or its waiting node read.
void ModuleLink::deliver() {
    if (ownerNode_) {
        if (!output_.empty()) ownerNode_->wake(static_cast<NodeHandle&>(*owner_));
        return;
    }
    if (!ownerDevice_) return;
    auto& h = static_cast<UsbfsHandle&>(*owner_);
    std::vector<uint8_t> chunk;
    for (long length; !output_.empty() && (length = ownerDevice_->waitingIn(h)) >= 0;) {
        chunk.assign(output_.begin(), output_.begin() + std::min<size_t>(output_.size(), length));
        output_.erase(output_.begin(),
                      output_.begin() + ownerDevice_->completeIn(h, chunk.data(), chunk.size()));
    }
}

void ModuleLink::tellConnected(bool connected) {
    LinkEndpoint* endpoint = config_.endpoint;
    bus_.defer([endpoint, connected] { endpoint->hostConnected(connected); });
}

void ModuleLink::updateExclusive() {
    if (node_) node_->setExclusive(busy_);
}

/// Takes the link for a request of h. While another handle holds it, the request waits a moment
/// before it is refused: a handle closed just before may not have been seen to go yet.
ModuleLink::Take ModuleLink::tryTake(HostHandle& h, KernelNode* node) {
    if (takeLink(h, node)) {
        h.waits = 0;
        return Take::Taken;
    }
    if (busy_ || !owner_ || h.waits >= kTakeRetries) {
        h.waits = 0;
        return Take::Busy;
    }
    ++h.waits;
    return Take::Wait;
}

/// Takes the link for h (of the usbfs device, or of `node`); false when it is busy or held by
/// another handle. A holder that closed its descriptor unnoticed is told gone first.
bool ModuleLink::takeLink(HostHandle& h, KernelNode* node) {
    if (owner_ && owner_ != &h && !umockdev_ioctl_client_get_connected(owner_->client)) {
        owner_->holdsLink = false;
        owner_ = nullptr;
        ownerDevice_ = nullptr;
        ownerNode_ = nullptr;
        if (!bus_.stopping()) tellConnected(false);
    }
    if (busy_ || (owner_ && owner_ != &h)) return false;
    if (owner_ == &h) return true;
    owner_ = &h;
    ownerNode_ = node;
    ownerDevice_ = node ? nullptr : device_;
    h.holdsLink = true;
    output_.clear();
    updateExclusive();
    return true;
}

/// Gives the link up; true when h held it (the module is to hear of it).
bool ModuleLink::dropLink(HostHandle& h) {
    if (!h.holdsLink) return false;
    h.holdsLink = false;
    if (owner_ == &h) {
        owner_ = nullptr;
        ownerDevice_ = nullptr;
        ownerNode_ = nullptr;
        output_.clear();
        updateExclusive();
    }
    return true;
}

// ---- usbfs ----

int ModuleLink::claim(UsbfsDevice&, UsbfsHandle& h, unsigned interface) {
    if (interface != linkInterface()) return 0;
    switch (tryTake(h, nullptr)) {
        case Take::Taken:
            tellConnected(true);
            return 0;
        case Take::Busy:
            return EBUSY;
        case Take::Wait:
            break;
    }
    return UsbfsBehaviour::kLater;
}

void ModuleLink::release(UsbfsDevice&, UsbfsHandle& h, unsigned interface) {
    if (interface == linkInterface() && dropLink(h)) tellConnected(false);
}

void ModuleLink::closed(UsbfsDevice&, UsbfsHandle& h) {
    if (dropLink(h) && !bus_.stopping()) tellConnected(false);
}

void ModuleLink::clearHalt(UsbfsDevice&, UsbfsHandle&, uint8_t endpoint) {
    if (endpoint == kEndpointIn) haltIn_ = false;
    if (endpoint == kEndpointOut) haltOut_ = false;
}

int ModuleLink::bulkOut(UsbfsDevice&, UsbfsHandle&, uint8_t, const uint8_t* data, size_t size) {
    if (haltOut_) return -EPIPE;
    if (failOut_ > 0) {
        --failOut_;
        return -EPROTO;
    }
    if (size > 0) {
        LinkEndpoint* endpoint = config_.endpoint;
        bus_.defer([endpoint, bytes = std::vector<uint8_t>(data, data + size)] {
            endpoint->hostBytes(bytes.data(), bytes.size());
        });
    }
    return 0;
}

int ModuleLink::bulkIn(UsbfsDevice&, UsbfsHandle& h, uint8_t) {
    if (haltIn_) return -EPIPE;
    if (failIn_ > 0) {
        --failIn_;
        return -EPROTO;
    }
    if (h.pendingIn.back().view()->buffer_length == 0) return 0;  // a zero-length transfer takes nothing
    deliver();
    return UsbfsBehaviour::kWait;
}

// ---- the kernel-driver node ----

void ModuleLink::nodeOpened(KernelNode& node, NodeHandle& h) {
    // An open that the busy node refused (or, for a privileged opener, one it should have refused)
    // never gets the link; otherwise the link is taken now or at the first use.
    h.refused = busy_;
    if (!h.refused && !h.gone && takeLink(h, &node)) tellConnected(true);
}

void ModuleLink::nodeClosed(KernelNode&, NodeHandle& h) {
    if (dropLink(h) && !bus_.stopping()) tellConnected(false);
}

/// Makes sure h holds the link before a read or write: 0, -EBUSY or kLater.
long ModuleLink::take(KernelNode& node, NodeHandle& h) {
    if (h.refused) return -EBUSY;
    if (h.holdsLink) return 0;
    switch (tryTake(h, &node)) {
        case Take::Taken:
            tellConnected(true);
            return 0;
        case Take::Busy:
            return -EBUSY;
        case Take::Wait:
            break;
    }
    return NodeBehaviour::kLater;
}

long ModuleLink::nodeWrite(KernelNode& node, NodeHandle& h, const uint8_t* data, size_t size) {
    if (long taken = take(node, h)) return taken;
    if (size > 0) {
        LinkEndpoint* endpoint = config_.endpoint;
        bus_.defer([endpoint, bytes = std::vector<uint8_t>(data, data + size)] {
            endpoint->hostBytes(bytes.data(), bytes.size());
        });
    }
    return static_cast<long>(size);
}

long ModuleLink::nodeRead(KernelNode& node, NodeHandle& h, uint8_t* buf, size_t capacity) {
    if (long taken = take(node, h)) return taken;
    if (output_.empty()) return NodeBehaviour::kWait;
    const size_t n = std::min(output_.size(), capacity);
    std::copy_n(output_.begin(), n, buf);
    output_.erase(output_.begin(), output_.begin() + n);
    return static_cast<long>(n);
}

}  // namespace hxsim
