#include "lib/common/aWatch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A yield that gave the processor to another of the waiting threads (ours or
// the module's) mostly gets it back within tens of microseconds: those threads
// soon block again. One that gave it away this long went to a thread that used
// a whole time slice, or the machine under us took the processor for a moment
// (a virtual machine's host does). Beside busy programs every yield takes that
// long; otherwise such yields come one at a time, so only a run of them in one
// thread switches watching off.
constexpr int64_t kSliceTakenNs = 1'000'000;
constexpr int kLongYieldsInARow = 3;
// How long watching stays off after that; then watching is tried again, which
// beside busy programs costs the next few yields a time slice each.
constexpr int64_t kWatchOffNs = 250'000'000;

std::atomic<int64_t> gWatchOffUntil{0};
thread_local int tLongYieldsInARow = 0;

int64_t sNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

} // namespace

bool aWatch_Allowed() {
    return sNowNs() >= gWatchOffUntil.load(std::memory_order_relaxed);
}

bool aWatch_Yield() {
    const int64_t before = sNowNs();
    std::this_thread::yield();
    const int64_t after = sNowNs();
    if (after - before < kSliceTakenNs) {
        tLongYieldsInARow = 0;
        return true;
    }
    if (++tLongYieldsInARow < kLongYieldsInARow) return true;
    tLongYieldsInARow = 0;
    gWatchOffUntil.store(after + kWatchOffNs, std::memory_order_relaxed);
    return false;
}
