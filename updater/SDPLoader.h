#pragma once
/// The host side of the i.MX ROM's Serial Download Protocol (SDP): 16-byte commands, a data phase and
/// short status replies, over USB HID reports (`HID_SDPLoader`) or a serial line (`Serial_SDPLoader`).
/// Only the subset recovery needs: liveness check, write one image, jump, read a register.

#include <stdint.h>

#include <vector>

/// One transport of SDP packets. Packets carry the HID report number in byte 0.
class SDPLoader_Interface {
  public:
    virtual ~SDPLoader_Interface() = default;
    /// Opens the device; false when it is absent or unusable.
    virtual bool init() = 0;
    /// Sends one packet (byte 0 is the report number); the count the transport reports written.
    virtual int writeData(const std::vector<unsigned char>& packet) = 0;
    /// Appends what the ROM sends within timeoutMs to reply; the count appended (0 none, -1 error).
    virtual int readData(std::vector<unsigned char>& reply, unsigned int timeoutMs) = 0;
    /// ORs the little-endian 32-bit value at offset of a reply into value; false (value unchanged)
    /// when the reply has no value there.
    virtual bool getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset,
                                   unsigned int& value) = 0;
};

/// SDP over USB HID through hidapi: report 1 commands, report 2 data, replies as report 3 (5 bytes,
/// the security word) and report 4 (65 bytes, status or data).
class HID_SDPLoader : public SDPLoader_Interface {
  public:
    HID_SDPLoader(uint16_t vendorId, uint16_t productId);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;
    bool init() override;
    int writeData(const std::vector<unsigned char>& packet) override;
    int readData(std::vector<unsigned char>& reply, unsigned int timeoutMs) override;
    /// A reply of exactly 70 bytes (report 3 then report 4), offset < 16: bytes offset+6..offset+9.
    bool getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset,
                           unsigned int& value) override;

  private:
    void* device = nullptr;  ///< hid_device*, null until opened
    uint16_t vendorId;
    uint16_t productId;
};

struct PrivateSerial_SDPLoader;

/// SDP over a serial line (115200 8N1 raw): commands without the report number, replies as the 4-byte
/// security word then the status or data.
class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    /// How long a write that makes no progress is retried, and how long init waits for the echo of
    /// the association bytes.
    static constexpr unsigned WRITE_RETRY_MS = 1000;
    static constexpr unsigned ASSOCIATION_WAIT_MS = 500;
    /// The bytes that associate host and ROM on a UART; the ROM echoes them.
    static const unsigned char ASSOCIATION[4];

    /// path must outlive the loader (it is not copied).
    explicit Serial_SDPLoader(const char* path);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;
    /// Opens and configures the terminal, discards stale bytes, then associates with the ROM: false
    /// when the path is no terminal or the ROM does not echo the association.
    bool init() override;
    /// Writes bytes 1.. (no report number); size - 1, or -1 when no progress for WRITE_RETRY_MS.
    int writeData(const std::vector<unsigned char>& packet) override;
    /// Collects bytes for up to timeoutMs (returning early once a reply has come and the line is
    /// quiet); timeoutMs 0 takes only what is waiting.
    int readData(std::vector<unsigned char>& reply, unsigned int timeoutMs) override;
    /// offset <= 15 and the reply at least (offset + 2) * 4 bytes: bytes offset+4..offset+7.
    bool getDataFromBuffer(const std::vector<unsigned char>& reply, unsigned int offset,
                           unsigned int& value) override;

  private:
    PrivateSerial_SDPLoader* priv;
};

/// The SDP protocol logic over one owned transport.
class SDPLoader {
  public:
    static constexpr unsigned PACKET_SIZE = 17;
    static constexpr unsigned DATA_PACKET_SIZE = 1025;
    static constexpr unsigned STATUS_COMPLETE = 0x88888888;
    static constexpr unsigned STATUS_ACK = 0xF0F0F0F0;

    SDPLoader() = default;
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    /// Takes ownership of loader; false (nothing changes) when it is null or one is already set.
    bool setLoader(SDPLoader_Interface* loader);
    /// 1 without a loader; 0 when the loader opened, 6 (vErrIO) when not.
    int init();
    /// Writes image at address: 0, 2 no answer to the liveness check, 3 the ROM reported something
    /// during the data phase, 4 final status not complete.
    int writeLoader(std::vector<unsigned char> image, unsigned int address);
    /// Jumps to address; the reply is not examined.
    void startLoader(unsigned int address);
    /// Reads registers 0x401F4410 (low word) and 0x401F4420 (high word): 0, 2 no answer, 7 a read failed.
    int getFingerprint(unsigned long long& value);

    /// The command packets (17 bytes, report number 1, big-endian fields).
    static std::vector<unsigned char> _createStatusPacket();
    static std::vector<unsigned char> _createWriteFilePacket(unsigned int address, unsigned int size);
    static std::vector<unsigned char> _createJumpPacket(unsigned int address);
    static std::vector<unsigned char> _create4ByteReadRegisterPacket(unsigned int address);
    /// The data packets of an image: report number 2, then up to 1024 image bytes each.
    static std::vector<std::vector<unsigned char>> _createDataPackets(
        const std::vector<unsigned char>& image);

  private:
    bool _isConnectionAlive();
    static void _fillCommand(std::vector<unsigned char>& packet);
    static std::vector<unsigned char> _command(unsigned type, unsigned address, unsigned format,
                                               unsigned count);
    bool _expectAck(const std::vector<unsigned char>& reply);
    bool _expectResponse(const std::vector<unsigned char>& reply);
    bool _expectSuccess(const std::vector<unsigned char>& reply);
    static void _printBuffer(const std::vector<unsigned char>& buffer);
    bool _readRegister(unsigned address, unsigned& value);

    SDPLoader_Interface* loader = nullptr;
};
