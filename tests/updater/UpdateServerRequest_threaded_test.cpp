/*
 * Starts one update server with four devices, each with one build, and runs a thread per device
 * that queries its build ten times. Meanwhile the main thread calls HTTPRequest::Configure twenty
 * times with different timeouts. A query counts only if it succeeds and returns that device's own
 * build and version. All forty must count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/UpdateServerPeers.h"
#include "updater/HTTPRequest.h"
#include "updater/UpdateServerRequest.h"

// Downloads run the server requests on worker threads: requests on several threads at once, while
// the transfer settings change, must neither race nor mix up their answers.
TEST(UpdateServerRequestThreaded, ConcurrentRequestsKeepTheirOwnAnswers) {
    TempDir repo;
    for (unsigned int device = 1; device <= 4; ++device) {
        char dir[32];
        // Device directories are named by the serial as eight uppercase hex digits, as the
        // server's paths expect; device n gets build n*100 with version 1.0.n.
        snprintf(dir, sizeof dir, "devices/%08X", device);
        repo.Write(std::string(dir) + "/device.conf", "");
        WriteBuild(repo, dir, device * 100, "1.0." + std::to_string(device));
    }
    UpdateServerProcess server({"--repo", repo.path()});
    ASSERT_FALSE(server.url().empty()) << server.Log();

    // Atomic because all four workers increment it concurrently.
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (unsigned int device = 1; device <= 4; ++device) {
        // `device` is captured by value so each thread keeps its own serial while the loop moves
        // on.
        workers.emplace_back([&, device] {
            for (int i = 0; i < 10; ++i) {
                std::string build, version;
                if (UpdateServerRequest::QueryBuild(device, build, version, server.url().c_str()) &&
                    build == std::to_string(device * 100) && version == "1.0." + std::to_string(device))
                    ++good;
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        HTTPSettings settings;
        settings.connectTimeoutMS = 5000 + i;
        HTTPRequest::Configure(settings);
    }
    for (std::thread& worker : workers) worker.join();
    // Restores the default settings so later tests in the same binary don't inherit a changed
    // timeout.
    HTTPRequest::Configure(HTTPSettings{});
    // 4 threads × 10 queries = 40.
    EXPECT_EQ(good.load(), 40) << server.Log();
}
