// The stop request: the first SIGINT or SIGTERM only raises the flag (and cuts the
// bounded sleeps short); a second ends the process at once with 128 + its number.
// Each case runs in a child process, since the handlers are process-wide.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "lib/unix/aInterrupt.h"

namespace {

// Runs body in a child; returns its wait status.
template <typename Body> int in_child(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(Interrupt, FirstSignalIsARequestTheSecondEndsTheProcess) {
    const struct {
        int first, second;
        int exitStatus; // of the second signal
    } cases[] = {{SIGINT, SIGINT, 130}, {SIGTERM, SIGTERM, 143}, {SIGTERM, SIGINT, 130}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const int status = in_child([&] {
            aInterrupt_Install();
            if (aInterrupt_Requested() || !aInterrupt_Sleep(20)) ::_exit(10);
            ::raise(c.first);
            // Still running: the first signal is only noted.
            if (aInterrupt_Signal() != c.first || aInterrupt_ExitStatus() != 128 + c.first) ::_exit(11);
            const auto start = std::chrono::steady_clock::now();
            if (aInterrupt_Sleep(5000)) ::_exit(12);
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) ::_exit(13);
            ::raise(c.second);
            ::_exit(14); // not reached: the second signal ends the process
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
    }
}

TEST(Interrupt, SleepRunsItsWholeTimeWithoutASignal) {
    const int status = in_child([] {
        aInterrupt_Install();
        const auto start = std::chrono::steady_clock::now();
        const bool whole = aInterrupt_Sleep(120);
        if (!whole || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(120)) ::_exit(1);
        ::_exit(aInterrupt_ExitStatus());
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
