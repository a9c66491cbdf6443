#include "lib/base/aWait.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

// How long each watch lasts. A module answers a request within tens of
// microseconds; each figure is about what its news takes to come on a quiet
// machine, measured on request/reply loads.
constexpr aWaitProfile sProfile(aWaitFor what) {
    switch (what) {
    case aWAIT_LINK_REPLY:
        // Sleeping and being woken costs a caller about as much again as the
        // module takes to answer. The watch ends at the first yield that let
        // another thread run and brought nothing: on a guest such a waiter
        // otherwise kept taking turns with the link's reader on one processor.
        return {50us, true};
    case aWAIT_LINK_TRAFFIC:
        // Being woken from a wait for readiness costs about as much again as
        // the module takes to answer. Keeping the look up after the reply came
        // was faster than ending it there: the next request follows soon.
        return {200us, false};
    case aWAIT_SERVER_REPLY:
        // About what a request takes to the module and back.
        return {100us, false};
    case aWAIT_SERVER_REQUEST:
        // About what a reply takes to the client and the next request back.
        return {150us, false};
    case aWAIT_SERVER_QUEUE:
        // The module's answer, or the next request, often comes within this
        // time; ends at a give-way like a caller's watch on a link.
        return {50us, true};
    case aWAIT_SERVER_EVENT:
        // A little more than a request takes from the broker to the module and
        // back, the wait for a reply being the usual one. Going to sleep at the
        // first yield that let other threads run was slower, measured through
        // the server; an idle server never watches, as only an event starts one.
        return {150us, false};
    case aWAIT_CLIENT_REPLY:
        // Being woken from a poll costs a client about as much again as the
        // reply's whole way through the server; past give-ways as the broker.
        return {300us, false};
    }
    return {0ns, true};
}

// A yield that takes longer than this let other threads run: on its own it
// costs one system call, which takes a few microseconds even on a guest where
// system calls are slow. Measured there, a longer bound let a waiter keep
// taking turns with a reader that shares its processor.
constexpr auto kYieldGaveWay = 5us;

// Watching pays only while a processor is to spare. Among programs that keep
// every processor busy, one yield hands the processor to one of them for a
// whole time slice, and a thread that watches loses the head start the
// scheduler gives a thread waking from sleep, so each hand-over waits for a
// slice to end (4 ms on two processors, against 35 us for a woken thread).
// A yield that gave the processor to another of the waiting threads (ours or
// the module's) mostly gets it back within tens of microseconds: those threads
// soon block again. One that gave it away this long went to a thread that used
// a whole time slice, or the machine under us took the processor for a moment
// (a virtual machine's host does). Beside busy programs every yield takes that
// long; otherwise such yields come one at a time: on a two-processor virtual
// machine two in a row across threads came from ordinary scheduling now and
// then, so only a run of them in one thread switches watching off.
constexpr auto kSliceTaken = 1ms;
constexpr int kLongYieldsInARow = 3;
// How long watching stays off after that; then watching is tried again, which
// beside busy programs costs the next few yields a time slice each. A whole
// second left a link without its watches for too long after a chance run.
constexpr auto kWatchOff = 250ms;

std::atomic<int64_t> gWatchOffUntil{0};
thread_local int tLongYieldsInARow = 0;

int64_t sTicks(aWaitClock::time_point t) {
    return t.time_since_epoch().count();
}

} // namespace

aWaitProfile aWait_Profile(aWaitFor what) {
    return sProfile(what);
}

bool aWait_Allowed() {
    return sTicks(aWaitClock::now()) >= gWatchOffUntil.load(std::memory_order_relaxed);
}

aWaitWatch::aWaitWatch(const aWaitProfile& profile, aWaitClock::time_point since, aWaitClock::time_point cap)
    : until_(std::min(cap, since + std::chrono::duration_cast<aWaitClock::duration>(profile.watch))),
      endAtGiveWay_(profile.endAtGiveWay) {}

bool aWaitWatch::turn() {
    const auto before = aWaitClock::now();
    if (before >= until_ || sTicks(before) < gWatchOffUntil.load(std::memory_order_relaxed)) return false;
    std::this_thread::yield();
    const auto after = aWaitClock::now();
    const auto took = after - before;
    gaveWay_ = took > kYieldGaveWay;
    if (took < kSliceTaken) {
        tLongYieldsInARow = 0;
        return true;
    }
    if (++tLongYieldsInARow < kLongYieldsInARow) return true;
    tLongYieldsInARow = 0;
    gWatchOffUntil.store(sTicks(after + kWatchOff), std::memory_order_relaxed);
    return false;
}

bool aWait_Turn(aWaitFor what, aWaitClock::time_point since) {
    return aWaitWatch(aWait_Profile(what), since).turn();
}
