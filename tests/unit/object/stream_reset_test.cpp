// Stream subscriptions across a reset of the Link: the rebuilt connection is
// new to the module (or to the network server in front of it), so samples
// come back only when the Link asks for its streams again.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "lib/object/Link.h"
#include "tests/unit/common/server_test_support.h"
#include "tests/unit/object/private_sim_lab.h"
#include "tests/unit/object/sim_module.h"

namespace {

using Corvane::Velmarine::aEtherConfig;
using Corvane::Velmarine::Link;
using Corvane::Velmarine::Module;
using server_test::waitFor;

constexpr uint32_t kSerial = 0x57000011;
constexpr uint8_t kAddress = 6;
constexpr uint8_t kCmd = 12;
constexpr uint8_t kOption = 5;

// Samples every 5 ms; heartbeats flush a server's stream batches.
class StreamResetLab : public PrivateSimLab<StreamResetLab, ::testing::TestWithParam<bool>> {
public:
    static constexpr const char* kLab = "module serial=57000011 address=6 transport=tcp hb=100 stream=12:5:0:3:5\n";

protected:
    static size_t enables() {
        const auto events = sim->events_of(kSerial);
        return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const std::string& e) {
            return e.rfind("stream-enable 12 5 0", 0) == 0;
        }));
    }
};

TEST_P(StreamResetLab, SubscriptionsReceiveSamplesAgainAfterAReset) {
    const bool throughServer = GetParam();
    Module m(kAddress, true, 0);
    aEtherConfig config;
    config.enabled = throughServer;
    config.fallback = false;
    ASSERT_EQ(m.setConfig(config), aErrNone);
    ASSERT_EQ(m.connectFromSpec(objtest::tcpSpec(kSerial, sim->tcp_port(kSerial).value_or(0))), aErrNone);
    Link& link = *m.getLink();

    std::atomic<int> calls{0};
    auto callback = [](const aPacket*, void* ref) -> uint8_t {
        ++*static_cast<std::atomic<int>*>(ref);
        return 0;
    };
    const size_t enablesBefore = enables();
    ASSERT_EQ(link.registerStreamCallback(kAddress, kCmd, kOption, 0, true, callback, &calls), aErrNone);
    uei value{};
    ASSERT_TRUE(waitFor([&] { return link.getStreamValue(kAddress, kCmd, kOption, 0, 0, &value) == aErrNone; }, 3000));

    ASSERT_EQ(link.reset(), aErrNone);
    ASSERT_TRUE(link.isConnected());
    // Whatever arrived before the reset has been read now.
    link.getStreamValue(kAddress, kCmd, kOption, 0, 0, &value);
    const int callsAfterReset = calls;
    EXPECT_TRUE(waitFor([&] { return link.getStreamValue(kAddress, kCmd, kOption, 0, 0, &value) == aErrNone; }, 3000))
        << "no fresh sample after the reset";
    EXPECT_TRUE(waitFor([&] { return calls > callsAfterReset; }, 3000)) << "no callback after the reset";
    EXPECT_EQ(enables(), enablesBefore + 2) << "the stream is asked for once more, by the new connection";
    EXPECT_EQ(link.registerStreamCallback(kAddress, kCmd, kOption, 0, false, nullptr, nullptr), aErrNone);
}

INSTANTIATE_TEST_SUITE_P(DirectAndThroughServer, StreamResetLab, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ThroughServer" : "Direct"; });

} // namespace
