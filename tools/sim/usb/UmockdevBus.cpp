/*
 * Runs the emulated bus on a umockdev testbed. Each emulated node gets an ioctl handler whose
 * signals (client connected, ioctl, read, write) reach dispatch(), which takes the bus mutex,
 * calls the node registered for that handler and then runs deferred calls with the lock released.
 * Host clients are watched for closing through both a notify signal and a periodic sweep. Requests
 * that cannot be answered yet are parked, optionally with a back-off timer. stop() takes the nodes
 * down on the worker's context and waits a bounded time for it to finish.
 */
#include "tools/sim/usb/UmockdevBus.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace hxsim {

namespace {

// An empty answer waits 1 ms for the first few since the last activity (a request/reply exchange
// goes on), then a time that doubles up to 50 ms (an idle reader wakes a few times a second).
constexpr int kQuickIdleAnswers = 8;
// The cap on a parked request's wake timer; see park() for how the wait grows.
constexpr int kIdleAnswerMaxMs = 50;
// The delay before retryLater() calls its handler again.
constexpr int kRetryMs = 20;
constexpr int kSweepMs = 100;  // umockdev 0.17 does not always announce a closed descriptor
// How long stop() waits for the worker before it takes the nodes down from its own thread.
constexpr int kStopWaitMs = 5000;

}  // namespace

// The handle keeps its own reference on the client, so the pointer stays valid after umockdev lets
// it go; the destructor drops it.
HostHandle::HostHandle(UMockdevIoctlClient* c) : client(static_cast<UMockdevIoctlClient*>(g_object_ref(c))) {}

HostHandle::~HostHandle() {
    // Destroying detaches a pending timer from its context so it cannot fire on a freed handle;
    // the unref drops the handle's own reference.
    if (timer) {
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    if (parkedArg) g_object_unref(parkedArg);
    g_object_unref(client);
}

UmockdevBus::~UmockdevBus() {
    // Nodes are taken down before the testbed goes, while their handlers can still be
    // disconnected.
    stop();
    if (testbed_) g_object_unref(testbed_);  // ends the worker, removes the directory
    if (sweep_) g_source_unref(sweep_);
    if (worker_) g_main_context_unref(worker_);
}

bool UmockdevBus::create(std::string* error) {
    testbed_ = umockdev_testbed_new();
    if (testbed_) return true;
    if (error) *error = "cannot create the umockdev testbed";
    return false;
}

std::string UmockdevBus::rootDir() const {
    if (!testbed_) return {};
    gchar* dir = umockdev_testbed_get_root_dir(testbed_);
    std::string out = dir != nullptr ? dir : "";
    g_free(dir);
    return out;
}

bool UmockdevBus::addDevice(const std::string& devnode, UMockdevIoctlBase* handler, const std::string& record,
                            std::string* error) {
    // A socket that an earlier device left at the node would refuse the attach.
    unlink((rootDir() + "/ioctl" + devnode).c_str());
    GError* gerror = nullptr;
    // The handler is attached before the sysfs record is added; any failure's GError text goes to
    // *error.
    if (umockdev_testbed_attach_ioctl(testbed_, devnode.c_str(), handler, &gerror) &&
        umockdev_testbed_add_from_string(testbed_, record.c_str(), &gerror))
        return true;
    if (error)
        *error = std::string("umockdev: ") + (gerror != nullptr ? gerror->message : "cannot add device");
    g_clear_error(&gerror);
    return false;
}

void UmockdevBus::removeDevice(const std::string& sysPath, const std::string& devnode) {
    // The remove uevent is sent while the sysfs record still exists; then the record, the handler
    // and the device file under the root go.
    umockdev_testbed_uevent(testbed_, sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, sysPath.c_str());
    umockdev_testbed_detach_ioctl(testbed_, devnode.c_str(), nullptr);
    unlink((rootDir() + devnode).c_str());
}

// The testbed's fd for the node is a pty master; it is set raw and the slave side opened with the
// given flags is returned, or -1.
int UmockdevBus::openPtyPeer(const std::string& devnode, int flags, int* master) {
    *master = umockdev_testbed_get_dev_fd(testbed_, devnode.c_str());
    if (*master < 0) return -1;
    struct termios tio;
    if (tcgetattr(*master, &tio) == 0) {  // no echo, no line editing, no signal characters
        cfmakeraw(&tio);
        tcsetattr(*master, TCSANOW, &tio);
    }
    const char* slave = ptsname(*master);
    // A raw system call: in a process under the preload, libc's open would come back to us.
    return slave
               ? static_cast<int>(syscall(SYS_openat, AT_FDCWD, slave, O_RDWR | O_NOCTTY | O_CLOEXEC | flags))
               : -1;
}

void UmockdevBus::defer(std::function<void()> fn) {
    // Called with the bus lock held; the call runs at the next flush(), after the lock is
    // released.
    deferred_.push_back(std::move(fn));
}

void UmockdevBus::flush(std::unique_lock<std::mutex>& lock) {
    // Swapping the list out under the lock lets the calls take the bus lock themselves; anything
    // deferred while they run waits for the next flush. The lock is always left released.
    std::vector<std::function<void()>> calls;
    calls.swap(deferred_);
    lock.unlock();
    for (auto& call : calls) call();
}

void UmockdevBus::noteWorker() {
    // Remembers the first context that runs a handler, so stop() can send its teardown there.
    if (worker_) return;
    GMainContext* ctx = g_main_context_get_thread_default();
    if (ctx) worker_ = g_main_context_ref(ctx);
}

UMockdevIoctlBase* UmockdevBus::newHandler(EmulatedNode* node) {
    // The signals carry the bus, not the node: a handler first takes the lock, through which the
    // node's making reaches the worker thread.
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "client-connected", G_CALLBACK(onClient), this);
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), this);
    g_signal_connect(handler, "handle-read", G_CALLBACK(onRead), this);
    g_signal_connect(handler, "handle-write", G_CALLBACK(onWrite), this);
    // The bus owns the handler's reference from umockdev_ioctl_base_new until dropHandler().
    handlers_[handler] = node;
    return handler;
}

void UmockdevBus::dropHandler(UMockdevIoctlBase* handler) {
    g_signal_handlers_disconnect_by_data(handler, this);
    handlers_.erase(handler);
    g_object_unref(handler);
}

bool UmockdevBus::dispatch(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                           void (EmulatedNode::*call)(UMockdevIoctlClient*)) {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = handlers_.find(handler);
    // A handler already dropped, or a bus that is stopping, means no node is called and the caller
    // answers ENODEV.
    if (it == handlers_.end() || stopping_) {
        lock.unlock();
        return false;
    }
    noteWorker();
    (it->second->*call)(client);
    flush(lock);
    return true;
}

void UmockdevBus::onClient(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self) {
    static_cast<UmockdevBus*>(self)->dispatch(handler, client, &EmulatedNode::connected);
}

gboolean UmockdevBus::onIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self) {
    if (!static_cast<UmockdevBus*>(self)->dispatch(handler, client, &EmulatedNode::ioctl))
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
}

gboolean UmockdevBus::onRead(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self) {
    if (!static_cast<UmockdevBus*>(self)->dispatch(handler, client, &EmulatedNode::read))
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
}

gboolean UmockdevBus::onWrite(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self) {
    if (!static_cast<UmockdevBus*>(self)->dispatch(handler, client, &EmulatedNode::write))
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
}

void UmockdevBus::watch(UMockdevIoctlClient* client, EmulatedNode* node) {
    noteWorker();
    // Called with the lock held. Only one sweep timer exists; it is made on the first watch and
    // never once stopping.
    watched_[client] = Watched{node};
    g_signal_connect(client, "notify::connected", G_CALLBACK(onConnectedChanged), this);
    if (sweep_ || stopping_) return;
    sweep_ = g_timeout_source_new(kSweepMs);
    g_source_set_callback(
        sweep_,
        [](gpointer self) -> gboolean {
            static_cast<UmockdevBus*>(self)->sweepClosed();
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(sweep_, g_main_context_get_thread_default());
}

void UmockdevBus::unwatch(UMockdevIoctlClient* client) {
    // The signal is disconnected only for a client still watched, so a second unwatch does
    // nothing.
    if (watched_.erase(client)) g_signal_handlers_disconnect_by_data(client, this);
}

void UmockdevBus::onConnectedChanged(GObject* object, GParamSpec*, gpointer self) {
    auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
    if (!umockdev_ioctl_client_get_connected(client)) static_cast<UmockdevBus*>(self)->clientGone(client);
}

void UmockdevBus::sweepClosed() {
    std::vector<UMockdevIoctlClient*> closed;
    {
        // Closed clients are gathered under the lock and handled after it, because clientGone()
        // takes the lock itself.
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& [client, w] : watched_) {
            if (!umockdev_ioctl_client_get_connected(client)) closed.push_back(client);
        }
    }
    for (auto* client : closed) clientGone(client);
}

void UmockdevBus::clientGone(UMockdevIoctlClient* client) {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = watched_.find(client);
    // The notify signal and the sweep can both report one client; only the first finds it still
    // watched.
    if (it == watched_.end()) return;
    EmulatedNode* node = it->second.node;
    // The watch is dropped before the node hears of it, so the node's vanished() is called once
    // per client.
    unwatch(client);
    node->vanished(client);
    flush(lock);
}

void UmockdevBus::park(HostHandle& h, EmulatedNode* node, UMockdevIoctlData* arg, bool withTimer) {
    h.parked = true;
    // The request's data keeps a reference until unpark().
    h.parkedArg = arg ? static_cast<UMockdevIoctlData*>(g_object_ref(arg)) : nullptr;
    if (!withTimer) return;
    // Waits are 1 ms while idleAnswers is below 8; after that it doubles: idleAnswers 8 gives 1
    // ms, 9 gives 2, 12 gives 16, 13 gives 32, and 14 and above give 64, capped to 50 ms.
    const int slow = h.idleAnswers - kQuickIdleAnswers;
    h.timer = g_timeout_source_new(slow < 0 ? 1 : std::min(1 << std::min(slow, 6), kIdleAnswerMaxMs));
    ++h.idleAnswers;
    struct Wake {
        UmockdevBus* bus;
        EmulatedNode* node;
        HostHandle* handle;
    };
    g_source_set_callback(
        h.timer,
        [](gpointer p) -> gboolean {
            auto* w = static_cast<Wake*>(p);
            std::unique_lock<std::mutex> lock(w->bus->mu_);
            // Only the handle's current timer answers, and only while the request is still parked.
            if (w->handle->parked && w->handle->timer == g_main_current_source())
                w->node->answerParked(*w->handle);
            w->bus->flush(lock);
            return G_SOURCE_REMOVE;
        },
        new Wake{this, node, &h}, [](gpointer p) { delete static_cast<Wake*>(p); });
    g_source_attach(h.timer, g_main_context_get_thread_default());
}

void UmockdevBus::unpark(HostHandle& h) {
    if (h.timer) {
        g_source_destroy(h.timer);
        g_source_unref(h.timer);
        h.timer = nullptr;
    }
    if (h.parkedArg) g_object_unref(h.parkedArg);
    h.parkedArg = nullptr;
    h.parked = false;
}

void UmockdevBus::retryLater(UMockdevIoctlClient* client, std::function<void(UMockdevIoctlClient*)> handle) {
    struct Retry {
        UmockdevBus* bus;
        UMockdevIoctlClient* client;
        std::function<void(UMockdevIoctlClient*)> handle;
    };
    GSource* source = g_timeout_source_new(kRetryMs);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
            auto* r = static_cast<Retry*>(p);
            std::unique_lock<std::mutex> lock(r->bus->mu_);
            // Runs the handler only while the bus is running and the client is still watched; the
            // client reference taken below is dropped when the source goes.
            if (!r->bus->stopping_ && r->bus->watched_.count(r->client)) r->handle(r->client);
            r->bus->flush(lock);
            return G_SOURCE_REMOVE;
        },
        new Retry{this, static_cast<UMockdevIoctlClient*>(g_object_ref(client)), std::move(handle)},
        [](gpointer p) {
            auto* r = static_cast<Retry*>(p);
            g_object_unref(r->client);
            delete r;
        });
    g_source_attach(source, g_main_context_get_thread_default());
    // The attached context holds the source now; the local reference is not needed.
    g_source_unref(source);
}

void UmockdevBus::stopNodes() {
    // Idempotent: stop() may call it both on the worker and again from its own thread.
    if (stopped_) return;
    for (auto& [handler, node] : handlers_) {
        // Disconnected first, so no further host signal reaches a node that has been told it
        // stopped.
        g_signal_handlers_disconnect_by_data(handler, this);
        node->stopped();
    }
    for (auto& [client, w] : watched_) g_signal_handlers_disconnect_by_data(client, this);
    watched_.clear();
    // The sweep timer is only detached here; the destructor drops its reference.
    if (sweep_) g_source_destroy(sweep_);
    stopped_ = true;
}

void UmockdevBus::stop() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!testbed_ || stopping_) return;
    stopping_ = true;
    if (!worker_) {  // no handler ever ran: nothing of ours is on the worker
        stopNodes();
        flush(lock);
        return;
    }
    // The nodes' handlers and timers belong to the worker: let it take them down itself. It hears
    // only the bus's address and finds the rest under the lock.
    g_main_context_invoke_full(
        worker_, G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
            auto* bus = static_cast<UmockdevBus*>(self);
            std::unique_lock<std::mutex> lock(bus->mu_);
            bus->stopNodes();
            // The waiter wakes only once flush() below has released the lock.
            bus->stopDone_.notify_all();
            bus->flush(lock);
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // wait_for returns with the lock held again, either when stopped_ is set or after the time
    // runs out.
    stopDone_.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [this] { return stopped_; });
    stopNodes();  // when the worker did not answer: take them down from here
    // Deferred calls still queued are dropped, not run.
    deferred_.clear();
}

}  // namespace hxsim
