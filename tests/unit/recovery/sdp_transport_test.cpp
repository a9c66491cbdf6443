// The two byte channels of the serial download engine: where each finds the data
// word in a reply, and the serial port's behaviour on a real terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader_unix.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A pseudo-terminal whose master side the test reads and writes itself.
struct Pty {
    // The master is non-blocking so a read on it never hangs.
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        grantpt(master);
        unlockpt(master);
        path = ptsname(master);
    }
    ~Pty() { close(master); }
    Bytes readAll(int waitMs) {
        Bytes out;
        pollfd p{master, POLLIN, 0};
        // Waits waitMs for the first bytes, then only 20 ms for each further chunk, so it returns
        // at the first quiet gap after the data.
        while (poll(&p, 1, waitMs) > 0) {
            uint8_t buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
            waitMs = 20;
        }
        return out;
    }
    int master;
    std::string path;
};

} // namespace

TEST(SdpTransport, DataWordPositionAndCompleteness) {
    HID_SDPLoader hid(HID_SDPLoader::IMX_VENDOR, HID_SDPLoader::IMX_PRODUCT);
    Bytes hidReply(70, 0);
    // The HID reply puts report id 3 at byte 0 and the data word little-endian at bytes 6-9,
    // giving 0x55667788.
    hidReply[0] = 3;
    hidReply[5] = 4;
    hidReply[6] = 0x88;
    hidReply[7] = 0x77;
    hidReply[8] = 0x66;
    hidReply[9] = 0x55;
    uint32_t v = 0;
    ASSERT_TRUE(hid.getDataFromBuffer(hidReply, 0, v));
    EXPECT_EQ(v, 0x55667788u);
    v = 0;
    // One byte short fails, and so does index 16.
    EXPECT_FALSE(hid.getDataFromBuffer(Bytes(hidReply.begin(), hidReply.end() - 1), 0, v));
    EXPECT_FALSE(hid.getDataFromBuffer(hidReply, 16, v));

    const char* noPort = "/nonexistent";
    // init is never called; only reply parsing is exercised.
    Serial_SDPLoader serial(noPort);
    const Bytes serialReply = {0x56, 0x78, 0x78, 0x56, 0x0D, 0xF0, 0xAD, 0x0B};
    v = 0;
    // Serial replies carry the data word at bytes 4-7: 0D F0 AD 0B reads as 0x0BADF00D.
    ASSERT_TRUE(serial.getDataFromBuffer(serialReply, 0, v));
    EXPECT_EQ(v, 0x0BADF00Du);
    v = 0;
    EXPECT_FALSE(serial.getDataFromBuffer(Bytes(serialReply.begin(), serialReply.end() - 1), 0, v));
    // A failed parse leaves value untouched.
    EXPECT_EQ(v, 0u);
}

TEST(SdpTransport, SerialInitRefusesWhatIsNoTerminal) {
    // /dev/null opens but is no terminal, the other path cannot open; both make init return 6.
    for (const char* path : {"/dev/null", "/nonexistent/port"}) {
        SCOPED_TRACE(path);
        SDPLoader sdp;
        ASSERT_TRUE(sdp.setLoader(new Serial_SDPLoader(path)));
        EXPECT_EQ(sdp.init(), 6);
    }
}

TEST(SdpTransport, SerialSendsWithoutReportIdAndReadsRawWords) {
    Pty pty;
    Serial_SDPLoader serial(pty.path.c_str());
    ASSERT_TRUE(serial.init());
    termios t{};
    // The slave is opened separately to read back the settings init applied: 115200 baud, 8 data
    // bits, no parity, one stop bit, raw input without echo.
    int fd = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

    const Bytes packet = {1, 0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The leading report id is not sent, so 16 of the 17 bytes reach the line.
    EXPECT_EQ(serial.writeData(packet), 16);
    EXPECT_EQ(pty.readAll(500), Bytes(packet.begin() + 1, packet.end()));

    const Bytes answer = {0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0};
    ASSERT_EQ(write(pty.master, answer.data(), answer.size()), ssize_t(answer.size()));
    // The 0xEE already in the buffer shows readData appends.
    Bytes reply = {0xEE};
    EXPECT_EQ(serial.readData(reply, 50), 8);
    EXPECT_EQ(reply, Bytes({0xEE, 0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0}));
}

TEST(SdpTransport, SerialAnswerLateOrInPiecesIsReadWholeAndSilenceIsBounded) {
    Pty pty;
    Serial_SDPLoader serial(pty.path.c_str());
    ASSERT_TRUE(serial.init());
    using namespace std::chrono;
    const Bytes answer = {0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};
    // Half the answer arrives well after the caller's wait, the rest a moment later.
    std::thread chip([&] {
        std::this_thread::sleep_for(milliseconds(60));
        ASSERT_EQ(write(pty.master, answer.data(), 4), 4);
        std::this_thread::sleep_for(milliseconds(2));
        ASSERT_EQ(write(pty.master, answer.data() + 4, 4), 4);
    });
    Bytes reply;
    // The answer starts 40 ms after the 20 ms wait has run out and comes in two halves, yet
    // readData returns all 8 bytes: it looks on for a late reply and gathers the pieces.
    EXPECT_EQ(serial.readData(reply, 20), 8);
    chip.join();
    EXPECT_EQ(reply, answer);

    // Nothing comes: the look on ends within its bound; a read that awaits
    // nothing (no wait given) does not look on at all.
    reply.clear();
    auto start = steady_clock::now();
    EXPECT_EQ(serial.readData(reply, 20), 0);
    // The silent read must end within the wait, the late-reply look and 100 ms of slack.
    EXPECT_LT(steady_clock::now() - start, milliseconds(20 + Serial_SDPLoader::LATE_REPLY_MS + 100));
    start = steady_clock::now();
    // With timeout 0 there is no late-reply look.
    EXPECT_EQ(serial.readData(reply, 0), 0);
    EXPECT_LT(steady_clock::now() - start, milliseconds(20));
}

TEST(SdpTransport, SerialWriteToAPortThatNeverTakesBytesFails) {
    Pty pty; // nobody reads the master: the port fills up and stays full
    Serial_SDPLoader serial(pty.path.c_str());
    ASSERT_TRUE(serial.init());
    // 1 MiB with byte 0 as report id 2, so the unread port fills long before the end.
    Bytes big(1 << 20, 0x5A);
    big[0] = 2;
    auto start = std::chrono::steady_clock::now();
    // writeData must give up with a negative result rather than block, well within 30 s.
    EXPECT_LT(serial.writeData(big), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}
