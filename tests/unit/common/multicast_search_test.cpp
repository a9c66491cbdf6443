// Local server search: the searcher asks every held request port with the
// magic value and takes a 128-byte specifier from the matching reply port.
// Fake servers in the test hold their ports and answer as they are told.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "lib/share/aMulticast.h"
#include "lib/common/discover.h"
#include "tests/unit/common/multicast_private_net.h"

namespace {

// Tests the local discovery search against fake servers that run inside a private network
// namespace, so the ports and the loopback traffic are kept away from the host. serverSpec and
// bytesOf build the exact bytes a fake server sends back. FakeServer holds a request port and a
// reply port, and a worker thread answers each 4-byte request. collect is the callback that
// aDiscovery_EnumerateModules calls for each specifier it accepts, and the Found record passed as
// its reference steers it. Each server is built before the search starts, because the search asks
// only ports that are already held.
linkSpec serverSpec(uint32_t serial, const char* address = "127.0.0.1", uint16_t port = 40123) {
    linkSpec spec{};
    spec.type = AETHER_USB;
    spec.serialNumber = serial;
    spec.module = 2;
    spec.model = 0x13;
    // For AF_INET, inet_pton writes the four address bytes in network order; the default gives the
    // loopback address that the search accepts, and a test passes another string to make a
    // specifier the search must reject.
    inet_pton(AF_INET, address, &spec.ipAddress);
    spec.ipPort = port;
    return spec;
}

std::vector<uint8_t> bytesOf(const linkSpec& spec) {
    auto* p = reinterpret_cast<const uint8_t*>(&spec);
    // The reply is the specifier's raw in-memory bytes, sizeof linkSpec long; the length test
    // below cuts or pads this vector by one byte to build replies the search must refuse.
    return {p, p + sizeof spec};
}

// Holds request port 9850 + offset from construction on and answers each
// 4-byte request with `answer` on 9950 + offset. Records what it was sent.
class FakeServer {
public:
    // held_ is a receiver (last argument false) on the request port, and reply_ is a sender (true)
    // on the reply port. If either fails, no worker starts and ok() reports false, which each test
    // asserts before it searches.
    FakeServer(unsigned offset, std::vector<uint8_t> answer) : answer_(std::move(answer)) {
        held_ = aMulticast_Create(0, aMULTICAST_GROUP, uint16_t(aMULTICAST_REQUEST_PORT_BASE + offset), false);
        reply_ = aMulticast_Create(0, aMULTICAST_GROUP, uint16_t(aMULTICAST_REPLY_PORT_BASE + offset), true);
        // The thread captures this. The atomic and thread members make FakeServer neither copyable
        // nor movable, which is why one test keeps its servers behind unique_ptr.
        if (held_ && reply_) worker_ = std::thread([this] { serve(); });
    }
    ~FakeServer() {
        // Setting stop_ before the join lets serve leave its loop at the next check. The handles
        // are destroyed only after the join, so the worker never uses a freed handle.
        stop_ = true;
        if (worker_.joinable()) worker_.join(); // bounded by the 1 s receive
        aMulticast_Destroy(&held_);
        aMulticast_Destroy(&reply_);
    }
    bool ok() const { return held_ && reply_; }
    int requests() const { return requests_; }
    std::vector<uint8_t> lastRequest() const { return lastRequest_; }

private:
    void serve() {
        while (!stop_) {
            uint8_t buffer[16];
            // Receive cuts a longer datagram to this 16-byte buffer, so got is 4 only for a
            // datagram of exactly four bytes.
            int got = aMulticast_Receive(held_, buffer, sizeof buffer);
            // A non-positive result, as after the one-second receive timeout, only sends the loop
            // back to check stop_.
            if (got <= 0) continue;
            lastRequest_.assign(buffer, buffer + got);
            ++requests_;
            // Every datagram is counted and recorded, but only a four-byte request gets the
            // answer.
            if (got == 4) aMulticast_Send(reply_, answer_.data(), answer_.size());
        }
    }

    std::vector<uint8_t> answer_;
    aMulticast* held_ = nullptr;
    aMulticast* reply_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::vector<uint8_t> lastRequest_;
    std::thread worker_;
};

// Carries the test's choices into collect and brings the results out. specs grows by one entry per
// callback.
struct Found {
    std::vector<linkSpec> specs;
    size_t stopAfter = 0; // 0: never stop
    // Copied into *success on every call; the case table below shows that the search's return
    // value counts only the calls marked true.
    bool markSuccess = true;
};

bool collect(const linkSpec* spec, bool* success, void* ref) {
    auto* found = static_cast<Found*>(ref);
    found->specs.push_back(*spec);
    *success = found->markSuccess;
    // Returning true lets the search go on. For example, with stopAfter 1 the first call pushes
    // one spec, and 1 < 1 is false, so the search stops there; with stopAfter 0 it always goes on.
    return found->stopAfter == 0 || found->specs.size() < found->stopAfter;
}

class MulticastSearch : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(net_.ok()) << net_.error(); }
    void inNamespace(const std::function<void()>& fn) { ASSERT_TRUE(net_.run(fn)); }
    private_net::Namespace net_;
};

TEST_F(MulticastSearch, FindsTheServerOnItsOffsetAndReportsItOnce) {
    inNamespace([] {
        const linkSpec spec = serverSpec(0x40F5849A);
        // The same server answering on two offsets is one server.
        FakeServer seventh(7, bytesOf(spec));
        FakeServer ninth(9, bytesOf(spec));
        ASSERT_TRUE(seventh.ok() && ninth.ok());

        Found found;
        // Both offsets reply with the same bytes, yet the count and the callbacks see that server
        // only once.
        EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, collect, &found, aDISCOVERY_LOCALHOST), 1);
        ASSERT_EQ(found.specs.size(), 1u);
        EXPECT_EQ(bytesOf(found.specs[0]), bytesOf(spec));
        // The request is the magic value, least significant byte first.
        EXPECT_EQ(seventh.requests(), 1);
        EXPECT_EQ(ninth.requests(), 1);
        EXPECT_EQ(seventh.lastRequest(), (std::vector<uint8_t>{0xBA, 0xDC, 0xCD, 0xAB}));

        // Each search starts afresh: the server is reported again.
        Found again;
        // A different type argument and 0 in place of aDISCOVERY_LOCALHOST still find the server
        // here.
        EXPECT_EQ(aDiscovery_EnumerateModules(AETHER_USB, collect, &again, 0), 1);
        EXPECT_EQ(again.specs.size(), 1u);
    });
}

TEST_F(MulticastSearch, OnlyWholeLoopbackSpecifiersCount) {
    inNamespace([] {
        const linkSpec good = serverSpec(0x11111111);
        auto shortReply = bytesOf(serverSpec(0x22222222));
        shortReply.pop_back();
        auto longReply = bytesOf(serverSpec(0x33333333));
        longReply.push_back(0);
        // The servers are held through unique_ptr because a FakeServer cannot be moved into the
        // vector.
        std::vector<std::unique_ptr<FakeServer>> servers;
        // Offset 0 sends a whole specifier with a non-loopback address, and offsets 1 and 2 send
        // one byte too few and one byte too many; only offset 3 meets both rules.
        servers.push_back(std::make_unique<FakeServer>(0, bytesOf(serverSpec(0x44444444, "10.1.2.3"))));
        servers.push_back(std::make_unique<FakeServer>(1, shortReply));
        servers.push_back(std::make_unique<FakeServer>(2, longReply));
        servers.push_back(std::make_unique<FakeServer>(3, bytesOf(good)));
        for (auto& s : servers) ASSERT_TRUE(s->ok());

        Found found;
        EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, collect, &found, aDISCOVERY_LOCALHOST), 1);
        ASSERT_EQ(found.specs.size(), 1u);
        EXPECT_EQ(found.specs[0].serialNumber, good.serialNumber);
    });
}

TEST_F(MulticastSearch, CallbackDecidesWhatCountsAndWhenToStop) {
    inNamespace([] {
        FakeServer first(2, bytesOf(serverSpec(0xAAAA0001)));
        FakeServer second(5, bytesOf(serverSpec(0xAAAA0002)));
        ASSERT_TRUE(first.ok() && second.ok());

        struct Case {
            size_t stopAfter;
            bool markSuccess;
            uint8_t count;
            size_t calls;
        } cases[] = {{0, true, 2, 2}, {1, true, 1, 1}, {1, false, 0, 1}, {0, false, 0, 2}};
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "stopAfter " << c.stopAfter << " success " << c.markSuccess);
            Found found;
            found.stopAfter = c.stopAfter;
            found.markSuccess = c.markSuccess;
            EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, collect, &found, aDISCOVERY_LOCALHOST), c.count);
            EXPECT_EQ(found.specs.size(), c.calls);
        }
        // The search stopped after the first server never asks the second.
        EXPECT_EQ(first.requests(), 4);
        // Offset 2 is asked before offset 5. So the two stopAfter-1 rows end before offset 5 is
        // asked, and over the four rows the first server gets 4 requests and the second gets 2.
        EXPECT_EQ(second.requests(), 2);
    });
}

TEST_F(MulticastSearch, HostWithoutNetworkInterfacesSearchesLocallyAndFindsBySerial) {
    inNamespace([] {
        FakeServer server(4, bytesOf(serverSpec(0x0BADCAFE)));
        ASSERT_TRUE(server.ok());
        // Only loopback exists here, so even a named interface falls back to
        // the local search.
        in_addr elsewhere{};
        inet_pton(AF_INET, "10.9.8.7", &elsewhere);
        // The found specifier comes back as an object owned by the caller, which the test releases
        // with aLinkSpec_Destroy.
        linkSpec* spec = aDiscovery_FindModule(AETHER, 0x0BADCAFE, elsewhere.s_addr);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->type, AETHER_USB);
        EXPECT_EQ(spec->ipPort, 40123u);
        aLinkSpec_Destroy(&spec);
        // A serial that no server replies with gives nullptr.
        EXPECT_EQ(aDiscovery_FindModule(AETHER, 0x12345678, aDISCOVERY_LOCALHOST), nullptr);
    });
}

TEST_F(MulticastSearch, NothingHeldMeansNothingFoundAtOnce) {
    inNamespace([] {
        Found found;
        auto start = std::chrono::steady_clock::now();
        // With no fake server held, the count is 0 and collect is never called.
        EXPECT_EQ(aDiscovery_EnumerateModules(AETHER, collect, &found, aDISCOVERY_LOCALHOST), 0);
        EXPECT_TRUE(found.specs.empty());
        // No port is held, so no reply is awaited.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    });
}

} // namespace
