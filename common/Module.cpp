/*
 * Module owns one Link to a module at address_ and runs every connection path through addressStep,
 * which in networking mode asks the module for its address and adopts a nonzero answer. Echo and
 * introspection calls send one packet with a fixed command byte and wait for the first reply whose
 * payload starts with that byte. Introspection requests begin with a byte that selects the query,
 * and the reply echoes the request before its result.
 */
#include "common/Module.h"

#include <string.h>

#include "common/vTime.h"

namespace Veltrane::Helixport {

namespace {
constexpr uint8_t kEchoCommand = 23;
constexpr uint8_t kIntrospectCommand = 73;
// The address query is tried at most this many times, with a 5 ms pause before each retry. It
// stops early on any result other than vErrNotReady.
constexpr int kAddressQueries = 4;
}  // namespace

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : link_(new Link("Link")), address_(address), networkingMode_(networkingMode), model_(model) {}

Module::~Module() {
    delete link_;
}

// A failed connect, or a module outside networking mode, passes through unchanged. Otherwise the
// query's result is returned, so a link that is up still yields vErrNotReady when the module never
// answers. An answer of 0 keeps address_.
vErr Module::addressStep(vErr connected) {
    if (connected != vErrNone || !networkingMode_) return connected;
    vErr err = vErrNotReady;
    for (int i = 0; i < kAddressQueries && err == vErrNotReady; ++i) {
        if (i > 0) vTime_MSSleep(5);
        uint8_t address = 0;
        err = link_->getModuleAddress(&address);
        if (err == vErrNone && address != 0 && address != address_) address_ = address;
    }
    return err;
}

vErr Module::connect(linkType type, uint32_t serialNumber) {
    // A serial number of 0 is rejected here, even though Link::discoverAndConnect treats 0 as the
    // first module of the model.
    if (serialNumber == 0) return vErrParam;
    return discoverAndConnect(type, serialNumber);
}

vErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    if (link_ == nullptr) return vErrInitialization;
    return addressStep(link_->discoverAndConnect(type, serialNumber, model_));
}

vErr Module::connectFromSpec(const linkSpec& spec) {
    if (link_ == nullptr) return vErrInitialization;
    // A held link id means this Link is already in use; its specifier is not replaced.
    if (link_->getLinkId() != 0) return vErrBusy;
    const vErr err = link_->setLinkSpecifier(spec);
    if (err != vErrNone) return err;
    return addressStep(link_->connect());
}

// An already connected module returns vErrNone with nothing changed. The router's network
// configuration is copied first, because setLinkSpecifier and connect read this link's own
// configuration.
vErr Module::connectThroughLinkModule(Module& router) {
    if (link_ == nullptr) return vErrInitialization;
    if (isConnected()) return vErrNone;
    Link* routerLink = router.getLink();
    if (routerLink == nullptr) return vErrInitialization;
    linkSpec spec{};
    if (routerLink->getLinkSpecifier(&spec) != vErrNone) return vErrInitialization;
    vEtherConfig config;
    routerLink->getConfig(&config);
    vErr err = link_->setConfig(config);
    if (err != vErrNone) return err;
    // When the router serves through the link server, this module reaches it as a VEther link at
    // the router's configured interface and port.
    if (config.enabled) {
        spec.type = linkTypeVEther;
        spec.ipAddress = config.networkInterface;
        spec.ipPort = static_cast<uint16_t>(config.port);
    }
    err = link_->setLinkSpecifier(spec);
    if (err != vErrNone) return err;
    err = link_->connectThroughLinkModule(*routerLink);
    // Later reconnects then skip the address query.
    if (err == vErrNone) networkingMode_ = false;
    return err;
}

vErr Module::reconnect() {
    if (link_ == nullptr) return vErrInitialization;
    return addressStep(link_->connect());
}

vErr Module::disconnect() {
    return link_ == nullptr ? vErrInitialization : link_->disconnect();
}
bool Module::isConnected() const {
    return link_ != nullptr && link_->isConnected();
}
bool Module::awaitDisconnect(uint32_t ms) const {
    return link_ == nullptr || link_->awaitDisconnect(ms);
}
linkStatus Module::getStatus() const {
    return link_ == nullptr ? linkStatusError : link_->getStatus();
}

vErr Module::getLinkSpecifier(linkSpec* spec) const {
    return link_ == nullptr ? vErrNotReady : link_->getLinkSpecifier(spec);
}

vErr Module::getConfig(vEtherConfig* config) const {
    if (link_ == nullptr) return vErrNotReady;
    return link_->getConfig(config);
}

vErr Module::setConfig(const vEtherConfig& config) {
    return link_ == nullptr ? vErrNotReady : link_->setConfig(config);
}

vErr Module::enablePacketLog(const char* fileName) {
    return link_ == nullptr ? vErrConfiguration : link_->enablePacketLog(fileName);
}

vErr Module::disablePacketLog() {
    return link_ == nullptr ? vErrConfiguration : link_->disablePacketLog();
}

// Echo test. Sending 3 bytes needs a 4-byte reply: [23, the same 3 bytes]. A reply of another
// length, or with different bytes, returns vErrIO.
vErr Module::debug(const uint8_t* data, uint32_t length) {
    if (link_ == nullptr) return vErrConnection;
    vErr err = link_->sendPacket(address_, kEchoCommand, length, data);
    if (err != vErrNone) return err;
    const uint8_t pattern[1] = {kEchoCommand};
    uint8_t reply[vPACKET_MAX_DATA];
    // The pattern is one byte long, so only command 23 is matched. receivePacket then overwrites
    // this with the reply's payload length.
    uint32_t replyLength = 1;
    err = link_->receivePacket(address_, pattern, &replyLength, reply);
    if (err != vErrNone) return err;
    if (replyLength != length + 1 || (length > 0 && memcmp(&reply[1], data, length) != 0)) return vErrIO;
    return vErrNone;
}

vErr Module::introspect(const uint8_t* request, uint32_t length, uint32_t compare, uint32_t replyLength,
                        uint8_t* reply) {
    if (link_ == nullptr) return vErrConnection;
    vErr err = link_->sendPacket(address_, kIntrospectCommand, length, request);
    if (err != vErrNone) return err;
    const uint8_t pattern[1] = {kIntrospectCommand};
    uint32_t received = 1;
    err = link_->receivePacket(address_, pattern, &received, reply);
    if (err != vErrNone) return err;
    // The reply repeats the request after the command and adds one byte.
    if (received != replyLength || memcmp(&reply[1], request, compare) != 0) return vErrUnknown;
    return vErrNone;
}

vErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // Only bits 6 and 7 of flags may be set, and not both at once.
    if ((flags & 0x3F) != 0 || (flags & 0xC0) == 0xC0) return vErrParam;
    const uint8_t request[5] = {1, command, option, index, flags};
    uint8_t reply[vPACKET_MAX_DATA];
    // The reply carries the code in place of the flags: compare the first four request bytes only.
    const vErr err = introspect(request, 5, 4, 6, reply);
    // With a 6-byte reply [73, 1, command, option, index, code], the module's code at reply[5] is
    // returned as the vErr.
    return err != vErrNone ? err : reply[5];
}

vErr Module::introspectByte(const uint8_t* request, uint32_t length, uint8_t* out) {
    if (out == nullptr) return vErrParam;
    uint8_t reply[vPACKET_MAX_DATA];
    // The reply is [73, request..., value]. For classQuantity the request {4, command} gives a
    // 4-byte reply, and the quantity is read from reply[3].
    const vErr err = introspect(request, length, length, length + 2, reply);
    if (err == vErrNone) *out = reply[length + 1];
    return err;
}

vErr Module::classQuantity(uint8_t command, uint8_t* quantity) {
    const uint8_t request[2] = {4, command};
    return introspectByte(request, 2, quantity);
}

vErr Module::subClassQuantity(uint8_t command, uint8_t index, uint8_t* quantity) {
    const uint8_t request[3] = {5, command, index};
    return introspectByte(request, 3, quantity);
}

vErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group) {
    const uint8_t request[3] = {6, command, index};
    return introspectByte(request, 3, group);
}

}  // namespace Veltrane::Helixport
