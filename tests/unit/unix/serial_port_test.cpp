#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "lib/unix/aSerialPort.h"

namespace {

// A pseudo-terminal whose device end starts with recognisable settings: a read
// minimum and timeout, hang-up on close, and canonical input.
struct SerialPort : ::testing::Test {
    int master = -1, slave = -1;
    std::string path;
    struct termios found {};
    void SetUp() override {
        char name[128];
        ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
        path = name;
        ASSERT_EQ(0, tcgetattr(slave, &found));
        found.c_cc[VMIN] = 5;
        found.c_cc[VTIME] = 7;
        found.c_cflag |= HUPCL;
        found.c_lflag |= ICANON;
        ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &found));
    }
    void TearDown() override {
        close(master);
        close(slave);
    }
    struct termios now() const {
        struct termios t {};
        EXPECT_EQ(0, tcgetattr(slave, &t));
        return t;
    }
};

TEST_F(SerialPort, OpenRefusalsAreNamed) {
    aSerialPort* port = reinterpret_cast<aSerialPort*>(&found);
    EXPECT_EQ(aErrNotFound, aSerialPort_Open("/dev/no-such-port", true, &port));
    EXPECT_EQ(nullptr, port);
    EXPECT_EQ(aErrIO, aSerialPort_Open("/dev/null", false, &port)); // not a terminal
    EXPECT_EQ(nullptr, port);
    EXPECT_EQ(aErrParam, aSerialPort_Open(nullptr, false, &port));
    EXPECT_EQ(-1, aSerialPort_Descriptor(nullptr));
    aSerialPort_Close(&port, true); // null: ignored
}

// Replacing and adjusting differ in what they keep: the framed module stream relies
// on reads returning at once, the boot loader on the port staying as it was apart
// from the line format; and only the stream hands the port back as found.
TEST_F(SerialPort, ReplaceOrAdjustThenCloseWithOrWithoutRestore) {
    struct Case {
        bool adjust, blocking, restore;
        uint32_t rate;
        speed_t speed;
    } cases[] = {
        {false, true, true, 230400, B230400},
        {true, false, false, 115200, B115200},
        {false, true, false, 1234, B0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "adjust " << c.adjust << " rate " << c.rate);
        ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &found));
        aSerialPort* port = nullptr;
        ASSERT_EQ(aErrNone, aSerialPort_Open(path.c_str(), c.blocking, &port));
        const int fd = aSerialPort_Descriptor(port);
        EXPECT_EQ(c.blocking, (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0);

        aSerialPortSettings s{};
        s.rate = c.rate;
        s.dataBits = 8;
        s.stopBits = 2;
        s.adjust = c.adjust;
        s.ignoreBreak = !c.adjust;
        ASSERT_EQ(aErrNone, aSerialPort_Configure(port, &s));
        struct termios t = now();
        EXPECT_EQ(c.speed, cfgetospeed(&t));
        EXPECT_EQ(c.speed, cfgetispeed(&t));
        EXPECT_NE(0u, t.c_cflag & CSTOPB);
        EXPECT_EQ(0u, t.c_cflag & CRTSCTS);
        EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO));
        EXPECT_EQ(0u, t.c_oflag & OPOST);
        EXPECT_EQ(!c.adjust, (t.c_iflag & IGNBRK) != 0);
        EXPECT_EQ(c.adjust ? 5 : 0, t.c_cc[VMIN]);
        EXPECT_EQ(c.adjust ? 7 : 0, t.c_cc[VTIME]);
        EXPECT_EQ(c.adjust, (t.c_cflag & HUPCL) != 0);

        EXPECT_EQ(aErrNone, aSerialPort_Flush(port));
        EXPECT_EQ(aErrNone, aSerialPort_Drain(port));
        aSerialPort_Close(&port, c.restore);
        EXPECT_EQ(nullptr, port);
        EXPECT_EQ(-1, fcntl(fd, F_GETFD)); // closed
        t = now();
        EXPECT_EQ(c.restore, (t.c_lflag & ICANON) != 0);
        EXPECT_EQ(c.restore || c.adjust ? 5 : 0, t.c_cc[VMIN]);
    }
}

// The module stream and the i.MX serial loader tell "nothing yet" from "the line is
// gone" by these results: a hang-up taken for "nothing yet" makes them spin on a
// dead port until their deadline, and the other way round drops a live one.
TEST_F(SerialPort, ReadWriteAndWaitTellWaitingFromHungUp) {
    for (bool blocking : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "blocking " << blocking);
        if (master < 0) {
            ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
        }
        char name[128];
        ASSERT_EQ(0, ttyname_r(slave, name, sizeof name));
        aSerialPort* port = nullptr;
        ASSERT_EQ(aErrNone, aSerialPort_Open(name, blocking, &port));
        aSerialPortSettings s{};
        s.rate = 115200;
        s.dataBits = 8;
        s.stopBits = 1;
        ASSERT_EQ(aErrNone, aSerialPort_Configure(port, &s)); // raw, reads return at once

        uint8_t buffer[8] = {};
        size_t got = 99;
        EXPECT_EQ(0u, aSerialPort_Wait(port, 0));
        EXPECT_EQ(aErrNotReady, aSerialPort_Read(port, buffer, sizeof buffer, &got));
        EXPECT_EQ(0u, got);

        ASSERT_EQ(2, write(master, "ab", 2));
        EXPECT_EQ(unsigned(aSERIAL_READABLE), aSerialPort_Wait(port, 5000));
        ASSERT_EQ(aErrNone, aSerialPort_Read(port, buffer, sizeof buffer, &got));
        EXPECT_EQ(std::string("ab"), std::string(reinterpret_cast<char*>(buffer), got));

        size_t written = 0;
        ASSERT_EQ(aErrNone, aSerialPort_Write(port, reinterpret_cast<const uint8_t*>("xyz"), 3, &written));
        EXPECT_EQ(3u, written);
        char echoed[4] = {};
        ASSERT_EQ(3, read(master, echoed, 3));
        EXPECT_STREQ("xyz", echoed);

        close(master); // the far end goes away
        master = -1;
        // A hung-up line reads as empty, not as failed: only the wait tells it apart.
        EXPECT_NE(0u, aSerialPort_Wait(port, 5000) & aSERIAL_HUNGUP);
        EXPECT_EQ(aErrNotReady, aSerialPort_Read(port, buffer, sizeof buffer, &got));
        aSerialPort_Close(&port, false);
        close(slave);
        slave = -1;
    }
    uint8_t byte = 0;
    size_t n = 0;
    EXPECT_EQ(aErrParam, aSerialPort_Read(nullptr, &byte, 1, &n));
    EXPECT_EQ(aErrParam, aSerialPort_Write(nullptr, &byte, 1, &n));
    EXPECT_EQ(0u, aSerialPort_Wait(nullptr, 0));
}

} // namespace
