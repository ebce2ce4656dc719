#include "NetnsLab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {
// Counts labs made in this process, so every lab gets different names.
std::atomic<int> gLabCounter{0};
}

NetnsLab::NetnsLab(int labAddresses) {
    if (geteuid() != 0) {
        error_ = "needs root";
        return;
    }
    int n = gLabCounter++;
    int pid = static_cast<int>(getpid());
    host_ = "hxH" + std::to_string(pid) + "_" + std::to_string(n);
    lab_ = "hxL" + std::to_string(pid) + "_" + std::to_string(n);
    // 10.64.0.0/10 is split by pid and counter so that parallel tests never share a subnet.
    subnet_ = "10." + std::to_string(64 + (pid >> 8) % 64) + "." + std::to_string((pid + n * 37) % 256);
    // The veth names use pid%100000 to stay short; Linux limits interface names to 15 characters.
    std::string hv = "hv" + std::to_string(pid % 100000) + "_" + std::to_string(n);
    std::string lv = "lv" + std::to_string(pid % 100000) + "_" + std::to_string(n);
    ok_ = sh("ip netns add " + host_) && sh("ip netns add " + lab_) &&
          sh("ip -n " + host_ + " link set lo up") && sh("ip -n " + lab_ + " link set lo up") &&
          sh("ip link add " + hv + " netns " + host_ + " type veth peer name " + lv + " netns " + lab_) &&
          sh("ip -n " + host_ + " addr add " + address(1) + "/24 dev " + hv);
    for (int i = 0; ok_ && i < labAddresses; i++)
        ok_ = sh("ip -n " + lab_ + " addr add " + address(2 + i) + "/24 dev " + lv);
    ok_ = ok_ && sh("ip -n " + host_ + " link set " + hv + " up") &&
          sh("ip -n " + lab_ + " link set " + lv + " up") &&
          sh("ip -n " + host_ + " route add 224.0.0.0/4 dev " + hv) &&
          sh("ip -n " + lab_ + " route add 224.0.0.0/4 dev " + lv);
    if (!ok_ && error_.empty()) error_ = "cannot set up network namespaces";
}

// Both names are empty when the constructor returned early without root, so nothing is deleted.
NetnsLab::~NetnsLab() {
    if (!host_.empty()) sh("ip netns del " + host_);
    if (!lab_.empty()) sh("ip netns del " + lab_);
}

bool NetnsLab::sh(const std::string& command) {
    // Output is discarded, so the command's exit status is the only result.
    int status = system((command + " >/dev/null 2>&1").c_str());
    if (status != 0 && error_.empty()) error_ = "failed: " + command;
    return status == 0;
}

std::string NetnsLab::address(int host) const {
    return subnet_ + "." + std::to_string(host);
}

// The thread opens the handle that `ip netns add` places under /var/run/netns. setns moves only
// that thread. fn learns whether the move worked, and the caller must join or detach the returned
// thread.
std::thread NetnsLab::spawnIn(const std::string& ns, std::function<void(bool entered)> fn) const {
    std::string path = "/var/run/netns/" + ns;
    return std::thread([path, fn] {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A namespace switch holds for this thread only.
        bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
        fn(entered);
    });
}

bool NetnsLab::runIn(const std::string& ns, const std::function<void()>& fn) const {
    bool ran = false;
    // The lambda captures locals by reference; joining before return keeps them alive while it
    // runs.
    spawnIn(ns, [&](bool entered) {
        if (entered) fn();
        ran = entered;
    }).join();
    return ran;
}

// Returns a connected socket or -1, and the caller closes it.
int connectTcp(const std::string& address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}
