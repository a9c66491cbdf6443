#include <gtest/gtest.h>

#include "lib/unix/aEvent.h"

namespace {

// A news descriptor is readable from its first signal until it is cleared,
// however many signals came, and a wait reports which descriptor fired.
TEST(Event, SignalledUntilClearedAndWaitSaysWhich) {
    int a = aEvent_Create(), b = aEvent_Create();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const int fds[2] = {a, b};
    uint8_t ready[2] = {0xFF, 0xFF};
    EXPECT_EQ(0, aEvent_Wait(fds, 2, 0, ready));
    EXPECT_EQ(0, ready[0] | ready[1]);

    aEvent_Signal(b);
    aEvent_Signal(b);
    EXPECT_EQ(1, aEvent_Wait(fds, 2, 1000, ready));
    EXPECT_EQ(0, ready[0]);
    EXPECT_EQ(aEVENT_READABLE, ready[1]);

    aEvent_Clear(b);
    EXPECT_EQ(0, aEvent_Wait(fds, 2, 10, ready));
    aEvent_Clear(b); // nothing to take: must not block

    aEvent_Close(&a);
    aEvent_Close(&b);
    EXPECT_EQ(-1, a);
    EXPECT_EQ(-1, b);
    aEvent_Close(&a); // closing twice is harmless
}

TEST(Event, ClosedDescriptorIsReportedInvalidAndBadArgumentsFail) {
    int fd = aEvent_Create();
    ASSERT_GE(fd, 0);
    const int stale = fd;
    aEvent_Close(&fd);
    uint8_t ready[1] = {};
    EXPECT_EQ(1, aEvent_Wait(&stale, 1, 0, ready));
    EXPECT_EQ(aEVENT_INVALID, ready[0]);
    EXPECT_EQ(-2, aEvent_Wait(nullptr, 1, 0, ready));
    int many[17] = {};
    uint8_t manyReady[17] = {};
    EXPECT_EQ(-2, aEvent_Wait(many, 17, 0, manyReady));
}

} // namespace
