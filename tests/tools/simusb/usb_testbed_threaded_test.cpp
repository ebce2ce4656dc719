// The emulated USB bus seen through raw libusb calls and the kernel-driver node. The binary
// re-executes itself under the umockdev preload; the testbed answers from a thread of the same
// process, or serves a child started with runUnderUsbTestbed() (this binary again, in a child mode).

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/vProtocol.h"
#include "tools/sim/usb/UsbTestbed.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The link interface's bulk pair. The identity test requires exactly these two endpoint addresses
// on every module.
constexpr uint8_t kOut = 0x02;
constexpr uint8_t kIn = 0x81;

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Whole milliseconds elapsed since start, truncated, so 999.9 ms counts as 999.
long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

/// A module that sends back what it hears and records what the transport told it.
class EchoModule : public hxsim::LinkEndpoint {
  public:
    // Records the bytes and copies the output callback under mu_, then calls it outside the lock,
    // so the echo runs without mu_ held. The bytes are recorded before they are echoed back.
    void hostBytes(const uint8_t* data, size_t size) override {
        Output out;
        {
            std::lock_guard<std::mutex> lock(mu_);
            heard_.insert(heard_.end(), data, data + size);
            out = output_;
        }
        if (out) out(data, size);
    }
    // The testbed hands each module its output and presence callbacks; until it does, say() and
    // the echo send nothing and present() fails.
    void setOutput(Output output) override {
        std::lock_guard<std::mutex> lock(mu_);
        output_ = std::move(output);
    }
    void setPresence(Presence presence) override {
        std::lock_guard<std::mutex> lock(mu_);
        presence_ = std::move(presence);
    }
    // Each host connect and disconnect is kept in order as true or false, so tests compare whole
    // sequences such as true, false, true.
    void hostConnected(bool connected) override {
        std::lock_guard<std::mutex> lock(mu_);
        connects_.push_back(connected);
    }

    /// Emits bytes of its own, as a module does unasked.
    void say(const Bytes& bytes) {
        Output out;
        {
            std::lock_guard<std::mutex> lock(mu_);
            out = output_;
        }
        if (out) out(bytes.data(), bytes.size());
    }
    // ASSERT_TRUE in a void function only returns from present() on failure; the calling test goes
    // on but is marked failed.
    void present(bool on) {
        Presence p;
        {
            std::lock_guard<std::mutex> lock(mu_);
            p = presence_;
        }
        ASSERT_TRUE(p);
        p(on);
    }
    Bytes heard() {
        std::lock_guard<std::mutex> lock(mu_);
        return heard_;
    }
    std::vector<bool> connects() {
        std::lock_guard<std::mutex> lock(mu_);
        return connects_;
    }

  private:
    std::mutex mu_;
    Output output_;
    Presence presence_;
    Bytes heard_;
    std::vector<bool> connects_;
};

// Fills in only product, serial and endpoint; every other UsbModule field keeps its default, and
// tests set busy, kernelNode and the rest afterwards.
hxsim::UsbModule module(uint16_t product, const char* serial, hxsim::LinkEndpoint* endpoint) {
    hxsim::UsbModule m;
    m.productId = product;
    m.serial = serial;
    m.endpoint = endpoint;
    return m;
}

// Reads the string that the device descriptor names as the serial. On any failure the result is
// empty, so a device with an unreadable serial never matches a non-empty serial.
std::string serialOf(libusb_device_handle* handle) {
    libusb_device_descriptor d;
    libusb_get_device_descriptor(libusb_get_device(handle), &d);
    unsigned char text[50] = {};
    int n = libusb_get_string_descriptor_ascii(handle, d.iSerialNumber, text, sizeof text);
    return n < 0 ? std::string() : std::string(reinterpret_cast<char*>(text), n);
}

/// Opens the device whose serial string is `serial` (null when there is none).
libusb_device_handle* openBySerial(libusb_context* ctx, const std::string& serial) {
    // Opens every listed device in turn, keeps the first whose serial matches and closes the
    // others. The list is freed with its references dropped; the handle that was kept holds its
    // own reference to its device.
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    libusb_device_handle* found = nullptr;
    for (ssize_t i = 0; i < count && !found; ++i) {
        libusb_device_handle* h = nullptr;
        if (libusb_open(list[i], &h) != 0) continue;
        if (serialOf(h) == serial) {
            found = h;
        } else {
            libusb_close(h);
        }
    }
    libusb_free_device_list(list, 1);
    return found;
}

// Returns the byte count on success and the negative libusb error otherwise, so a caller can
// compare either with a single EXPECT_EQ. The timeout is 50 ms.
int bulkWrite(libusb_device_handle* h, const std::string& text) {
    Bytes b(text.begin(), text.end());
    int done = 0;
    int r = libusb_bulk_transfer(h, kOut, b.data(), static_cast<int>(b.size()), &done, 50);
    return r == 0 ? done : r;
}

/// A bulk IN read; the bytes as text, or "error N".
std::string bulkRead(libusb_device_handle* h, int length = 800, unsigned timeoutMs = 1000) {
    Bytes b(length);
    int done = 0;
    int r = libusb_bulk_transfer(h, kIn, b.data(), length, &done, timeoutMs);
    // Errors come back as error followed by the code, so an expected failure compares as a string,
    // like a data result.
    if (r != 0) return "error " + std::to_string(r);
    return std::string(b.begin(), b.begin() + done);
}

class UsbBus : public testing::Test {
  protected:
    // The testbed is started before the libusb context is created.
    void start(const std::vector<hxsim::UsbModule>& modules) {
        std::string error;
        ASSERT_TRUE(testbed_.start(modules, &error)) << error;
        ASSERT_EQ(0, libusb_init(&ctx_));
    }
    // Closes every handle still tracked, then ends the context; the testbed and the modules are
    // destroyed later, as members, in reverse order of declaration.
    void TearDown() override {
        for (auto* h : handles_) libusb_close(h);
        if (ctx_) libusb_exit(ctx_);
    }
    libusb_device_handle* open(const std::string& serial) {
        libusb_device_handle* h = openBySerial(ctx_, serial);
        if (h) handles_.push_back(h);
        return h;
    }
    // h must come from open() and still be tracked: erase is given whatever find returns.
    void close(libusb_device_handle* h) {
        handles_.erase(std::find(handles_.begin(), handles_.end(), h));
        libusb_close(h);
    }
    /// Opens the module and claims its link interface (interface 0).
    libusb_device_handle* claim(const std::string& serial) {
        libusb_device_handle* h = open(serial);
        EXPECT_NE(nullptr, h) << serial;
        if (h) {
            EXPECT_EQ(0, libusb_claim_interface(h, 0));
        }
        return h;
    }

    // Declared before testbed_, so the modules are destroyed after it and stay valid for as long
    // as it exists.
    EchoModule modules_[4];  // outlive the testbed
    hxsim::UsbTestbed testbed_;
    libusb_context* ctx_ = nullptr;
    std::vector<libusb_device_handle*> handles_;
};

TEST_F(UsbBus, DevicesCarryIdentityAndLinkInterface) {
    EchoModule &a = modules_[0], &b = modules_[1], &c = modules_[2], &d = modules_[3];
    hxsim::UsbModule shifted = module(0x0021, "00C0FFEE", &b);
    // With the extra interface first, the link interface is number 1; the expected table below
    // says so for this serial.
    shifted.extraInterfaceFirst = true;
    // The fourth serial is 7 characters long; it is listed and read back like the others.
    start({module(0x0013, "0000ABCD", &a), shifted, module(0x8001, "12345678", &c),
           module(0x0014, "1234567", &d)});

    struct Expect {
        uint16_t product;
        std::string serial;
        int linkInterface;
    };
    const std::vector<Expect> expected = {
        {0x0013, "0000ABCD", 0}, {0x0021, "00C0FFEE", 1}, {0x8001, "12345678", 0}, {0x0014, "1234567", 0}};
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(ctx_, &list);
    ASSERT_EQ(4, count);
    // Collects each device's address; four distinct values show that no two modules share an
    // address.
    std::set<int> addresses;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc;
        ASSERT_EQ(0, libusb_get_device_descriptor(list[i], &desc));
        EXPECT_EQ(HELIXPORT_VENDOR_ID, desc.idVendor);
        addresses.insert(libusb_get_device_address(list[i]));
        // Devices may be listed in any order, so each one is matched to its expectation by product
        // id.
        auto e = std::find_if(expected.begin(), expected.end(),
                              [&](const Expect& x) { return x.product == desc.idProduct; });
        ASSERT_NE(expected.end(), e) << std::hex << desc.idProduct;
        SCOPED_TRACE(e->serial);

        libusb_device_handle* h = nullptr;
        ASSERT_EQ(0, libusb_open(list[i], &h));
        EXPECT_EQ(e->serial, serialOf(h));
        unsigned char text[64];
        EXPECT_GT(libusb_get_string_descriptor_ascii(h, desc.iManufacturer, text, sizeof text), 0);
        // There is no string at index 9, and the request is refused with a pipe error rather than
        // answered with an empty string.
        EXPECT_EQ(LIBUSB_ERROR_PIPE, libusb_get_string_descriptor_ascii(h, 9, text, sizeof text));
        libusb_close(h);

        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(0, libusb_get_config_descriptor(list[i], 0, &config));
        int linkInterface = -1;
        std::set<int> endpoints;
        // The link interface is found by its class, subclass and protocol rather than by its
        // number, which is how the shifted module shows up at 1.
        for (int k = 0; k < config->bNumInterfaces; ++k) {
            const libusb_interface_descriptor& alt = config->interface[k].altsetting[0];
            if (alt.bInterfaceClass != HELIXPORT_USB_CLASS ||
                alt.bInterfaceSubClass != HELIXPORT_USB_SUBCLASS ||
                alt.bInterfaceProtocol != HELIXPORT_USB_PROTOCOL)
                continue;
            linkInterface = alt.bInterfaceNumber;
            for (int j = 0; j < alt.bNumEndpoints; ++j) {
                // The low two bits of bmAttributes hold the transfer type.
                EXPECT_EQ(LIBUSB_TRANSFER_TYPE_BULK, alt.endpoint[j].bmAttributes & 3);
                endpoints.insert(alt.endpoint[j].bEndpointAddress);
            }
        }
        libusb_free_config_descriptor(config);
        EXPECT_EQ(e->linkInterface, linkInterface);
        EXPECT_EQ((std::set<int>{kOut, kIn}), endpoints);
    }
    libusb_free_device_list(list, 1);
    EXPECT_EQ(4u, addresses.size());
}

TEST_F(UsbBus, ClaimIsRefusedWhileBusyOrHeldElsewhere) {
    EchoModule& echo = modules_[0];
    hxsim::UsbModule m = module(0x0013, "0000ABCD", &echo);
    m.busy = true;
    start({m});
    libusb_device_handle* first = open("0000ABCD");
    libusb_device_handle* second = open("0000ABCD");
    ASSERT_TRUE(first && second);

    // A busy module refuses the claim outright.
    EXPECT_EQ(LIBUSB_ERROR_BUSY, libusb_claim_interface(first, 0));
    EXPECT_EQ("error " + std::to_string(LIBUSB_ERROR_IO),
              bulkRead(first, 800, 100));  // no implicit claim either
    testbed_.setBusy(0, false);
    EXPECT_EQ(0, libusb_claim_interface(first, 0));
    EXPECT_EQ(LIBUSB_ERROR_BUSY, libusb_claim_interface(second, 0));
    // The module has no interface 1, so libusb reports it as not found, not busy.
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_claim_interface(second, 1));  // no such interface
    EXPECT_EQ(0, libusb_release_interface(first, 0));
    EXPECT_EQ(0, libusb_claim_interface(second, 0));
    close(second);  // closing without a release frees the link too
    EXPECT_EQ(0, libusb_claim_interface(first, 0));
    // Claim by first, release, claim by second, close of second, claim by first: five events. The
    // three refused claims leave no entry.
    EXPECT_EQ((std::vector<bool>{true, false, true, false, true}), echo.connects());
}

TEST_F(UsbBus, BulkOutReachesModuleAndItsBytesFillInTransfers) {
    EchoModule& echo = modules_[0];
    start({module(0x0013, "0000ABCD", &echo)});
    // Sent while no host holds the link, so the reads below see only echoed bytes.
    echo.say({'x'});  // nobody holds the link: not kept for the next host
    libusb_device_handle* h = claim("0000ABCD");
    ASSERT_NE(nullptr, h);

    EXPECT_EQ(11, bulkWrite(h, "hello world"));
    EXPECT_EQ("hello world", text(echo.heard()));
    EXPECT_EQ("", bulkRead(h, 0));      // a zero-length transfer takes nothing
    // Eleven echoed bytes wait; a 4-byte read takes hell and leaves o world for the next read.
    EXPECT_EQ("hell", bulkRead(h, 4));  // an IN transfer takes at most its length
    EXPECT_EQ("o world", bulkRead(h));
    std::string big(300, 'z');
    // 300 bytes go out in one transfer and come back whole in one 800-byte read.
    EXPECT_EQ(300, bulkWrite(h, big));
    EXPECT_EQ(big, bulkRead(h));
}

TEST_F(UsbBus, WaitingReadNeitherSpinsNorMissesLateBytes) {
    EchoModule& echo = modules_[0];
    start({module(0x0013, "0000ABCD", &echo)});
    libusb_device_handle* h = claim("0000ABCD");
    ASSERT_NE(nullptr, h);

    rusage before, after;
    // Process CPU time is sampled around a read that has nothing to wait for, to see whether the
    // wait burns CPU.
    getrusage(RUSAGE_SELF, &before);
    auto start = Clock::now();
    EXPECT_EQ("error " + std::to_string(LIBUSB_ERROR_TIMEOUT), bulkRead(h, 800, 1000));
    long waited = msSince(start);
    getrusage(RUSAGE_SELF, &after);
    // User plus system time in milliseconds; for example, 1 s and 200000 us of user time plus
    // 50000 us of system time gives 1000 + 250 = 1250.
    auto cpuMs = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000L +
               (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000;
    };
    EXPECT_GE(waited, 950);
    // Host and emulated device together; a reaping loop without the late answer burns ~1000 ms.
    EXPECT_LT(cpuMs(after) - cpuMs(before), 150);

    // The bytes arrive about 300 ms into a 3000 ms read. Finishing within 1500 ms shows that the
    // waiting read wakes for them rather than missing them until the timeout.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        echo.say({'l', 'a', 't', 'e'});
    });
    start = Clock::now();
    EXPECT_EQ("late", bulkRead(h, 800, 3000));
    EXPECT_LT(msSince(start), 1500);
    later.join();
}

TEST_F(UsbBus, StalledEndpointFailsUntilHaltIsCleared) {
    // Each direction gets its own testbed, context and module, all ended within the iteration, so
    // the halt set in the first pass cannot reach the second. The module is declared before its
    // testbed and so is destroyed after it.
    for (auto direction : {hxsim::UsbDirection::In, hxsim::UsbDirection::Out}) {
        const bool in = direction == hxsim::UsbDirection::In;
        SCOPED_TRACE(in ? "IN" : "OUT");
        EchoModule echo;
        hxsim::UsbTestbed testbed;
        std::string error;
        ASSERT_TRUE(testbed.start({module(0x0013, "0000ABCD", &echo)}, &error)) << error;
        libusb_context* ctx = nullptr;
        ASSERT_EQ(0, libusb_init(&ctx));
        libusb_device_handle* h = openBySerial(ctx, "0000ABCD");
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(0, libusb_claim_interface(h, 0));
        const std::string pipe = "error " + std::to_string(LIBUSB_ERROR_PIPE);

        testbed.stallEndpoint(0, direction);
        // Two failed attempts show that the halt is not cleared by the failure itself.
        for (int i = 0; i < 2; ++i) {  // the halt stays until cleared
            if (in) {
                EXPECT_EQ(pipe, bulkRead(h));
            } else {
                EXPECT_EQ(LIBUSB_ERROR_PIPE, bulkWrite(h, "lost"));
            }
        }
        // Nothing reaches the module while either endpoint is halted.
        EXPECT_TRUE(echo.heard().empty());
        // Only the halted direction's endpoint is cleared; the round trip after it shows both
        // directions work again.
        EXPECT_EQ(0, libusb_clear_halt(h, in ? kIn : kOut));
        EXPECT_EQ(2, bulkWrite(h, "ok"));
        EXPECT_EQ("ok", bulkRead(h));
        libusb_close(h);
        libusb_exit(ctx);
    }
}

TEST_F(UsbBus, InjectedIoErrorsFailThatManyTransfers) {
    EchoModule& echo = modules_[0];
    start({module(0x0013, "0000ABCD", &echo)});
    libusb_device_handle* h = claim("0000ABCD");
    ASSERT_NE(nullptr, h);

    // The count is exact: four writes fail and the fifth goes through.
    testbed_.failTransfers(0, hxsim::UsbDirection::Out, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(LIBUSB_ERROR_IO, bulkWrite(h, "gone"));
    EXPECT_TRUE(echo.heard().empty());
    EXPECT_EQ(2, bulkWrite(h, "ab"));

    testbed_.failTransfers(0, hxsim::UsbDirection::In, 2);
    const std::string io = "error " + std::to_string(LIBUSB_ERROR_IO);
    EXPECT_EQ(io, bulkRead(h));
    EXPECT_EQ(io, bulkRead(h));
    // ab was echoed into the IN side before the reads failed, and the two failed reads consumed
    // none of it.
    EXPECT_EQ("ab", bulkRead(h));  // the bytes wait for the first good transfer
}

TEST_F(UsbBus, RestartingModuleLeavesAndReturnsAtNewAddress) {
    EchoModule& echo = modules_[0];
    start({module(0x0013, "0000ABCD", &echo)});
    libusb_device_handle* h = claim("0000ABCD");
    ASSERT_NE(nullptr, h);
    const int address = libusb_get_device_address(libusb_get_device(h));
    EXPECT_EQ(address, testbed_.deviceAddress(0));

    std::string waiting;
    // The reader is given 100 ms to be blocked in its read before the module leaves, so the test
    // sees a waiting read end rather than a new one fail.
    std::thread reader([&] { waiting = bulkRead(h, 800, 5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = Clock::now();
    echo.present(false);
    reader.join();
    EXPECT_EQ("error " + std::to_string(LIBUSB_ERROR_NO_DEVICE), waiting);  // the waiting read ends at once
    EXPECT_LT(msSince(start), 1000);
    // An absent module reports address 0.
    EXPECT_EQ(0, testbed_.deviceAddress(0));
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, bulkWrite(h, "x"));
    libusb_device** list = nullptr;
    // With the only module gone, a fresh listing from the same context is empty.
    EXPECT_EQ(0, libusb_get_device_list(ctx_, &list));
    libusb_free_device_list(list, 1);

    echo.present(true);
    // waitPresence bounds the return to 1000 ms before the device is looked up again.
    ASSERT_TRUE(testbed_.waitPresence(0, true, 1000));
    libusb_device_handle* again = claim("0000ABCD");
    ASSERT_NE(nullptr, again);
    // The returning device gets a new address, and the testbed reports that new one.
    EXPECT_NE(address, libusb_get_device_address(libusb_get_device(again)));
    EXPECT_EQ(testbed_.deviceAddress(0), libusb_get_device_address(libusb_get_device(again)));
    EXPECT_EQ(4, bulkWrite(again, "back"));
    EXPECT_EQ("back", bulkRead(again));
    // One true for the claim before the restart and one for the claim after; the device leaving
    // while claimed added no false.
    EXPECT_EQ((std::vector<bool>{true, true}), echo.connects());  // the restart itself told it nothing
}

TEST_F(UsbBus, KernelNodeReadsOneByteAndWritesPlainly) {
    EchoModule &echo = modules_[0], &plain = modules_[1];
    hxsim::UsbModule m = module(0x0013, "0000ABCD", &echo);
    m.kernelNode = true;
    start({m, module(0x0014, "0000ABCE", &plain)});
    // The second module was not given kernelNode, so it has no node.
    EXPECT_NE(0, access("/dev/helixport.0000ABCE", F_OK));  // only where asked for

    int fd = ::open("/dev/helixport.0000ABCD", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Bytes that a terminal would change or swallow pass unchanged.
    const Bytes sent = {0xAD, 0x00, 0x03, 0x0D, 0x11, 0x13, 0x7F, 0xFF};
    EXPECT_EQ(static_cast<ssize_t>(sent.size()), write(fd, sent.data(), sent.size()));
    Bytes got;
    // The node returns one byte per read call, so the eight echoed bytes take eight reads.
    for (size_t i = 0; i < sent.size(); ++i) {
        uint8_t byte = 0;
        ASSERT_EQ(1, read(fd, &byte, 1));
        got.push_back(byte);
    }
    EXPECT_EQ(sent, got);
    EXPECT_EQ(sent, echo.heard());

    uint8_t byte = 0;
    auto start = Clock::now();
    EXPECT_EQ(0, read(fd, &byte, 1));  // nothing to read: 0 bytes after a short wait
    // An empty read must come back within 500 ms.
    EXPECT_LT(msSince(start), 500);

    libusb_device_handle* h = open("0000ABCD");
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(LIBUSB_ERROR_BUSY, libusb_claim_interface(h, 0));  // the driver holds the link
    ::close(fd);
    EXPECT_EQ(0, libusb_claim_interface(h, 0));
    // Node opened (true), node closed (false), then the libusb claim (true).
    EXPECT_EQ((std::vector<bool>{true, false, true}), echo.connects());
}

TEST_F(UsbBus, KernelNodeFollowsPresence) {
    EchoModule& echo = modules_[0];
    hxsim::UsbModule m = module(0x0013, "0000ABCD", &echo);
    m.kernelNode = true;
    start({m});
    int fd = ::open("/dev/helixport.0000ABCD", O_RDWR);
    ASSERT_GE(fd, 0);

    // With the module absent, its node is gone, and the descriptor still open fails with ENODEV on
    // read; the write fails too.
    echo.present(false);
    EXPECT_NE(0, access("/dev/helixport.0000ABCD", F_OK));
    uint8_t byte = 0;
    errno = 0;
    EXPECT_EQ(-1, read(fd, &byte, 1));
    EXPECT_EQ(ENODEV, errno);
    EXPECT_EQ(-1, write(fd, "x", 1));
    ::close(fd);

    // On return, the node is created again under the same name and works for a new open.
    echo.present(true);
    fd = ::open("/dev/helixport.0000ABCD", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1, write(fd, "y", 1));
    EXPECT_EQ(1, read(fd, &byte, 1));
    EXPECT_EQ('y', byte);
    ::close(fd);

    // Busy: the open fails with EBUSY; a privileged opener gets through but cannot use the link.
    testbed_.setBusy(0, true);
    fd = ::open("/dev/helixport.0000ABCD", O_RDWR);
    if (fd < 0) {
        EXPECT_EQ(EBUSY, errno);
    } else {
        errno = 0;
        EXPECT_EQ(-1, write(fd, "z", 1));
        EXPECT_EQ(EBUSY, errno);
        ::close(fd);
    }
}

// ---- a child under runUnderUsbTestbed ----

std::string selfPath() {
    // readlink does not add a terminator, so n is used as the length; the result is empty when the
    // link cannot be read.
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, n) : std::string();
}

// args is taken by value so that data() yields mutable char pointers; they stay valid until
// runUnderUsbTestbed returns, because args lives until then.
int runChild(const std::vector<hxsim::UsbModule>& modules, std::vector<std::string> args,
             std::string* error) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return hxsim::runUnderUsbTestbed(modules, argv.data(), error);
}

TEST(RunUnderUsbTestbed, ChildTalksToModulesAndItsStatusComesBack) {
    EchoModule echo, busy;
    hxsim::UsbModule node = module(0x0014, "0000BEEF", &busy);
    node.kernelNode = true;
    node.busy = true;
    const std::vector<hxsim::UsbModule> modules = {module(0x0013, "0000ABCD", &echo), node};
    std::string error;

    // The child claims, echoes ping and exits, so the module sees one connect and one disconnect.
    EXPECT_EQ(0, runChild(modules, {selfPath(), "--child-echo", "0000ABCD"}, &error)) << error;
    EXPECT_EQ("ping", text(echo.heard()));
    EXPECT_EQ((std::vector<bool>{true, false}), echo.connects());
    // The busy node refuses the open as the driver does.
    EXPECT_EQ(0, runChild(modules, {selfPath(), "--child-open-busy", "/dev/helixport.0000BEEF"}, &error))
        << error;
    // The refused open of the busy node never reached the module as a connect.
    EXPECT_TRUE(busy.connects().empty());

    // The child's exit code is passed back as is; a child killed by signal 9 gives 128 + 9; a
    // command that cannot be run gives 127.
    EXPECT_EQ(3, runChild(modules, {"sh", "-c", "exit 3"}, &error));
    EXPECT_EQ(128 + 9, runChild(modules, {"sh", "-c", "kill -9 $$"}, &error));
    EXPECT_EQ(127, runChild(modules, {"/nonexistent/command"}, &error));
}

/// Reads one line that a child writes to `fd`; empty when none comes within timeoutMs.
std::string readLine(int fd, int timeoutMs) {
    // Polls in 100 ms slices so the overall timeout is checked between them; on timeout or end of
    // input, whatever part of a line arrived is returned.
    std::string line;
    auto start = Clock::now();
    char ch = 0;
    while (msSince(start) < timeoutMs) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        // A read that returns anything but one byte, as at end of input once every write end is
        // closed, ends the line.
        if (read(fd, &ch, 1) != 1) return line;
        if (ch == '\n') return line;
        line += ch;
    }
    return line;
}

// A host that keeps one libusb context for its whole run (as the client library does) sees the
// module leave and come back as the device it is now: the bus tells it through hotplug events.
TEST(RunUnderUsbTestbed, LongLivedContextSeesModuleComeBackWithNewIdentity) {
    EchoModule echo;
    std::mutex mu;
    // The identity is read under mu whenever the callback runs and changed under mu below, while
    // the module is absent.
    std::pair<uint16_t, std::string> identity = {0x0013, "0000ABCD"};
    hxsim::UsbModule m = module(0, "", &echo);
    m.kernelNode = true;
    // Product and serial come from this callback rather than from the zero product and empty
    // serial given to module().
    m.identity = [&] {
        std::lock_guard<std::mutex> lock(mu);
        return identity;
    };
    hxsim::UsbTestbed testbed;
    std::string error;
    ASSERT_TRUE(testbed.start({m}, &error)) << error;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    int status = -1;
    // testbed.runChild blocks until the child exits, so it runs on its own thread while this
    // thread drives presence in step with the lines the child writes.
    std::thread child([&] {
        // The pipe's write end is inherited by the child and passed as a number; the child reports
        // each stage on it.
        std::vector<std::string> args = {selfPath(), "--child-reappear", std::to_string(fds[1]),
                                         "0000ABCD", "DEADDEAD",         "0015"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        status = testbed.runChild(argv.data(), &error);
        ::close(fds[1]);  // ends the reads below should the child die early
    });
    // Each stage is waited for before the next change: present(false) only after ready, the
    // identity change and present(true) only after gone.
    EXPECT_EQ("ready", readLine(fds[0], 5000));
    echo.present(false);
    EXPECT_EQ("gone", readLine(fds[0], 5000));
    EXPECT_NE(0, access("/dev/helixport.0000ABCD", F_OK));
    {
        std::lock_guard<std::mutex> lock(mu);
        identity = {0x0015, "DEADDEAD"};
    }
    echo.present(true);
    EXPECT_EQ("back", readLine(fds[0], 5000));
    child.join();
    ::close(fds[0]);
    // Status 0 means that all three waits succeeded and the address changed; the child returns 31
    // to 34 for the stage that failed.
    EXPECT_EQ(0, status) << error;
    // The kernel node follows the serial number.
    EXPECT_EQ(0, access("/dev/helixport.DEADDEAD", F_OK));
    EXPECT_NE(0, access("/dev/helixport.0000ABCD", F_OK));
}

TEST(UsbTestbedStart, RefusesBadModules) {
    EchoModule echo;
    hxsim::UsbModule node = module(0x13, "ABCDEFGH", &echo);
    node.kernelNode = true;
    const struct {
        hxsim::UsbModule module;
        const char* error;
    } cases[] = {
        {module(0x13, "0000ABCD", nullptr), "module 1: no endpoint"},
        {module(0x13, "0123456789ABCDEF0123456789ABCDEF", &echo), "module 1: serial string too long"},
        {module(0x13, "0000\nP: x", &echo), "module 1: serial string not printable"},
        {node, "module 1: kernel node needs a hex serial"},
    };
    EchoModule good;
    for (const auto& c : cases) {
        std::string error;
        hxsim::UsbTestbed testbed;
        // The good module comes first, so each error names module 1, the bad one.
        EXPECT_FALSE(testbed.start({module(0x13, "00000001", &good), c.module}, &error));
        EXPECT_EQ(c.error, error);
        char* command[] = {const_cast<char*>("true"), nullptr};
        // runChild on a testbed whose start failed returns -1.
        EXPECT_EQ(-1, testbed.runChild(command, &error));
    }
    std::string error;
    // With only a bad module, the call returns -1 and names module 0.
    EXPECT_EQ(-1, hxsim::runUnderUsbTestbed({module(0x13, "0000ABCD", nullptr)}, nullptr, &error));
    EXPECT_EQ("module 0: no endpoint", error);

    // A testbed in a process without the preload could not announce hotplug events: refused.
    EXPECT_EQ(0, runChild({}, {"env", "-u", "LD_PRELOAD", selfPath(), "--child-start-unpreloaded"}, &error))
        << error;
}

/// Child mode: a bulk round trip with the module of the given serial; exit status 0 on success.
int childEcho(const char* serial) {
    // Each step that fails has its own exit code, 10 to 14, so the parent's status shows where the
    // round trip broke.
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 10;
    libusb_device_handle* h = openBySerial(ctx, serial);
    if (!h) return 11;
    if (libusb_claim_interface(h, 0) != 0) return 12;
    if (bulkWrite(h, "ping") != 4) return 13;
    if (bulkRead(h) != "ping") return 14;
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    return 0;
}

/// The serial string and product id of every device the context lists now; the serial is read
/// only with `open` (a failed open makes libusb drop the device, which would hide a missing
/// "remove" event).
std::vector<std::pair<std::string, uint16_t>> listed(libusb_context* ctx, std::vector<int>* addresses,
                                                     bool open = true) {
    // On error, count is negative: nothing is listed and the list is not freed.
    std::vector<std::pair<std::string, uint16_t>> out;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc;
        libusb_get_device_descriptor(list[i], &desc);
        libusb_device_handle* h = nullptr;
        std::string serial;
        if (open && libusb_open(list[i], &h) == 0) {
            serial = serialOf(h);
            libusb_close(h);
        }
        out.emplace_back(serial, desc.idProduct);
        if (addresses) addresses->push_back(libusb_get_device_address(list[i]));
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    return out;
}

/// Child mode: with one libusb context, polls the device list until the module with serial
/// `before` is listed ("ready" on fd), until no device is listed ("gone"; listing only, no
/// opens), then until exactly the device
/// `after` with product id `product` (hex) is, at another address ("back"). Each wait up to 3 s.
int childReappear(int fd, const std::string& before, const std::string& after, const char* product) {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 30;
    // True when the write wrote anything; a failed write ends the child with the code of the stage
    // it reports.
    auto say = [fd](const char* line) { return write(fd, line, strlen(line)) > 0; };
    // Polls the listing every 20 ms for up to 3 s. Devices are opened, and addresses recorded,
    // only when addresses is given; the gone wait passes null and only lists.
    auto waitFor = [ctx](const std::function<bool(const std::vector<std::pair<std::string, uint16_t>>&)>& ok,
                         std::vector<int>* addresses) {
        auto start = Clock::now();
        while (msSince(start) < 3000) {
            if (addresses) addresses->clear();
            if (ok(listed(ctx, addresses, addresses != nullptr))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    using List = std::vector<std::pair<std::string, uint16_t>>;
    std::vector<int> first, second;
    int result = 0;
    // The product is parsed as hex, so 0015 gives 0x15.
    const uint16_t productAfter = static_cast<uint16_t>(strtoul(product, nullptr, 16));
    if (!waitFor([&](const List& l) { return l.size() == 1 && l[0].first == before; }, &first) ||
        !say("ready\n")) {
        result = 31;
    } else if (!waitFor([](const List& l) { return l.empty(); }, nullptr) || !say("gone\n")) {
        result = 32;
    } else if (!waitFor(
                   [&](const List& l) {
                       return l.size() == 1 && l[0] == List::value_type(after, productAfter);
                   },
                   &second) ||
               !say("back\n")) {
        result = 33;
    } else if (second[0] == first[0]) {
        result = 34;
    }
    libusb_exit(ctx);
    return result;
}

/// Child mode, without the preload: starting a testbed is refused with a reason.
int childStartUnpreloaded() {
    EchoModule echo;
    hxsim::UsbTestbed testbed;
    std::string error;
    // Exit 0 only when start fails with exactly this message; 40 when start succeeds, 41 for any
    // other message.
    if (testbed.start({module(0x13, "0000ABCD", &echo)}, &error)) return 40;
    return error == "libumockdev-preload.so.0 is not loaded in this process" ? 0 : 41;
}

/// Child mode: the open of a busy kernel node fails with EBUSY.
int childOpenBusy(const char* path) {
    // 20 when the node is missing, 21 when the open succeeds, 22 when it fails with another errno.
    if (access(path, F_OK) != 0) return 20;
    int fd = open(path, O_RDWR);
    if (fd >= 0) return 21;
    return errno == EBUSY ? 0 : 22;
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// GLib, GIO, udev and umockdev are not instrumented: their reference counts and queues hand data
// between threads through atomics that TSan cannot see. Ignore what their own calls do; the
// testbed's and the test's accesses stay checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libumockdev.so.0\n"
           "called_from_lib:libumockdev-preload.so.0\n"
           "called_from_lib:libudev.so.1\n"
           "called_from_lib:libusb-1.0.so.0\n";
}
#endif

// The child modes are matched on exact argument counts and return before the re-exec, so a child
// runs in the environment it was started with; the unpreloaded child in particular is not put back
// under the preload.
int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--child-echo") == 0) return childEcho(argv[2]);
    if (argc == 3 && strcmp(argv[1], "--child-open-busy") == 0) return childOpenBusy(argv[2]);
    if (argc == 2 && strcmp(argv[1], "--child-start-unpreloaded") == 0) return childStartUnpreloaded();
    if (argc == 6 && strcmp(argv[1], "--child-reappear") == 0)
        return childReappear(atoi(argv[2]), argv[3], argv[4], argv[5]);
    std::string error;
    if (!hxsim::reexecUnderUmockdevPreload(argv, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
