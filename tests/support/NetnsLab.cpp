/*
 * Builds the lab by running the ip command as a child process for each step: two namespaces, a
 * veth pair between them, addresses on each end, and a multicast route on both sides. The steps
 * are chained with &&, so the first failure skips the rest and leaves its message in error_.
 * Threads enter a namespace through its file under /var/run/netns, which ip netns add creates.
 */
#include "tests/support/NetnsLab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/ChildProcess.h"

namespace {
// Counts the labs made by this process across threads, so each lab gets distinct names.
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
    // With pid 5000 and n 1, the subnet above is 10.83.173 (64 + 19 % 64, and 5037 % 256).
    // Interface names keep at most five pid digits to stay short, since Linux limits them to 15
    // characters.
    std::string hv = "hv" + std::to_string(pid % 100000) + "_" + std::to_string(n);
    std::string lv = "lv" + std::to_string(pid % 100000) + "_" + std::to_string(n);
    ok_ = ip({"netns", "add", host_}) && ip({"netns", "add", lab_}) &&
          ip({"-n", host_, "link", "set", "lo", "up"}) && ip({"-n", lab_, "link", "set", "lo", "up"}) &&
          ip({"link", "add", hv, "netns", host_, "type", "veth", "peer", "name", lv, "netns", lab_}) &&
          ip({"-n", host_, "addr", "add", address(1) + "/24", "dev", hv});
    // Lab addresses start at .2 because .1 is the host end; labAddresses 3 adds .2, .3 and .4.
    for (int i = 0; ok_ && i < labAddresses; i++)
        ok_ = ip({"-n", lab_, "addr", "add", address(2 + i) + "/24", "dev", lv});
    ok_ = ok_ && ip({"-n", host_, "link", "set", hv, "up"}) && ip({"-n", lab_, "link", "set", lv, "up"}) &&
          ip({"-n", host_, "route", "add", "224.0.0.0/4", "dev", hv}) &&
          ip({"-n", lab_, "route", "add", "224.0.0.0/4", "dev", lv});
    if (!ok_ && error_.empty()) error_ = "cannot set up network namespaces";
}

NetnsLab::~NetnsLab() {
    // Deleting a namespace removes its veth end, and with it the peer. The names are empty when
    // the constructor stopped at the root check.
    if (!host_.empty()) ip({"netns", "del", host_});
    if (!lab_.empty()) ip({"netns", "del", lab_});
}

bool NetnsLab::ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, {.out = ChildStream::Null, .err = ChildStream::Capture});
    // Finish stops an ip that hangs past 30 s. One that could not start ends with code 127, which
    // counts as failure.
    const ChildExit exit = child.Finish(std::chrono::seconds(30));
    if (exit.code() == 0) return true;
    // Only the first failure is kept, which is the one that broke the chain.
    if (error_.empty()) {
        std::string why = child.started() ? child.err() : child.error();
        while (!why.empty() && why.back() == '\n') why.pop_back();
        error_ = "failed: " + child.command() + (why.empty() ? "" : " (" + why + ")");
    }
    return false;
}

std::string NetnsLab::address(int host) const {
    return subnet_ + "." + std::to_string(host);
}

std::thread NetnsLab::spawnIn(const std::string& ns, std::function<void(bool entered)> fn) const {
    std::string path = "/var/run/netns/" + ns;
    return std::thread([path, fn] {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A namespace switch holds for this thread only.
        bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
        // fn runs even when entering failed, so it can report that.
        fn(entered);
    });
}

bool NetnsLab::runIn(const std::string& ns, const std::function<void()>& fn) const {
    bool ran = false;
    spawnIn(ns, [&](bool entered) {
        if (entered) fn();
        // ran and fn are captured by reference; they outlive the thread because it is joined
        // before runIn returns.
        ran = entered;
    }).join();
    return ran;
}

int connectTcp(const std::string& address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // A failed socket() leaves fd at -1 and skips the connect.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}
