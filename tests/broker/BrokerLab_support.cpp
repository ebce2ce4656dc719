/*
 * Provides the fixtures for the broker's tests: a scripted module at kModuleAddress that answers
 * through moduleAnswer, a link and link server on it (SharedModule), and a bare ZeroMQ DEALER
 * client (RawClient). Frame builders (getRequest, getAnswer, chunk) produce the bytes that
 * moduleAnswer recognises, so tests can predict each answer. SharedModule creates its parts in a
 * fixed order and records how many frames came before the server started, so received() reports
 * only later traffic.
 */
#include "BrokerLab_support.h"

#include "common/vLink.h"

namespace brokertest {

const Bytes kStrayPacket{kModuleAddress, 4, 3, 0x21, 0, 0x77};
const Bytes kLoadAnswer{kModuleAddress, 3, 0x5F, 0x02, 0};

Bytes moduleAnswer(const Bytes& frame) {
    // The upgrade LOAD is matched before the length check because it is only four bytes long.
    if (frame == Bytes{kModuleAddress, 2, 0x5F, 0x02}) return kLoadAnswer;
    if (frame.size() < 5 || frame[0] != kModuleAddress) return {};
    const uint8_t command = frame[2], option = frame[3], specifier = frame[4];
    const uint8_t code = option & 0x3F, index = specifier & 0x1F;
    // Commands 0xAF, the link's own route packets, are never answered, and neither is
    // kSilentOption.
    if (code == kSilentOption || command == 0xAF) return {};
    if ((option & 0xC0) == 0x40 && code == kChattyOption) {
        Bytes both{kModuleAddress, 4, command, code, index, code};
        both.insert(both.end(), kStrayPacket.begin(), kStrayPacket.end());
        return both;
    }
    // A get answers its option code as the value. For example, getRequest(0x20, 5, 1) is {2, 3,
    // 0x20, 0x45, 0x21}: code 5, index 1, giving {2, 4, 0x20, 5, 1, 5}, which equals
    // getAnswer(0x20, 5, 1).
    if ((option & 0xC0) == 0x40) return {kModuleAddress, 4, command, code, index, code};
    if ((option & 0xC0) == 0x80) {
        const bool chunked = frame[1] >= 5;
        const uint8_t sequence = frame.back();
        // Only a full chunk (length byte of at least 27) with the high sequence bit set stays
        // unanswered. The final chunk, and any set shorter than a chunk, gets the acknowledgement
        // with option bits 0xC0.
        if (chunked && frame[1] >= 27 && (sequence & 0x80) != 0) return {};  // more chunks follow
        return {kModuleAddress, 3, command, static_cast<uint8_t>(code | 0xC0), index};
    }
    return {};
}

Bytes getRequest(uint8_t command, uint8_t option, uint8_t index) {
    return {kModuleAddress, 3, command, static_cast<uint8_t>(option | 0x40),
            static_cast<uint8_t>(index | 0x20)};
}

Bytes getAnswer(uint8_t command, uint8_t option, uint8_t index) {
    return {kModuleAddress, 4, command, option, index, option};
}

// The length byte counts command, option, specifier, data and sequence. With 24 data bytes it is
// 28, so the frame is 30 bytes long.
Bytes chunk(uint8_t option, uint8_t sequence, bool more, uint8_t fill, uint8_t dataBytes) {
    Bytes frame{kModuleAddress, static_cast<uint8_t>(dataBytes + 4), 32, static_cast<uint8_t>(option | 0x80),
                0x20};
    frame.insert(frame.end(), dataBytes, fill);
    frame.push_back(static_cast<uint8_t>(sequence | (more ? 0x80 : 0)));
    return frame;
}

// The request must hold at least the address and length bytes. The packet is destroyed after
// queuing, and if queuing fails the wait is skipped and nothing is returned.
std::optional<Bytes> askThroughLink(uint32_t link, const Bytes& request) {
    vPacket* p = vPacket_CreateWithData(request[0], request[1], request.data() + 2);
    const vErr queued = vLink_PutPacket(link, p);
    vPacket_Destroy(&p);
    vPacket* answer = queued == vErrNone ? vLink_AwaitPacket(link, 3000) : nullptr;
    if (answer == nullptr) return std::nullopt;
    Bytes bytes{answer->address, answer->dataSize};
    bytes.insert(bytes.end(), answer->data, answer->data + answer->dataSize);
    vPacket_Destroy(&answer);
    return bytes;
}

SharedModule::SharedModule(bool localOnly, uint32_t interfaceAddress)
    : SharedModule(localOnly, interfaceAddress, "", "") {}

SharedModule::SharedModule(bool localOnly, uint32_t interfaceAddress, const std::string& curveCert,
                           const std::string& curveClients, const Bytes& sentBeforeStart)
    : module_(kModuleAddress) {
    module_.setHandler(moduleAnswer);
    // Any failed step below returns with server_ left null, so ok() reports the failure.
    linkId_ = vLink_CreateTCPIP(linktest::ScriptedModule::loopback(), module_.port());
    // The link's own route packet is written by its writer thread: let it arrive before counting.
    if (linkId_ == 0 || !module_.awaitFrame({0xAF, 0x01, 0x01})) return;
    if (!sentBeforeStart.empty() && !module_.send(sentBeforeStart)) return;
    server_ = vServer_Create(linkId_, interfaceAddress, localOnly ? 1 : 0);
    if (server_ == nullptr) return;
    const bool curveSet =
        curveCert.empty() || vServer_SetCurve(server_, curveCert.c_str(), curveClients.c_str()) == vErrNone;
    if (!curveSet || vServer_Start(server_) != vErrNone) {
        vServer_Destroy(&server_);
        return;
    }
    // skip_ is taken only after start, so the route packet and any frames sent during setup are
    // left out of received().
    vServer_GetPort(server_, &port_);
    skip_ = module_.frames().size();
}

// The server is destroyed before the link it was created on.
SharedModule::~SharedModule() {
    if (server_ != nullptr) vServer_Destroy(&server_);
    if (linkId_ != 0) vLink_Destroy(&linkId_);
}

std::vector<Bytes> SharedModule::received() {
    std::vector<Bytes> all = module_.frames();
    std::vector<Bytes> out;
    for (size_t i = skip_; i < all.size(); ++i)
        if (all[i] != Bytes{0xAD, 0x00}) out.push_back(all[i]);
    return out;
}

RawClient::RawClient(uint16_t port, const std::string& host) {
    socket_ = zsock_new(ZMQ_DEALER);
    // A one-second send timeout keeps send() from blocking forever when no server is reachable.
    zsock_set_sndtimeo(socket_, 1000);
    zsock_connect(socket_, "tcp://%s:%u", host.c_str(), port);
}

RawClient::RawClient(uint16_t port, const std::string& host, zcert_t* clientCert, const char* serverKey) {
    socket_ = zsock_new(ZMQ_DEALER);
    zsock_set_sndtimeo(socket_, 1000);
    zcert_apply(clientCert, socket_);
    zsock_set_curve_serverkey(socket_, serverKey);
    zsock_connect(socket_, "tcp://%s:%u", host.c_str(), port);
}

RawClient::~RawClient() {
    zsock_destroy(&socket_);
}

void RawClient::send(const Bytes& frame) {
    zframe_t* f = zframe_new(frame.data(), frame.size());
    // On success zframe_send takes the frame; only a failed send leaves it for us to free.
    if (zframe_send(&f, socket_, 0) != 0) zframe_destroy(&f);
}

std::optional<Bytes> RawClient::receive(int ms) {
    // The timeout is set on every call, so each receive waits its own ms.
    zsock_set_rcvtimeo(socket_, ms);
    zframe_t* f = zframe_recv(socket_);
    if (f == nullptr) return std::nullopt;
    Bytes bytes(zframe_data(f), zframe_data(f) + zframe_size(f));
    zframe_destroy(&f);
    return bytes;
}

}  // namespace brokertest

#if defined(__SANITIZE_THREAD__)
// libzmq and czmq are not instrumented: their sockets hand messages and their own objects between the
// application's threads and libzmq's I/O threads through lock-free queues and atomics that TSan cannot
// see, so it reports races inside libzmq that are not there. Only reports with libzmq or czmq on the
// stack are suppressed; the broker's own state stays checked. (tests/broker/link-share.tsan.supp holds
// the same for helixport-link-share.)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libzmq.so.5\n"
           "called_from_lib:libczmq.so.4\n"
           "race:libzmq.so.5\n"
           "race:libczmq.so.4\n";
}
#endif
