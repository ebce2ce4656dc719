#include "tools/sim/usb/KernelNode.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace hxsim {

KernelNode::KernelNode(UmockdevBus& bus, std::string path, NodeBehaviour* behaviour)
    : bus_(bus), path_(std::move(path)), behaviour_(behaviour) {
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-read", G_CALLBACK(onRead), this);
    g_signal_connect(handler_, "handle-write", G_CALLBACK(onWrite), this);
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(onIoctl), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(onConnected), this);
}

KernelNode::~KernelNode() {
    std::lock_guard<std::mutex> lock(bus_.mutex());
    g_signal_handlers_disconnect_by_data(handler_, this);
    for (auto& h : handles_) {
        bus_.unwatch(h->client);
        bus_.unpark(*h);
    }
    handles_.clear();
    if (slave_ >= 0) close(slave_);
    g_object_unref(handler_);
}

bool KernelNode::plugIn(std::string* error) {
    const std::string root = bus_.rootDir();
    if (added_) {
        // Back after a restart: umockdev cannot add a terminal device twice, so the node's link to
        // its pty is put back.
        if (!present_ && symlink(target_.c_str(), (root + path_).c_str()) != 0) {
            if (error) *error = "cannot restore " + path_ + ": " + strerror(errno);
            return false;
        }
        present_ = true;
        return true;
    }
    const std::string name = path_.substr(5);
    const std::string record = "P: /devices/virtual/helixport/" + name + "\nN: " + name +
                               "\nE: SUBSYSTEM=tty\nE: DEVNAME=" + path_ + "\n";
    bus_.addNode(this);
    if (!bus_.addDevice(path_, handler_, record, error)) return false;
    added_ = present_ = true;
    char target[256];
    ssize_t length = readlink((root + path_).c_str(), target, sizeof target - 1);
    if (length > 0) target_.assign(target, length);
    int master = umockdev_testbed_get_dev_fd(bus_.testbed(), path_.c_str());  // owned by the testbed
    if (master >= 0) {
        // A driver node passes bytes unchanged: no echo, no line editing, no signal characters.
        struct termios tio;
        if (tcgetattr(master, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(master, TCSANOW, &tio);
        }
        char* slave = ptsname(master);
        // Raw system calls: in a process under the preload, libc's would come back to us.
        if (slave)
            slave_ = static_cast<int>(syscall(SYS_openat, AT_FDCWD, slave, O_RDWR | O_NOCTTY | O_CLOEXEC));
    }
    return true;
}

void KernelNode::unplug() {
    if (!present_) return;
    present_ = false;
    for (auto& h : handles_) {
        h->gone = true;
        answerParked(*h);
    }
    unlink((bus_.rootDir() + path_).c_str());
}

void KernelNode::setExclusive(bool exclusive) {
    if (slave_ >= 0) syscall(SYS_ioctl, slave_, exclusive ? TIOCEXCL : TIOCNXCL);
}

void KernelNode::wake(NodeHandle& h) {
    if (h.parked) answerParked(h);
}

std::vector<NodeHandle*> KernelNode::handles() const {
    std::vector<NodeHandle*> out;
    for (auto& h : handles_) out.push_back(h.get());
    return out;
}

NodeHandle* KernelNode::find(UMockdevIoctlClient* client) {
    for (auto& h : handles_) {
        if (h->client == client) return h.get();
    }
    return nullptr;
}

void KernelNode::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* n = static_cast<KernelNode*>(self);
    std::unique_lock<std::mutex> lock(n->bus_.mutex());
    n->handles_.push_back(std::make_unique<NodeHandle>(client));
    NodeHandle& h = *n->handles_.back();
    h.gone = !n->present_;
    n->bus_.watch(client, n);
    n->behaviour_->nodeOpened(*n, h);
    n->bus_.flush(lock);
}

gboolean KernelNode::onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<KernelNode*>(self)->transfer(client, false);
    return TRUE;
}

gboolean KernelNode::onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<KernelNode*>(self)->transfer(client, true);
    return TRUE;
}

gboolean KernelNode::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);  // the driver node has no ioctls
    return TRUE;
}

void KernelNode::transfer(UMockdevIoctlClient* client, bool write) {
    std::unique_lock<std::mutex> lock(bus_.mutex());
    NodeHandle* h = find(client);
    if (!h || h->gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    } else if (write) {
        h->idleAnswers = 0;
        UMockdevIoctlData* buf = umockdev_ioctl_client_get_arg(client);
        const long result = behaviour_->nodeWrite(*this, *h, buf->data, buf->data_len);
        if (result == NodeBehaviour::kLater) {
            bus_.retryLater(client, [this](UMockdevIoctlClient* c) { transfer(c, true); });
        } else {
            umockdev_ioctl_client_complete(client, result < 0 ? -1 : result,
                                           result < 0 ? static_cast<int>(-result) : 0);
        }
    } else {
        h->idleAnswers = 0;
        answerRead(*h, false);
    }
    bus_.flush(lock);
}

/// Asks the behaviour for the read's answer; a read that is to wait is parked (answered with 0
/// bytes after a while), unless this is its last chance.
void KernelNode::answerRead(NodeHandle& h, bool last) {
    if (h.gone) {
        umockdev_ioctl_client_complete(h.client, -1, ENODEV);
        return;
    }
    UMockdevIoctlData* buf = umockdev_ioctl_client_get_arg(h.client);
    long result = behaviour_->nodeRead(*this, h, buf->data, buf->data_len);
    if (result == NodeBehaviour::kLater && !last) {
        bus_.retryLater(h.client, [this](UMockdevIoctlClient* c) { transfer(c, false); });
        return;
    }
    if (result == NodeBehaviour::kWait && !last) {
        bus_.park(h, this, nullptr, true);
        return;
    }
    if (result == NodeBehaviour::kWait || result == NodeBehaviour::kLater) result = 0;
    umockdev_ioctl_client_complete(h.client, result < 0 ? -1 : result,
                                   result < 0 ? static_cast<int>(-result) : 0);
}

void KernelNode::answerParked(HostHandle& handle) {
    auto& h = static_cast<NodeHandle&>(handle);
    if (!h.parked) return;
    bus_.unpark(h);
    answerRead(h, true);
}

void KernelNode::vanished(UMockdevIoctlClient* client) {
    auto it = std::find_if(handles_.begin(), handles_.end(), [&](auto& h) { return h->client == client; });
    if (it == handles_.end()) return;
    behaviour_->nodeClosed(*this, **it);
    bus_.unpark(**it);
    handles_.erase(it);
}

void KernelNode::stopped() {
    g_signal_handlers_disconnect_by_data(handler_, this);
    for (auto& h : handles_) answerParked(*h);
}

}  // namespace hxsim
