// Discover_Devices in this process, inside network namespaces: modules are read on worker threads
// while the calling thread alone draws the progress.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "app/Updater.h"
#include "tests/support/DiscoveryResponder.h"
#include "tests/support/NetnsLab.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/SimProcess.h"
#include "tests/support/TempDir.h"

namespace {

/// Records the labels of the spinner and the progress bar too.
class LabelDisplay : public RecordingDisplay {
  public:
    void update_progress(double, const char* label) override {
        calls.push_back(std::string("progress ") + label);
    }
    void update_spinner(bool active, const char* label) override {
        calls.push_back(active ? std::string("spin ") + label : "spin off");
    }
};

TEST(DiscoverDevicesThreaded, ReadsModulesOnWorkersAndShowsWhatWasFound) {
    if (access(linktest::SimProcess::binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no helixport-sim";
    NetnsLab lab(2);
    if (!lab.ok()) GTEST_SKIP() << "no network lab: " << lab.error();
    std::unique_ptr<linktest::SimProcess> sim;
    ASSERT_TRUE(lab.runIn(lab.labName(), [&] {
        sim = std::make_unique<linktest::SimProcess>(std::vector<std::string>{
            "--discovery", "--module",
            "serial=0A1B2C3D,address=4,build=1234,version=2.15.3,tcp=" + lab.address(2) + ":0"});
    }));
    ASSERT_TRUE(sim->ready()) << sim->output();
    // Besides the module's own reply: a claim on its port by another serial number, and a module
    // whose port refuses connections.
    DiscoveryResponder responder(lab, {{2, DiscoveryReply(4, sim->port(0x0A1B2C3D), 0x0BAD0001, 0x13)},
                                       {3, DiscoveryReply(6, 1, 0x0C0FFEE0, 0x13)}});

    TempDir store;
    LabelDisplay display;
    DeviceList list;
    ASSERT_TRUE(lab.runIn(lab.hostName(), [&] {
        Updater updater("http://127.0.0.1:1/cgi/u", store.path().c_str(), display);
        list = updater.Discover_Devices(linkTypeTCPIP);
    }));

    ASSERT_EQ(list.size(), 3u);
    std::sort(list.begin(), list.end(), [](const DeviceInfo& a, const DeviceInfo& b) {
        return a.spec.serialNumber < b.spec.serialNumber;
    });
    EXPECT_EQ(list[0].spec.serialNumber, 0x0A1B2C3Du);
    EXPECT_EQ(list[0].error, vErrNone);
    EXPECT_EQ(list[0].build, 1234u);
    EXPECT_EQ(list[1].spec.serialNumber, 0x0BAD0001u);
    EXPECT_EQ(list[1].error, vErrNotFound);
    EXPECT_EQ(list[1].build, 0u);
    EXPECT_EQ(list[2].spec.serialNumber, 0x0C0FFEE0u);
    EXPECT_NE(list[2].error, vErrNone);

    // While replies come in: how many modules so far. While they are read: how many are done.
    const std::vector<std::string>& calls = display.calls;
    ASSERT_GE(calls.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
              (std::vector<std::string>{"spin Searching: 0 found", "spin Searching: 1 found",
                                        "spin Searching: 2 found", "spin Searching: 3 found", "spin off"}));
    EXPECT_EQ(calls[5], "progress Reading 0 of 2");
    EXPECT_EQ(calls.back(), "progress off");
}

}  // namespace
