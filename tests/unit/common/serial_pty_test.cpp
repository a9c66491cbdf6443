/*
 * Drives aStream serial streams against a pseudo-terminal, with the test playing the module on the
 * master end. The fixture opens a fresh pty for each test. readMaster collects what the stream
 * wrote, and readStream pulls bytes through the stream one at a time, waiting in
 * aStream_WaitReadable whenever it reports aErrNotReady. The packetized stream sends each packet
 * as its bytes plus a CRC-8, COBS-encoded and ended by a zero byte; framed rebuilds that form so
 * the test can compare frames and inject them. Reads never block: an idle stream answers
 * aErrNotReady at once.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/common/aStream.h"
#include "lib/common/cobs.h"
#include "lib/common/crc8.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A pseudo-terminal: the stream opens the device end by path, the test plays
// the module on the controlling end.
struct Pty : ::testing::Test {
    // Both stay -1 until openpty succeeds; a test that closes master sets it back to -1, so
    // TearDown's close on it just fails.
    int master = -1, slave = -1;
    std::string path;
    void SetUp() override {
        char name[128];
        ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
        path = name;
    }
    void TearDown() override {
        close(master);
        close(slave);
    }

    // Reads exactly n bytes from the module's end, waiting at most two seconds.
    Bytes readMaster(size_t n) {
        Bytes out;
        auto deadline = Clock::now() + std::chrono::seconds(2);
        while (out.size() < n && Clock::now() < deadline) {
            struct pollfd p {
                master, POLLIN, 0
            };
            // 50 ms poll slices let the two-second deadline be checked between waits.
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[64];
            // The read never asks for more than is still missing, so no bytes past n are taken
            // from the pty.
            ssize_t got = read(master, buf, std::min(sizeof buf, n - out.size()));
            if (got > 0) out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    // Reads n bytes through the stream, sleeping in its readiness wait between
    // attempts; bounded by two seconds.
    aErr readStream(aStream* s, uint8_t* out, size_t n) {
        auto deadline = Clock::now() + std::chrono::seconds(2);
        size_t got = 0;
        while (got < n && Clock::now() < deadline) {
            aErr e = aStream_Read(s, out + got, 1);
            if (e == aErrNone) {
                ++got;
                continue;
            }
            // Any error other than aErrNotReady, such as aErrPacket for a damaged frame, is
            // returned at once, and the bytes read so far stay in out.
            if (e != aErrNotReady) return e;
            aStream_WaitReadable(s, 50);
        }
        return got == n ? aErrNone : aErrTimeout;
    }
};

TEST_F(Pty, OpenErrorsAndLineSettings) {
    aStream* s = nullptr;
    // A missing device gives aErrNotFound and leaves s null.
    EXPECT_EQ(aErrNotFound, aStream_CreateSerial("/dev/no-such-port", 6, false, 0, 0, &s));
    EXPECT_EQ(nullptr, s);
    // A data-bits argument of 2, past the 0 and 1 used below, and a null path are both
    // aErrResource.
    EXPECT_EQ(aErrResource, aStream_CreateSerial(path.c_str(), 6, false, 2, 0, &s));
    EXPECT_EQ(aErrResource, aStream_CreateSerial(nullptr, 6, false, 0, 0, &s));
    EXPECT_EQ(aErrNotFound, aStream_CreateSerial_Packetized("/dev/no-such-port", 6, false, 0, 0, &s));
    // /dev/null opens but is not a terminal, so setting its line fails with aErrIO.
    EXPECT_EQ(aErrIO, aStream_CreateSerial("/dev/null", 6, false, 0, 0, &s)); // not a terminal

    struct Case {
        uint32_t index;
        speed_t speed;
        bool parity;
        uint8_t data, stop;
    } cases[] = {
        {6, B115200, false, 0, 0},
        {0, B2400, true, 1, 1},
        {7, B230400, false, 0, 1},
    };
    // Speed indexes 6, 0 and 7 give 115200, 2400 and 230400 baud, and a stop argument of 1 sets
    // CSTOPB, two stop bits.
    for (const auto& c : cases) {
        ASSERT_EQ(aErrNone, aStream_CreateSerial(path.c_str(), c.index, c.parity, c.data, c.stop, &s));
        struct termios t;
        ASSERT_EQ(0, tcgetattr(slave, &t));
        EXPECT_EQ(c.speed, cfgetospeed(&t)) << c.index;
        EXPECT_EQ(c.speed, cfgetispeed(&t)) << c.index;
        // (A pseudo-terminal always keeps 8 bits without parity.)
        EXPECT_EQ(c.stop == 1, (t.c_cflag & CSTOPB) != 0);
        // The stream puts the line in raw mode with VMIN and VTIME both 0, so a read returns at
        // once even when no byte is there.
        EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO));
        EXPECT_EQ(0, t.c_cc[VMIN]);
        EXPECT_EQ(0, t.c_cc[VTIME]);
        EXPECT_EQ(aErrNone, aStream_Destroy(&s));
    }
    // Deleting the stream gives the port back its earlier settings.
    struct termios after;
    ASSERT_EQ(0, tcgetattr(slave, &after));
    // A fresh pty starts in canonical mode, so finding ICANON set again shows that Destroy
    // restored the settings.
    EXPECT_NE(0u, after.c_lflag & ICANON);
}

TEST_F(Pty, PlainSerialMovesBytesBothWays) {
    aStream* s = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateSerial(path.c_str(), 6, false, 0, 0, &s));
    uint8_t b = 0;
    EXPECT_EQ(aErrNotReady, aStream_Read(s, &b, 1)); // returns at once when idle
    auto start = Clock::now();
    EXPECT_EQ(aErrTimeout, aStream_WaitReadable(s, 100));
    // The idle wait really sleeps for about its 100 ms timeout; 90 ms allows clock slack.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));

    const std::string text = "Synchronized\r\nOK\r\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(master, text.data(), text.size()));
    EXPECT_EQ(aErrNone, aStream_WaitReadable(s, 1000));
    char line[32];
    auto deadline = Clock::now() + std::chrono::seconds(2);
    aErr e;
    while ((e = aStream_ReadCStringRecord(s, line, sizeof line, "\r\n")) == aErrNotReady && Clock::now() < deadline)
        aStream_WaitReadable(s, 50);
    ASSERT_EQ(aErrNone, e);
    // The record comes back without its "\r\n" terminator as a C string; "OK\r\n" is left unread.
    EXPECT_STREQ("Synchronized", line);

    ASSERT_EQ(aErrNone, aStream_WriteCStringRecord(s, "19200", "\r\n"));
    // Writing "19200" sends the text, the terminator, then a zero byte: 8 bytes.
    EXPECT_EQ((Bytes{'1', '9', '2', '0', '0', '\r', '\n', 0}), readMaster(8));
    EXPECT_EQ(aErrNone, aStream_Destroy(&s));
}

Bytes framed(const Bytes& wire) {
    Bytes raw = wire;
    raw.push_back(crc8_create(wire.data(), wire.size()));
    Bytes enc(COBS_ENCODED_MAX(raw.size()));
    // The buffer is sized for the worst case and then shrunk to the encoded length; the zero
    // pushed next marks the end of the frame.
    enc.resize(cobs_encode(raw.data(), raw.size(), enc.data()));
    enc.push_back(0);
    return enc;
}

TEST_F(Pty, LargestPacketCrossesAFramedLineBothWays) {
    aStream* s = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateSerial_Packetized(path.c_str(), 6, false, 0, 0, &s));
    Bytes packet = {0x04, 28};
    for (int i = 0; i < 28; ++i) packet.push_back(static_cast<uint8_t>(i * 9)); // includes zero bytes
    const Bytes frame = framed(packet);
    // 30 packet bytes plus the CRC make 31, COBS adds one byte for a run this short to give 32,
    // and the zero delimiter makes 33.
    ASSERT_EQ(33u, frame.size());

    ASSERT_EQ(aErrNone, aStream_Write(s, packet.data(), packet.size()));
    EXPECT_EQ(frame, readMaster(33));

    // A damaged frame first: reported once, then the good one arrives.
    Bytes damaged = frame;
    // Flipping one bit inside the frame leaves its length unchanged, but the check then fails for
    // that frame.
    damaged[10] ^= 0x40;
    ASSERT_EQ(33, write(master, damaged.data(), damaged.size()));
    ASSERT_EQ(33, write(master, frame.data(), frame.size()));
    Bytes got(30);
    // The damaged frame ends this read with aErrPacket, and the next read gets the whole good
    // frame, 30 bytes, matching the packet.
    EXPECT_EQ(aErrPacket, readStream(s, got.data(), got.size()));
    ASSERT_EQ(aErrNone, readStream(s, got.data(), got.size()));
    EXPECT_EQ(packet, got);
    EXPECT_EQ(aErrNone, aStream_Destroy(&s));
}

TEST_F(Pty, ClosedFarEndDoesNotSpin) {
    aStream* s = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateSerial_Packetized(path.c_str(), 6, false, 0, 0, &s));
    // With the master closed, the stream still reads aErrNotReady, and WaitReadable sleeps for
    // about its timeout instead of returning at once.
    close(master);
    master = -1;
    uint8_t b;
    EXPECT_EQ(aErrNotReady, aStream_Read(s, &b, 1));
    auto start = Clock::now();
    aStream_WaitReadable(s, 100);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));
    aStream_Destroy(&s);
}

} // namespace
