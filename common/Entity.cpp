/*
 * Implements EntityClass on top of a private Impl that holds the module, the command byte and the
 * masked index. Each operation looks up the module's link when it is called, so an entity bound
 * before its module connects works once the module does. Gets ask the link's stream table first
 * and otherwise send a request and wait for the reply with the same option. Sets and calls wait
 * for a reply whose option carries the ACK bit. The macro-generated typed getters all go through
 * sStoreValue, which checks the reply's width before storing; byte arrays, waits, drains and raw
 * packets go straight to Link.
 */
#include "common/Entity.h"

#include "common/Link.h"
#include "common/Module.h"
#include "common/vUEI.h"

namespace Veltrane::Helixport {

struct EntityClass::Impl {
    EntityClass* owner = nullptr;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;

    // Null when the entity is unbound or the module has no link; every operation turns that into
    // vErrResource before it touches the module.
    Link* link() const { return module != nullptr ? module->getLink() : nullptr; }

    // Dereferences module, so it is only reached after link() returned non-null, which implies a
    // module. The option keeps only its masked bits plus optionBits (GET or SET), and the
    // specifier is the index with the REQUEST flag set.
    uei request(uint8_t option, uint8_t optionBits, ueiType type) const {
        uei u{};
        u.module = module->getModuleAddress();
        u.command = command;
        u.option = static_cast<uint8_t>((option & vUEI_OPTION_MASK) | optionBits);
        u.specifier = static_cast<uint8_t>(index | vUEI_SPECIFIER_REQUEST);
        u.type = type;
        return u;
    }

    /// A get: the stream table first, then a request and its reply.
    vErr get(uint8_t option, int subindex, ueiType expected, uei* reply) {
        Link* l = link();
        if (l == nullptr) return vErrResource;
        uint32_t streamed = 0;
        const vErr streamErr =
            l->getStreamValue(module->getModuleAddress(), command, option, index, &streamed);
        if (streamErr != vErrNotFound) {
            reply->v.intVal = streamed;
            if (expected == ueiTypeByte) reply->v.byteVal = static_cast<uint8_t>(streamed);
            if (expected == ueiTypeShort) reply->v.shortVal = static_cast<uint16_t>(streamed);
            reply->type = expected;
            return streamErr;
        }
        const uei u = request(option, vUEI_OPTION_GET, ueiTypeVoid);
        // A negative subindex selects the overload that sends no subindex byte.
        const vErr err = subindex < 0 ? l->sendUEI(u) : l->sendUEI(u, static_cast<uint8_t>(subindex));
        if (err != vErrNone) return err;
        // The reply is matched on the plain option, without the GET bit that the request carried.
        return l->receiveUEI(u.module, command, static_cast<uint8_t>(option & vUEI_OPTION_MASK), index,
                             reply);
    }

    /// A set or call: the request and its acknowledgement.
    vErr set(uint8_t option, int subindex, ueiType type, uint32_t value) {
        Link* l = link();
        if (l == nullptr) return vErrResource;
        uei u = request(option, vUEI_OPTION_SET, type);
        if (type == ueiTypeByte) u.v.byteVal = static_cast<uint8_t>(value);
        if (type == ueiTypeShort) u.v.shortVal = static_cast<uint16_t>(value);
        if (type == ueiTypeInt) u.v.intVal = value;
        const vErr err = subindex < 0 ? l->sendUEI(u) : l->sendUEI(u, static_cast<uint8_t>(subindex));
        if (err != vErrNone) return err;
        uei reply{};
        // Only the acknowledgement's arrival and error code matter; its contents are discarded.
        return l->receiveUEI(u.module, command,
                             static_cast<uint8_t>((option & vUEI_OPTION_MASK) | vUEI_OPTION_ACK), index,
                             &reply);
    }
};

namespace {
/// Stores the reply's value; a reply whose width is not the one asked for is vErrSize (its value is
/// not a value of the asked type) and leaves *value alone.
template <typename T>
vErr sStoreValue(vErr err, const uei& reply, ueiType expected, T* value) {
    // vErrStreamStale still stores the value but is passed on, so the caller can see it is old.
    if (err != vErrNone && err != vErrStreamStale) return err;
    // For example, getUEI16 answered with a byte-wide reply gives vErrSize and leaves the caller's
    // variable as it was.
    if (reply.type != expected) return vErrSize;
    switch (reply.type) {
        case ueiTypeByte:
            *value = static_cast<T>(reply.v.byteVal);
            break;
        case ueiTypeShort:
            *value = static_cast<T>(reply.v.shortVal);
            break;
        case ueiTypeInt:
            *value = static_cast<T>(reply.v.intVal);
            break;
        default:
            *value = 0;
            break;
    }
    return err;
}
}  // namespace

EntityClass::EntityClass() : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
}
EntityClass::~EntityClass() = default;

void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    impl_->module = module;
    impl_->command = command;
    // Bits outside the index mask are dropped, so they cannot collide with the flags that
    // request() ORs into the specifier.
    impl_->index = static_cast<uint8_t>(index & vUEI_INDEX_MASK);
}

uint8_t EntityClass::getIndex() const {
    return impl_->index;
}
Module* EntityClass::module() const {
    return impl_->module;
}
Link* EntityClass::link() const {
    return impl_->link();
}
uint8_t EntityClass::command() const {
    return impl_->command;
}

// A null output is rejected before anything is sent, so no request goes out and no reply is left
// queued.
#define V_ENTITY_GET(NAME, TYPE, UEITYPE)                                                                 \
    vErr EntityClass::NAME(uint8_t option, TYPE* value) {                                                 \
        if (value == nullptr) return vErrParam;                                                           \
        uei reply{};                                                                                      \
        return sStoreValue(impl_->get(option, vUEI_NO_SUBINDEX, UEITYPE, &reply), reply, UEITYPE, value); \
    }                                                                                                     \
    vErr EntityClass::NAME(uint8_t option, uint8_t subindex, TYPE* value) {                               \
        if (value == nullptr) return vErrParam;                                                           \
        uei reply{};                                                                                      \
        return sStoreValue(impl_->get(option, subindex, UEITYPE, &reply), reply, UEITYPE, value);         \
    }
V_ENTITY_GET(getUEI8, uint8_t, ueiTypeByte)
V_ENTITY_GET(getUEI16, uint16_t, ueiTypeShort)
V_ENTITY_GET(getUEI32, uint32_t, ueiTypeInt)
#undef V_ENTITY_GET

#define V_ENTITY_SET(NAME, TYPE, UEITYPE)                                  \
    vErr EntityClass::NAME(uint8_t option, TYPE value) {                   \
        return impl_->set(option, vUEI_NO_SUBINDEX, UEITYPE, value);       \
    }                                                                      \
    vErr EntityClass::NAME(uint8_t option, uint8_t subindex, TYPE value) { \
        return impl_->set(option, subindex, UEITYPE, value);               \
    }
V_ENTITY_SET(setUEI8, uint8_t, ueiTypeByte)
V_ENTITY_SET(setUEI16, uint16_t, ueiTypeShort)
V_ENTITY_SET(setUEI32, uint32_t, ueiTypeInt)
#undef V_ENTITY_SET

vErr EntityClass::callUEI(uint8_t option) {
    // A set of type void: no value field is filled, but the acknowledgement is still awaited.
    return impl_->set(option, vUEI_NO_SUBINDEX, ueiTypeVoid, 0);
}

vErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, uint32_t length) {
    Link* l = link();
    if (l == nullptr) return vErrResource;
    // A null pointer is allowed only for zero length; the array's length travels in the capacity
    // field, and Link splits the array into chunk packets.
    if (data == nullptr && length > 0) return vErrParam;
    uei u = impl_->request(option, vUEI_OPTION_SET, ueiTypeBytes);
    u.v.bytes.data = const_cast<uint8_t*>(data);
    u.v.bytes.capacity = length;
    const vErr err = l->sendUEI(u);
    if (err != vErrNone) return err;
    uei reply{};
    return l->receiveUEI(u.module, impl_->command,
                         static_cast<uint8_t>((option & vUEI_OPTION_MASK) | vUEI_OPTION_ACK), impl_->index,
                         &reply);
}

vErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, uint32_t capacity, uint32_t* received) {
    // *received is zeroed after the argument checks but before the link check, so it reads 0 after
    // any later failure.
    if (buffer == nullptr || received == nullptr || capacity == 0) return vErrParam;
    *received = 0;
    Link* l = link();
    if (l == nullptr) return vErrResource;
    const uei get = impl_->request(option, vUEI_OPTION_GET, ueiTypeVoid);
    const vErr err = l->sendUEI(get);
    if (err != vErrNone) return err;
    // The receive descriptor copies the request, so module, command, option and specifier match;
    // receiveUEIBytes masks the option and index itself.
    uei u = get;
    u.type = ueiTypeBytes;
    u.v.bytes.data = buffer;
    u.v.bytes.capacity = capacity;
    u.v.bytes.received = received;
    return l->receiveUEIBytes(&u);
}

vErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t timeout) {
    (void)timeout;
    if (value == nullptr) return vErrParam;
    Link* l = link();
    if (l == nullptr) return vErrResource;
    uei reply{};
    // Nothing is sent; this only takes a matching reply already queued or arriving within the
    // timeout. A non-null link implies a module, so the dereference is covered.
    const vErr err = l->receiveUEI(impl_->module->getModuleAddress(), impl_->command,
                                   static_cast<uint8_t>(option & vUEI_OPTION_MASK), impl_->index, &reply);
    return sStoreValue(err, reply, ueiTypeInt, value);
}

vErr EntityClass::drainUEI(uint8_t option) {
    Link* l = link();
    if (l == nullptr) return vErrResource;
    // The number of dropped packets is discarded; the result is vErrNone whenever a link exists.
    l->dropMatchingUEIPackets(impl_->module->getModuleAddress(), impl_->command,
                              static_cast<uint8_t>(option & vUEI_OPTION_MASK), impl_->index);
    return vErrNone;
}

vErr EntityClass::sendPacket(uint8_t command, uint32_t length, const uint8_t* data) {
    Link* l = link();
    if (l == nullptr) return vErrResource;
    // The command argument becomes the packet's first data byte; it need not be this entity's own
    // command.
    return l->sendPacket(impl_->module->getModuleAddress(), command, length, data);
}

vErr EntityClass::receivePacket(const uint8_t* pattern, uint32_t* length, uint8_t* data) {
    Link* l = link();
    if (l == nullptr) return vErrResource;
    return l->receivePacket(impl_->module->getModuleAddress(), pattern, length, data);
}

}  // namespace Veltrane::Helixport
