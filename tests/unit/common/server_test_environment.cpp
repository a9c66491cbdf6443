// The messaging library makes its connections from I/O threads that it starts
// with the first socket of the process, and those threads stay in whatever
// network namespace that first socket was made in. A test that runs its body
// in a namespace of its own (the beacon and multicast searches) would otherwise
// leave them there, and every later connection of the process (client streams,
// servers) would be made in a namespace that is already gone, so the tests of
// this binary would pass alone but fail when run together in one process.
// Starting them up front, on the main thread in the namespace the server and
// client tests use, keeps every test independent of the order it runs in.

#include <gtest/gtest.h>

#include <czmq.h>

#include "server_test_support.h"

namespace {

class MessagingThreads : public ::testing::Environment {
public:
    void SetUp() override {
        // Without the right to make a namespace the tests that need one report it themselves.
        if (!server_test::enterPrivateNet().empty()) return;
        zsock_t* first = zsock_new(ZMQ_DEALER);
        zsock_destroy(&first);
    }
};

[[maybe_unused]] ::testing::Environment* const sMessagingThreads =
    ::testing::AddGlobalTestEnvironment(new MessagingThreads);

} // namespace
