/*
 * Implements a kernel-driver node on the umockdev bus as a terminal device whose reads and writes
 * are answered by a `NodeBehaviour`. `plugIn()` adds the device once and later only restores its
 * /dev link, and `unplug()` removes that link and marks open handles gone. Writes go straight to
 * the behaviour. Reads may be retried a moment later (kLater) or parked (kWait) until `wake()` or
 * the park's end calls `answerParked()`, which asks the behaviour a last time and turns a further
 * wait into a 0-byte read.
 */
#include "tools/sim/usb/KernelNode.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace hxsim {

KernelNode::KernelNode(UmockdevBus& bus, std::string path, NodeBehaviour* behaviour)
    : PtyNode(bus), path_(std::move(path)), behaviour_(behaviour) {}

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
    // Drops the leading "/dev/", so "/dev/helixport.x" becomes the record name "helixport.x".
    const std::string name = path_.substr(5);
    const std::string record = "P: /devices/virtual/helixport/" + name + "\nN: " + name +
                               "\nE: SUBSYSTEM=tty\nE: DEVNAME=" + path_ + "\n";
    if (!bus_.addDevice(path_, handler_, record, error)) return false;
    added_ = present_ = true;
    char target[256];
    // One byte is kept back so the buffer can hold the target; target_ stays empty if readlink
    // fails.
    ssize_t length = readlink((root + path_).c_str(), target, sizeof target - 1);
    if (length > 0) target_.assign(target, length);
    // A driver node passes bytes unchanged; our end of its pty sets the exclusive flag.
    int master = -1;
    // slave_ is this side's own descriptor on the pty, which is the one `setExclusive()` sets the
    // exclusive flag on.
    slave_ = bus_.openPtyPeer(path_, 0, &master);
    return true;
}

void KernelNode::unplug() {
    if (!present_) return;
    present_ = false;
    for (auto& h : handles_) {
        // Handles stay registered but are marked gone, so each later read or write fails with
        // ENODEV and parked reads are answered with ENODEV now.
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

void KernelNode::connected(UMockdevIoctlClient* client) {
    NodeHandle& h = addHandle(client);
    // An open that arrives while the node is off the bus is gone from the start.
    h.gone = !present_;
    behaviour_->nodeOpened(*this, h);
}

void KernelNode::transfer(UMockdevIoctlClient* client, bool write) {
    NodeHandle* h = find(client);
    if (!h || h->gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    } else if (write) {
        h->idleAnswers = 0;
        UMockdevIoctlData* buf = umockdev_ioctl_client_get_arg(client);
        const long result = behaviour_->nodeWrite(*this, *h, buf->data, buf->data_len);
        if (result == NodeBehaviour::kLater) {
            // The retry calls `transfer()` again, so the handle lookup and gone check run afresh.
            bus_.retryLater(client, [this](UMockdevIoctlClient* c) { transfer(c, true); });
        } else {
            umockdev_ioctl_client_complete(client, result < 0 ? -1 : result,
                                           result < 0 ? static_cast<int>(-result) : 0);
        }
    } else {
        h->idleAnswers = 0;
        answerRead(*h, false);
    }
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
    // On the last chance, a wait or a retry becomes an ordinary 0-byte read.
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
    NodeHandle* h = find(client);
    if (!h) return;
    behaviour_->nodeClosed(*this, *h);
    dropHandle(client);
}

}  // namespace hxsim
