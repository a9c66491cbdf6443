#include "lib/unix/aInterrupt.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "lib/unix/aTime.h"

namespace {

// Read by any thread, written by the handler: a lock-free atomic is safe in both.
std::atomic<int> sReceived{0};
std::atomic<bool> sInstalled{false};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");

constexpr unsigned kSliceMs = 50;

extern "C" void sHandler(int signo) {
    int expected = 0;
    // Only the first signal is a request; the second means "now", even mid-write:
    // everything already on disk went through a temporary file and a rename.
    if (!sReceived.compare_exchange_strong(expected, signo)) _exit(128 + signo);
}

} // namespace

void aInterrupt_Install(void) {
    if (sInstalled.exchange(true)) return;
    struct sigaction action {};
    action.sa_handler = sHandler;
    sigemptyset(&action.sa_mask);
    // Restarted system calls keep the link threads' reads and writes from failing with
    // EINTR; the flag is what tells the program to stop.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int aInterrupt_Signal(void) {
    return sReceived.load();
}

bool aInterrupt_Requested(void) {
    return sReceived.load() != 0;
}

int aInterrupt_ExitStatus(void) {
    const int signo = sReceived.load();
    return signo != 0 ? 128 + signo : 0;
}

bool aInterrupt_Sleep(unsigned milliseconds) {
    while (milliseconds > 0) {
        if (aInterrupt_Requested()) return false;
        const unsigned slice = std::min(milliseconds, kSliceMs);
        aTime_MSSleep(slice);
        milliseconds -= slice;
    }
    return !aInterrupt_Requested();
}
