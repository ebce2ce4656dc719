#pragma once
/// A module at one module address, reached through the Link it owns.

#include <stdint.h>

#include "common/Link.h"
#include "common/linkSpec.h"
#include "common/vError.h"

namespace Veltrane::Helixport {

class Module {
  public:
    /// Networking mode on: the module address is learned from the module after every connect.
    Module(uint8_t address, uint8_t model);
    Module(uint8_t address, bool networkingMode, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    /// vErrParam for serial number 0; else discoverAndConnect.
    vErr connect(linkType type, uint32_t serialNumber);
    /// Finds the module (see Link::discoverAndConnect), connects and runs the address step.
    vErr discoverAndConnect(linkType type, uint32_t serialNumber);
    /// Connects to the module that spec names. vErrBusy when already connected.
    vErr connectFromSpec(const linkSpec& spec);
    /// Connects through the link of router, an already connected module; both then share one link.
    vErr connectThroughLinkModule(Module& router);
    /// Connects again with the stored specifier.
    vErr reconnect();
    vErr disconnect();
    bool isConnected() const;
    /// Waits up to ms for the module's link to go down (see Link::awaitDisconnect); true when it is
    /// down (at once without a link).
    bool awaitDisconnect(uint32_t ms) const;
    linkStatus getStatus() const;
    uint8_t getModuleAddress() const { return address_; }
    void setModuleAddress(uint8_t address) { address_ = address; }
    Link* getLink() const { return link_; }
    vErr getLinkSpecifier(linkSpec* spec) const;
    vErr getConfig(vEtherConfig* config) const;
    vErr setConfig(const vEtherConfig& config);
    void setNetworkingMode(bool on) { networkingMode_ = on; }
    vErr enablePacketLog(const char* fileName);
    vErr disablePacketLog();

    /// Echo test: sends [23, data...] and expects the same bytes back. vErrIO for another answer.
    vErr debug(const uint8_t* data, uint32_t length);
    /// Introspection (command 73). vErrUnknown for a reply of the wrong shape.
    vErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    vErr classQuantity(uint8_t command, uint8_t* quantity);
    vErr subClassQuantity(uint8_t command, uint8_t index, uint8_t* quantity);
    vErr entityGroup(uint8_t command, uint8_t index, uint8_t* group);

  private:
    /// After a connect: learn the module address when networking mode is on.
    vErr addressStep(vErr connected);
    /// Sends an introspection request and takes a reply of replyLength bytes that repeats its first
    /// `compare` bytes after the command.
    vErr introspect(const uint8_t* request, uint32_t length, uint32_t compare, uint32_t replyLength,
                    uint8_t* reply);
    /// An introspection request of `length` bytes whose reply repeats it and adds the byte given in *out.
    vErr introspectByte(const uint8_t* request, uint32_t length, uint8_t* out);

    Link* link_;
    uint8_t address_;
    bool networkingMode_;
    uint8_t model_;
};

}  // namespace Veltrane::Helixport
