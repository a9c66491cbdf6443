// A request made while the link gets back in step with its module (after a stray
// byte on the line) waits for the resynchronisation, bounded by one reply
// time-out, instead of failing as if the connection were gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/object/Link.h"
#include "lib/object/Module.h"
#include "tests/unit/object/sim_module.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Corvane::Velmarine::Module;

constexpr uint8_t kAddress = 2;

// A module on loopback TCP that answers every sync packet [AD] with an empty
// packet from its address, after a delay the test sets (or never), and keeps
// every other packet it receives.
class ScriptedModule {
public:
    ScriptedModule() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedModule() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (conn_ >= 0) ::close(conn_);
        ::close(listener_);
    }

    void sendRaw(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    // Sync answers go out this long after their request; negative: never.
    void syncDelay(std::chrono::milliseconds d) { syncDelayMs_ = int(d.count()); }
    // Packets other than sync packets, as [address, data...].
    std::vector<std::vector<uint8_t>> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    uint16_t port = 0;

private:
    void run() {
        std::vector<uint8_t> in;
        std::vector<Clock::time_point> owed; // sync answers due
        while (!stop_) {
            if (conn_ < 0) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 5) > 0) conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            pollfd p{conn_, POLLIN, 0};
            if (::poll(&p, 1, 2) > 0) {
                uint8_t buf[256];
                const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
                if (n <= 0) return;
                in.insert(in.end(), buf, buf + n);
            }
            while (in.size() >= 2 && in.size() >= size_t(2 + in[1])) {
                std::vector<uint8_t> packet(in.begin(), in.begin() + 2 + in[1]);
                in.erase(in.begin(), in.begin() + 2 + in[1]);
                if (packet[0] == 0xAD && packet[1] == 0) {
                    if (syncDelayMs_ >= 0) owed.push_back(Clock::now() + std::chrono::milliseconds(syncDelayMs_));
                } else if (packet[0] != 0xAF) {
                    packet.erase(packet.begin() + 1);
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.push_back(packet);
                }
            }
            std::vector<uint8_t> out;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                out.swap(out_);
            }
            const auto now = Clock::now();
            while (!owed.empty() && owed.front() <= now) {
                out.insert(out.end(), {kAddress, 0});
                owed.erase(owed.begin());
            }
            if (!out.empty()) (void)!::send(conn_, out.data(), out.size(), MSG_NOSIGNAL);
        }
    }

    int listener_ = -1, conn_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> syncDelayMs_{0};
    std::mutex mutex_;
    std::vector<uint8_t> out_;
    std::vector<std::vector<uint8_t>> received_;
    std::thread thread_;
};

class LinkResync : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(peer.port, 0);
        module = std::make_unique<Module>(kAddress, false, static_cast<uint8_t>(0));
        ASSERT_EQ(module->setConfig(objtest::directOnly()), aErrNone);
        ASSERT_EQ(module->connectFromSpec(objtest::tcpSpec(0x12345678, peer.port)), aErrNone);
        ASSERT_TRUE(module->isConnected());
    }
    // A stray odd byte on the line: the link sends a sync burst and is out of
    // step until it is answered.
    void knockOutOfStep() {
        peer.sendRaw({0x03});
        const auto until = Clock::now() + 2s;
        while (module->isConnected() && Clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(module->isConnected());
    }

    ScriptedModule peer;
    std::unique_ptr<Module> module;
};

TEST_F(LinkResync, ARequestWaitsForALateResynchronisation) {
    peer.syncDelay(300ms);
    knockOutOfStep();
    const uint8_t data[2] = {0x11, 0x22};
    const auto t0 = Clock::now();
    EXPECT_EQ(module->getLink()->sendPacket(kAddress, 0x5F, 2, data), aErrNone);
    EXPECT_LT(Clock::now() - t0, 1000ms);
    EXPECT_TRUE(module->isConnected());
    const auto until = Clock::now() + 2s;
    while (peer.received().empty() && Clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(peer.received().size(), 1u);
    EXPECT_EQ(peer.received()[0], (std::vector<uint8_t>{kAddress, 0x5F, 0x11, 0x22}));
}

TEST_F(LinkResync, ALinkThatStaysOutOfStepFailsWithinOneReplyTimeout) {
    peer.syncDelay(-1ms);
    knockOutOfStep();
    const uint8_t data[1] = {0x11};
    const auto t0 = Clock::now();
    EXPECT_EQ(module->getLink()->sendPacket(kAddress, 0x5F, 1, data), aErrConnection);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2000ms);
    EXPECT_TRUE(peer.received().empty());
}

} // namespace
