// The server's socket waiter: a message is found whether it came before the
// wait, during a sleep or while the waiting thread was sending on the same
// socket; a plain descriptor is reported while readable; a busy socket does
// not starve the others; an empty wait ends after its time-out.

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <czmq.h>

#include "lib/share/aServerInternal.h"
#include "server_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// A bound socket (the waiter's side) and a socket connected to it.
struct Pair {
    zsock_t* near = nullptr;
    zsock_t* far = nullptr;
    explicit Pair(const char* name) {
        near = zsock_new(ZMQ_DEALER);
        far = zsock_new(ZMQ_DEALER);
        zsock_bind(near, "inproc://waiter-test-%s", name);
        zsock_connect(far, "inproc://waiter-test-%s", name);
    }
    ~Pair() {
        zsock_destroy(&far);
        zsock_destroy(&near);
    }
};

std::string receive(zsock_t* s) {
    char* text = zstr_recv(s);
    std::string result = text ? text : "";
    zstr_free(&text);
    return result;
}

class WaiterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(server_test::enterPrivateNet(), ""); }
};

TEST_F(WaiterTest, FindsMessagesSentBeforeAndDuringTheWait) {
    Pair a("before-a"), b("before-b");
    aServerWaiter waiter;
    const int ia = waiter.add(a.near);
    const int ib = waiter.add(b.near);
    ASSERT_GE(ia, 0);
    ASSERT_GE(ib, 0);

    zstr_send(b.far, "early");
    EXPECT_EQ(waiter.wait(1000, 0), ib);
    EXPECT_EQ(receive(b.near), "early");

    // Asleep when the message comes: woken by it, long before the time-out.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        zstr_send(a.far, "late");
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(waiter.wait(3000, 0), ia);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
    later.join();
    EXPECT_EQ(receive(a.near), "late");

    // Nothing more: the wait ends with its time-out.
    const auto t1 = Clock::now();
    EXPECT_EQ(waiter.wait(100, 50), aServerWaiter::kNothing);
    EXPECT_GE(Clock::now() - t1, std::chrono::milliseconds(100));
}

TEST_F(WaiterTest, PlainDescriptorIsReportedWhileReadable) {
    Pair a("descriptor");
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    aServerWaiter waiter;
    const int ia = waiter.add(a.near);
    const int ifd = waiter.addDescriptor(fd);
    ASSERT_GE(ifd, 0);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t one = 1;
        EXPECT_EQ(write(fd, &one, sizeof one), 8);
    });
    // Reported at once as long as nobody took its news.
    EXPECT_EQ(waiter.wait(3000, 0), ifd);
    EXPECT_EQ(waiter.wait(500, 0), ifd);
    later.join();
    uint64_t count = 0;
    EXPECT_EQ(read(fd, &count, sizeof count), 8);
    zstr_send(a.far, "after");
    EXPECT_EQ(waiter.wait(500, 0), ia);
    EXPECT_EQ(receive(a.near), "after");
    EXPECT_EQ(waiter.wait(100, 0), aServerWaiter::kNothing);
    close(fd);
}

TEST_F(WaiterTest, MessageTakenInBySendIsFoundOnceTheSocketIsTouched) {
    // A send on a socket may take in the notification of a message that came
    // meanwhile; the descriptor then never fires for it. The socket was
    // touched after the send, so the wait asks it.
    Pair a("send");
    aServerWaiter waiter;
    const int ia = waiter.add(a.near);
    EXPECT_EQ(waiter.wait(50, 0), aServerWaiter::kNothing);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        zstr_send(a.far, "reply");
        // The library looks at its commands on a send only now and then
        // (about once a millisecond), so let that time pass first.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        zstr_send(a.near, "request");
        waiter.touch(ia);
        EXPECT_EQ(waiter.wait(500, 0), ia);
        EXPECT_EQ(receive(a.near), "reply");
        EXPECT_EQ(receive(a.far), "request");
    }
}

TEST_F(WaiterTest, BusySocketDoesNotStarveTheOthers) {
    Pair a("busy-a"), b("busy-b");
    aServerWaiter waiter;
    const int ia = waiter.add(a.near);
    const int ib = waiter.add(b.near);
    for (int i = 0; i < 10; ++i) zstr_send(a.far, "a");
    zstr_send(b.far, "b");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int before = 0;
    for (;;) {
        const int which = waiter.wait(500, 0);
        ASSERT_GE(which, 0);
        if (which == ib) break;
        ASSERT_EQ(which, ia);
        EXPECT_EQ(receive(a.near), "a");
        ++before;
    }
    EXPECT_LE(before, 1);
    EXPECT_EQ(receive(b.near), "b");
}

} // namespace
