// The link engine on a processor shared with programs that never sleep. Its
// threads watch briefly for a reply instead of sleeping while a processor is
// free; beside busy programs every such watch hands the processor to one of
// them for a whole time slice, and each hand-over of a round trip would wait
// for a slice to end.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "lib/common/aLink.h"
#include "tests/unit/common/engine_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

uint8_t isEcho(const aPacket* p, void*) {
    return p->dataSize == 3 && p->data[0] == 0x03;
}

// Puts the calling thread, and every thread it starts from now on, on one
// processor; restores the former set when it goes.
class OneProcessor {
public:
    OneProcessor() {
        pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    ~OneProcessor() { pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_); }
    bool pinned() const { return pinned_; }

private:
    cpu_set_t saved_{};
    bool pinned_ = false;
};

} // namespace

TEST(EngineBusy, RoundTripsBesideProgramsThatNeverSleepAreNotPacedByTheirTimeSlices) {
    OneProcessor cpu;
    ASSERT_TRUE(cpu.pinned());
    std::unique_ptr<peer::Module> module{peer::Module::tcp()};
    module->setResponder([](const peer::Bytes& wire) { return std::vector<peer::Bytes>{wire}; });
    aLinkRef h = aLink_CreateTCPIP(0x5E0B0501, module->loopback(), module->port());
    ASSERT_NE(h, 0u);
    ASSERT_EQ(aLink_Sync(h), aErrNone);

    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i)
        busy.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });

    const uint8_t request[3] = {0x03, 0x48, 0x20};
    aPacket* packet = aPacket_CreateWithData(0x02, 3, request);
    std::vector<double> us;
    int lost = 0;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (us.size() < 300 && lost == 0 && Clock::now() < until) {
        const auto t0 = Clock::now();
        aLink_PutPacket(h, packet);
        aPacket* reply = aLink_AwaitFirst(h, isEcho, nullptr, 1000);
        lost += reply == nullptr;
        aPacket_Destroy(&reply);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    stop = true;
    for (auto& t : busy) t.join();
    aPacket_Destroy(&packet);
    aLink_Destroy(&h);

    ASSERT_EQ(lost, 0);
    ASSERT_GE(us.size(), 100u) << "round trips took whole time slices";
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2];
    RecordProperty("median_us", static_cast<int>(median));
    // A time slice lasts a millisecond or more; a woken thread's turn comes at once.
    EXPECT_LT(median, 700.0) << us.size() << " round trips";
}
