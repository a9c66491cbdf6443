// The simulated LPC boot ROM's serial line: bytes count at the rate they were sent
// at, however late the chip gets round to them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/lpc_sim_process.h"

namespace {

using namespace std::chrono_literals;

class Port {
public:
    explicit Port(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~Port() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }
    void rate(speed_t speed) {
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, speed);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    void send(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size())); }
    // What arrives until `want` is in, or 5 s have passed.
    std::string until(const std::string& want) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
            char buf[256];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0)
                got.append(buf, size_t(n));
            else
                std::this_thread::sleep_for(1ms);
        }
        return got;
    }

private:
    int fd_;
};

bool waitForEvent(LpcSimProcess& chip, const std::string& event) {
    for (int i = 0; i < 200; ++i) {
        if (chip.hasEvent(event)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A host that sends a command and closes its port as soon as the echo begins
// (restoring the rate it found) must not have the rest of the command taken as
// line noise because the paced chip had not got round to it: at 2400 baud
// "U 23130\r\n" takes the chip 37 ms.
TEST(LpcSimLine, BytesSentBeforeTheHostChangesRateCountAtTheirOwnRate) {
    LpcSimProcess chip;
    ASSERT_TRUE(chip.start("", {"--pace"}));
    Port port(chip.path());
    ASSERT_TRUE(port.open());
    port.rate(B115200);
    port.send("?");
    ASSERT_NE(port.until("Synchronized\r\n").find("Synchronized"), std::string::npos);
    port.send("Synchronized\r\n");
    port.until("OK\r\n");
    port.send("14746\r\n");
    port.until("OK\r\n");
    port.send("B 2400 1\r\n");
    ASSERT_NE(port.until("0\r\n").find("0\r\n"), std::string::npos);
    ASSERT_TRUE(waitForEvent(chip, "baud 2400"));
    std::this_thread::sleep_for(50ms); // the chip switches once its answer has left

    // Like the updater's last command: it sees the echo begin, then closes its port.
    port.rate(B2400);
    port.send("U 23130\r\n");
    ASSERT_NE(port.until("U").find('U'), std::string::npos);
    port.rate(B115200);
    EXPECT_TRUE(waitForEvent(chip, "unlock"));
    for (const auto& e : chip.events()) EXPECT_EQ(e.rfind("garbled", 0), std::string::npos) << e;

    // Bytes sent at the wrong rate still arrive as noise.
    port.send("U 23130\r\n");
    std::this_thread::sleep_for(200ms);
    bool garbled = false;
    for (const auto& e : chip.events()) garbled = garbled || e.rfind("garbled", 0) == 0;
    EXPECT_TRUE(garbled);
}

} // namespace
