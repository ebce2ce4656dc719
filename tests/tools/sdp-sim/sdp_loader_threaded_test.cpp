// The SDP loaders against the i.MX serial download ROM simulator on a pseudo-terminal: association,
// image write, jump and register reads, the injected faults, and a third-party host (imx_uart).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tools/sim/rom/SdpRom.h"
#include "tools/sim/transport/PtyTransport.h"
#include "updater/SDPLoader.h"

namespace {

using Bytes = std::vector<unsigned char>;

/// The ROM on a pseudo-terminal, paced like a 115200 baud line, with the jumps it saw.
struct UartRom {
    explicit UartRom(hxsdp::SdpFaults faults = {})
        : rom([&] {
              hxsdp::SdpRomConfig c;
              c.faults = faults;
              return c;
          }()),
          transport(&rom, {.linkPath = "", .lineRate = 115200}) {
        rom.onJump([this](uint32_t address) { jumped = address; });
        std::string error;
        started = transport.start(&error);
        EXPECT_TRUE(started) << error;
        path = transport.slavePath();
    }
    hxsdp::SdpRom rom;
    hxsim::PtyTransport transport;
    bool started = false;
    std::string path;
    std::atomic<uint32_t> jumped{0};
};

Bytes image(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = (unsigned char)(i * 13 + 1);
    return b;
}

}  // namespace

// What an earlier LPC probe sent ("?" then CR LF) is ignored once the association comes; the image
// lands in the ROM's memory, the jump reaches the start address, and the fuse registers read back.
TEST(SerialSDPLoader, WritesJumpsAndReadsAfterAnLpcProbe) {
    UartRom uart;
    ASSERT_TRUE(uart.started);
    {
        FILE* port = fopen(uart.path.c_str(), "w");
        ASSERT_NE(port, nullptr);
        fputs("?\r\n", port);
        fclose(port);
    }
    SDPLoader sdp;
    sdp.setLoader(new Serial_SDPLoader(uart.path.c_str()));
    ASSERT_EQ(sdp.init(), 0);
    const Bytes loader = image(2500);
    EXPECT_EQ(sdp.writeLoader(loader, 0x20000000), 0);
    unsigned long long fuses = 0;
    EXPECT_EQ(sdp.getFingerprint(fuses), 0);
    EXPECT_EQ(fuses, 0x010203040A0B0C0Dull);
    sdp.startLoader(0x20000400);
    EXPECT_EQ(uart.jumped.load(), 0x20000400u);
    hxsdp::Bytes memory;
    EXPECT_EQ(uart.rom.memoryImage(&memory), 0x20000000u);
    EXPECT_EQ(memory, loader);
}

TEST(SerialSDPLoader, RomFaultsGiveTheirResults) {
    struct Case {
        const char* fault;
        int init, write;
    } cases[] = {{"no-answer", 6, -1}, {"bad-status", 0, 4}, {"busy-data", 0, 3}};
    for (const Case& c : cases) {
        hxsdp::SdpFaults faults;
        std::string error;
        ASSERT_TRUE(hxsdp::parseFault(c.fault, &faults, &error)) << error;
        UartRom uart(faults);
        ASSERT_TRUE(uart.started);
        SDPLoader sdp;
        sdp.setLoader(new Serial_SDPLoader(uart.path.c_str()));
        EXPECT_EQ(sdp.init(), c.init) << c.fault;
        if (c.init == 0) {
            EXPECT_EQ(sdp.writeLoader(image(3000), 0x20000000), c.write) << c.fault;
        }
    }
}

// A third-party serial download host loads a file through the simulated UART.
TEST(SdpRomSimulator, ImxUartLoadsAFile) {
    if (access("/usr/bin/imx_uart", X_OK) != 0)
        GTEST_SKIP() << "imx_uart (package imx-usb-loader) is not installed";
    UartRom uart;
    ASSERT_TRUE(uart.started);
    TempDir dir;
    const std::string conf = dir.path() + "/target.conf", file = dir.path() + "/payload.bin";
    {
        // A plain file is loaded through a work item of the target file (a job on the command line
        // would be read as an image with a boot header).
        std::ofstream(conf) << "mx6ull\nhid,1024,0x910000,0x80000000,2G,0x00900000,0x20000\n"
                            << file << ":load 0x80000000\n";
        const Bytes payload = image(4096);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(payload.data()), long(payload.size()));
    }
    ChildProcess imx({"/usr/bin/imx_uart", "-n", uart.path, conf},
                     {.out = ChildStream::Capture, .err = ChildStream::Capture});
    const ChildExit exit = imx.Finish(std::chrono::seconds(60));
    ASSERT_FALSE(exit.timedOut) << imx.out() << imx.err();
    EXPECT_EQ(exit.code(), 0) << imx.out() << imx.err();
    hxsdp::Bytes memory;
    EXPECT_EQ(uart.rom.memoryImage(&memory), 0x80000000u) << imx.out() << imx.err();
    EXPECT_EQ(memory, image(4096));
}
