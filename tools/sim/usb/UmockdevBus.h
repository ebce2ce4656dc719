#pragma once
// The umockdev testbed of this process and what every emulated device on it shares: the one lock
// that guards all devices' state, calls that a handler defers until it has let go of that lock, the
// watch for hosts that close their descriptors, answers that wait a little (an empty reap, a read
// with nothing to read) and an orderly stop of umockdev's worker.
//
// Threads: umockdev answers a host's calls on its worker thread, where the devices' handlers run
// with the lock held. Other threads (a module's, a test's) reach a device's state under the same
// lock. Deferred calls run on the worker thread after the handler released the lock, in order.
//
// Stop: stop() runs every device's stop hook on the worker thread (they disconnect their handlers
// and destroy their timers) and waits for it; after it, no device code runs on the worker any more,
// and releasing the testbed ends the worker without touching the devices' state.

#include <errno.h>
#include <stddef.h>
#include <umockdev.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hxsim {

class UmockdevBus;

/// One open descriptor of a host process on an emulated node.
struct HostHandle {
    explicit HostHandle(UMockdevIoctlClient* c);
    virtual ~HostHandle();
    HostHandle(const HostHandle&) = delete;
    HostHandle& operator=(const HostHandle&) = delete;

    UMockdevIoctlClient* client = nullptr;  // a reference is held
    /// For a behaviour that lets one handle at a time hold a device's link.
    bool holdsLink = false;
    /// For a behaviour: requests of this handle answered "later" in a row.
    int waits = 0;
    /// Empty answers since the last activity: the next empty answer waits longer.
    int idleAnswers = 0;

    // A request waiting for an answer (a reap or read with nothing yet): its argument and timer.
    bool parked = false;
    UMockdevIoctlData* parkedArg = nullptr;
    GSource* timer = nullptr;
};

/// An emulated node: the bus hands it its host's calls, each with the lock held, on the worker.
class EmulatedNode {
  public:
    virtual ~EmulatedNode() = default;
    /// A host opened the node.
    virtual void connected(UMockdevIoctlClient* client) = 0;
    /// The host's ioctl, read or write: answer it (umockdev_ioctl_client_complete) now or later.
    virtual void ioctl(UMockdevIoctlClient* client) { umockdev_ioctl_client_complete(client, -1, ENOTTY); }
    virtual void read(UMockdevIoctlClient* client) { umockdev_ioctl_client_complete(client, -1, EINVAL); }
    virtual void write(UMockdevIoctlClient* client) { umockdev_ioctl_client_complete(client, -1, EINVAL); }
    /// The host closed the descriptor (or its process ended). Lock held; may defer calls.
    virtual void vanished(UMockdevIoctlClient* client) = 0;
    /// The parked request of h waited long enough: answer it with what there is. Lock held.
    virtual void answerParked(HostHandle& h) = 0;
    /// The bus stops: answer what waits. On the worker thread, lock held; no call comes after it.
    virtual void stopped() = 0;
};

class UmockdevBus {
  public:
    UmockdevBus() = default;
    /// stop(), then releases the testbed (removes its directory, ends the worker).
    ~UmockdevBus();
    UmockdevBus(const UmockdevBus&) = delete;
    UmockdevBus& operator=(const UmockdevBus&) = delete;

    /// Creates the testbed (sets UMOCKDEV_DIR in this process). False with a reason in *error.
    bool create(std::string* error);
    UMockdevTestbed* testbed() const { return testbed_; }
    /// The testbed root, the value of UMOCKDEV_DIR for a process that is to see the bus.
    std::string rootDir() const;
    /// The lock over every device's state.
    std::mutex& mutex() { return mu_; }

    /// Lock held: a umockdev handler whose calls go to node (until dropHandler()).
    UMockdevIoctlBase* newHandler(EmulatedNode* node);
    /// Lock held: the handler's calls go nowhere any more; releases it.
    void dropHandler(UMockdevIoctlBase* handler);

    /// Adds the device that the umockdev `record` describes, its node `devnode` answered by
    /// `handler` (attached first). False with "umockdev: <reason>" in *error.
    bool addDevice(const std::string& devnode, UMockdevIoctlBase* handler, const std::string& record,
                   std::string* error);
    /// Announces the removal of the device at sysPath ("/sys/devices/...") and takes it and its node
    /// away.
    void removeDevice(const std::string& sysPath, const std::string& devnode);

    /// Lock held: fn runs after the current handler released the lock (see flush()).
    void defer(std::function<void()> fn);
    /// Releases the lock and runs the deferred calls.
    void flush(std::unique_lock<std::mutex>& lock);

    /// Lock held, from a handler: the node hears vanished() when the client goes.
    void watch(UMockdevIoctlClient* client, EmulatedNode* node);
    /// Lock held: the node hears of the client no more.
    void unwatch(UMockdevIoctlClient* client);
    /// Lock held, from a handler: parks h's request (arg is kept) and, with a timer, answers it
    /// after a short wait that grows while nothing happens (1 ms at first, up to 50 ms).
    void park(HostHandle& h, EmulatedNode* node, UMockdevIoctlData* arg, bool withTimer);
    /// Lock held: forgets h's parked request (the caller answers it).
    void unpark(HostHandle& h);
    /// Lock held, from a handler: calls handle(client) again after a moment, with the lock held
    /// (the client's other requests wait meanwhile), unless the bus stops or the client goes first.
    void retryLater(UMockdevIoctlClient* client, std::function<void(UMockdevIoctlClient*)> handle);

    /// Lock held, from a handler: notes umockdev's worker (its main context).
    void noteWorker();
    /// For a node with a pty under it: sets the pty raw (bytes pass unchanged) and opens this
    /// side's own end of it (with extra open flags); -1 when there is none. *master: the
    /// testbed's end (owned by the testbed).
    int openPtyPeer(const std::string& devnode, int flags, int* master);

    /// Lock held: true once stop() began; devices then ignore module output and presence changes.
    bool stopping() const { return stopping_; }
    /// Orderly stop (see above); idempotent.
    void stop();

  private:
    struct Watched {
        EmulatedNode* node;
    };
    static void onConnectedChanged(GObject* object, GParamSpec*, gpointer self);
    static void onClient(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
    static gboolean onIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
    static gboolean onRead(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
    static gboolean onWrite(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
    /// Hands the call to the handler's node (the lock held); false when there is none.
    bool dispatch(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                  void (EmulatedNode::*call)(UMockdevIoctlClient*));
    void sweepClosed();
    /// Lock held: disconnects every handler, tells the nodes, ends the watch; once.
    void stopNodes();
    void clientGone(UMockdevIoctlClient* client);

    UMockdevTestbed* testbed_ = nullptr;
    std::mutex mu_;
    // Guarded by mu_:
    std::vector<std::function<void()>> deferred_;
    std::map<UMockdevIoctlClient*, Watched> watched_;
    std::map<UMockdevIoctlBase*, EmulatedNode*> handlers_;
    GMainContext* worker_ = nullptr;
    GSource* sweep_ = nullptr;
    bool stopping_ = false;
    bool stopped_ = false;
    std::condition_variable stopDone_;
};

}  // namespace hxsim
