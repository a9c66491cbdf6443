// Discovery: reply decoding, the specifier record, and enumeration against
// simulated modules behind a veth pair.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "lib/common/discover.h"
#include "lib/common/unix_discovery.h"
#include "tests/support/netlab.h"

namespace {

using namespace std::chrono_literals;

// Converts dotted text to the address as inet_pton stores it, in network byte order. If the text
// does not parse, inet_pton leaves the zeroed struct alone, so the helper returns 0.
uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Parses the same 16-byte reply at four lengths. The cases show that the model is taken from the
// reply only when the length reaches 13, and is 0xFF below that. Every other field must decode
// identically at every length, and the IP address comes from the argument, not from the reply
// bytes.
TEST(DiscoveryReply, DecodesEveryFieldAndTheModelOnlyWhenPresent) {
    const uint8_t reply[16] = {0x99, 0x06, 0x34, 0x12, 0x9A, 0x84, 0xF5, 0x40, 1, 2, 3, 4, 0x13, 5, 6, 7};
    struct Case {
        size_t length;
        uint32_t model;
    } cases[] = {{16, 0x13}, {13, 0x13}, {12, 0xFF}, {8, 0xFF}};
    for (const Case& c : cases) {
        linkSpec spec;
        // Pre-filling with 0xEE makes any byte the parser leaves unwritten stand out in the checks
        // below.
        memset(&spec, 0xEE, sizeof spec);
        aDiscovery_ParseTCPIPReply(reply, c.length, ip("10.1.2.3"), &spec);
        SCOPED_TRACE(c.length);
        EXPECT_EQ(spec.type, TCPIP);
        EXPECT_EQ(spec.module, 6u);
        EXPECT_EQ(spec.router, 6u);
        EXPECT_EQ(spec.ipPort, 0x1234u);
        EXPECT_EQ(spec.serialNumber, 0x40F5849Au);
        EXPECT_EQ(spec.routerSerialNumber, 0x40F5849Au);
        EXPECT_EQ(spec.model, c.model);
        EXPECT_EQ(spec.ipAddress, ip("10.1.2.3"));
        // Unused bytes are zero: the record travels whole.
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&spec);
        // Everything from offset 32 to the end must be zero. This shows the parser clears the
        // whole record rather than writing only the fields it decodes.
        for (size_t i = 32; i < sizeof spec; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
    }
}

// Lengths below 8 are refused, and so is a null reply. Exactly 8 bytes is the shortest reply that
// is accepted.
TEST(DiscoveryReply, TooShortToNameAModuleIsRefused) {
    // Eight bytes carry the serial number; anything shorter is noise on the reply port.
    const uint8_t reply[16] = {0x01, 0x06, 0x34, 0x12, 0x9A, 0x84, 0xF5, 0x40};
    for (size_t length : {0, 1, 4, 7}) {
        linkSpec spec;
        memset(&spec, 0xEE, sizeof spec);
        SCOPED_TRACE(length);
        EXPECT_FALSE(aDiscovery_ParseTCPIPReply(reply, length, ip("10.1.2.3"), &spec));
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&spec);
        // A refused reply still leaves the record fully zeroed, not partly filled from the bytes
        // that were present.
        EXPECT_TRUE(std::all_of(raw, raw + sizeof spec, [](uint8_t b) { return b == 0; })) << "nothing half-read";
    }
    linkSpec spec;
    // Here the record is left uninitialised, and only the refusal is checked.
    EXPECT_FALSE(aDiscovery_ParseTCPIPReply(nullptr, 16, ip("10.1.2.3"), &spec));
    EXPECT_TRUE(aDiscovery_ParseTCPIPReply(reply, 8, ip("10.1.2.3"), &spec));
    EXPECT_EQ(spec.serialNumber, 0x40F5849Au);
}

// The frame is laid out as a raw record: type at offset 0, serial number at 4, address at 24. An
// answer is taken only at exactly 128 bytes and only for the shared-server types. In the one case
// shown for AETHER_TCPIP, the local-rule flag with a non-loopback address refuses it.
TEST(ServerAnswer, OnlyWholeSpecifiersOfAServersKindAreTaken) {
    // A server's answer travels as the raw record; its type is whatever number
    // the sender put there, and only the shared-server kinds are answers.
    struct Case {
        size_t length;
        uint32_t type;
        const char* address;
        bool localRule;
        bool taken;
    } cases[] = {
        {128, AETHER_USB, "127.0.0.1", true, true},    {128, AETHER, "127.0.0.1", true, true},
        {128, AETHER_SERIAL, "10.1.2.3", false, true}, {128, AETHER_TCPIP, "10.1.2.3", true, false}, // the local rule
        {128, TCPIP, "127.0.0.1", true, false},        {128, 0, "127.0.0.1", false, false},
        {128, 0xF904, "127.0.0.1", false, false}, // no link type at all
        {127, AETHER_USB, "127.0.0.1", false, false},  {129, AETHER_USB, "127.0.0.1", false, false},
    };
    for (const Case& c : cases) {
        // The frame is 129 bytes so that the over-long case has a real byte to offer.
        uint8_t frame[129] = {};
        // The type goes in with memcpy so that numbers outside the enumeration, such as 0xF904,
        // can be placed in the frame.
        memcpy(frame, &c.type, sizeof c.type);
        const uint32_t serial = 0x40F5849A, address = ip(c.address);
        memcpy(frame + 4, &serial, 4);
        memcpy(frame + 24, &address, 4);
        linkSpec spec;
        memset(&spec, 0xEE, sizeof spec);
        SCOPED_TRACE(testing::Message() << c.length << " bytes, type " << c.type << ", " << c.address);
        // An ASSERT here stops a case with the wrong verdict before its byte checks run.
        ASSERT_EQ(aDiscovery_ParseServerSpec(frame, c.length, c.localRule, &spec), c.taken);
        if (c.taken) {
            // An accepted answer is copied byte for byte, including the serial number and address
            // placed in the frame.
            EXPECT_EQ(memcmp(&spec, frame, sizeof spec), 0) << "taken whole and unchanged";
        } else {
            const uint8_t* raw = reinterpret_cast<const uint8_t*>(&spec);
            EXPECT_TRUE(std::all_of(raw, raw + sizeof spec, [](uint8_t b) { return b == 0; }));
        }
    }
}

// Create zeroes every field except the type. Copy duplicates every byte. Destroy nulls the
// caller's pointer, so a second Destroy on that null pointer returns aErrParam.
TEST(LinkSpecRecord, CreateZeroesCopyDuplicatesDestroyClears) {
    linkSpec* spec = aLinkSpec_Create(TCPIP);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, TCPIP);
    EXPECT_EQ(spec->serialNumber, 0u);
    spec->ipPort = 9100;
    linkSpec* copy = aLinkSpec_Copy(*spec);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, spec, sizeof(linkSpec)), 0);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    EXPECT_EQ(spec, nullptr);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam);
    aLinkSpec_Destroy(&copy);
}

TEST(DiscoveryInterfaces, ConvertsAddressesToDottedText) {
    char buf[32];
    // The return value is the length of the text written, 10 here.
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ip("10.213.7.1"), buf, sizeof buf), 10u);
    EXPECT_STREQ(buf, "10.213.7.1");
    char small[15];
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ip("1.2.3.4"), small, sizeof small), 0u);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0);
}

// Since the callback would accept every module, a count of 0 shows that nothing is reported for
// SERIAL or for an out-of-range type.
TEST(DiscoveryEnumeration, SerialAndUnknownTypesEnumerateNothing) {
    auto never = [](const linkSpec*, bool* ok, void*) {
        *ok = true;
        return true;
    };
    EXPECT_EQ(aDiscovery_EnumerateModules(SERIAL, never, nullptr, aDISCOVERY_LOCALHOST), 0);
    EXPECT_EQ(aDiscovery_EnumerateModules(static_cast<linkType>(42), never, nullptr, aDISCOVERY_LOCALHOST), 0);
}

// Holds per-enumeration state for collect. markSuccess is what the callback reports as success,
// and stopAfterFirst makes it ask the enumeration to end.
struct Collected {
    std::vector<linkSpec> specs;
    bool markSuccess = true;
    bool stopAfterFirst = false;
};

// Copies every reported record. The value written to *success decides whether the module is
// counted, and returning false ends the enumeration (see CallbackDecidesTheCountAndTheEnd).
bool collect(const linkSpec* spec, bool* success, void* ref) {
    auto* c = static_cast<Collected*>(ref);
    c->specs.push_back(*spec);
    *success = c->markSuccess;
    return !c->stopAfterFirst;
}

// A single lab serves the whole suite: two TCP modules and one serial module. SetUp fails each
// test with the lab's error if it was not built.
class DiscoveryLab : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lab = new netlab::NetLab("module serial=40F5849A model=19 address=6 transport=tcp hb=0\n"
                                 "module serial=3C5A1B20 model=13 address=2 transport=tcp hb=0\n"
                                 "module serial=0000C0C0 transport=serial hb=0\n");
    }
    static void TearDownTestSuite() {
        delete lab;
        lab = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(lab->ok()) << lab->error(); }
    static netlab::NetLab* lab;
};
netlab::NetLab* DiscoveryLab::lab = nullptr;

// Only the two TCP modules are reported, not the serial one. Each record carries the lab's address
// and the port the simulator gives that serial number.
TEST_F(DiscoveryLab, TcpipEnumerationReportsEveryNetworkModule) {
    Collected c;
    uint8_t count = 0;
    ASSERT_TRUE(
        lab->on_host_side([&] { count = aDiscovery_EnumerateModules(TCPIP, collect, &c, aDISCOVERY_LOCALHOST); }));
    ASSERT_EQ(count, 2);
    ASSERT_EQ(c.specs.size(), 2u);
    for (const linkSpec& s : c.specs) {
        EXPECT_EQ(s.type, TCPIP);
        EXPECT_EQ(s.ipAddress, ip(lab->lab_address().c_str()));
        EXPECT_EQ(s.ipPort, *lab->sim().tcp_port(s.serialNumber));
        if (s.serialNumber == 0x40F5849A) {
            EXPECT_EQ(s.module, 6u);
            EXPECT_EQ(s.model, 19u);
        } else {
            EXPECT_EQ(s.serialNumber, 0x3C5A1B20u);
            EXPECT_EQ(s.model, 13u);
        }
    }
}

// The host-side address must be among the interfaces. With room for only one entry, at most one is
// returned.
TEST_F(DiscoveryLab, InterfaceListHoldsTheHostSideAddress) {
    uint32_t addresses[8] = {};
    uint8_t n = 0, one = 0;
    ASSERT_TRUE(lab->on_host_side([&] {
        n = aDiscovery_GetIPv4Interfaces(addresses, 8);
        uint32_t first[1];
        one = aDiscovery_GetIPv4Interfaces(first, 1);
    }));
    EXPECT_LE(one, 1);
    std::vector<uint32_t> list(addresses, addresses + n);
    EXPECT_NE(std::find(list.begin(), list.end(), ip(lab->host_address().c_str())), list.end());
}

// With success true and a stop after the first module, the count is 1. With success false, the
// callback still sees one module but the count stays 0, so the count follows the callback's
// success flag, not the number of replies.
TEST_F(DiscoveryLab, CallbackDecidesTheCountAndTheEnd) {
    Collected counted;
    counted.stopAfterFirst = true;
    Collected ignored;
    ignored.stopAfterFirst = true;
    ignored.markSuccess = false;
    uint8_t a = 9, b = 9;
    ASSERT_TRUE(lab->on_host_side([&] {
        a = aDiscovery_EnumerateModules(TCPIP, collect, &counted, aDISCOVERY_LOCALHOST);
        b = aDiscovery_EnumerateModules(TCPIP, collect, &ignored, 0);
    }));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(counted.specs.size(), 1u);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(ignored.specs.size(), 1u);
}

TEST_F(DiscoveryLab, FindModuleBySerialFirstAndMissing) {
    linkSpec* found = nullptr;
    linkSpec* first = nullptr;
    // A non-null placeholder, so that the nullptr check proves the call itself stored null.
    linkSpec* missing = reinterpret_cast<linkSpec*>(1);
    std::chrono::steady_clock::duration missingTook{};
    ASSERT_TRUE(lab->on_host_side([&] {
        found = aDiscovery_FindModule(TCPIP, 0x3C5A1B20, aDISCOVERY_LOCALHOST);
        first = aDiscovery_FindFirstModule(TCPIP, ip(lab->host_address().c_str()));
        auto t0 = std::chrono::steady_clock::now();
        missing = aDiscovery_FindModule(TCPIP, 0x12345678, aDISCOVERY_LOCALHOST);
        missingTook = std::chrono::steady_clock::now() - t0;
    }));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->serialNumber, 0x3C5A1B20u);
    EXPECT_EQ(found->ipPort, *lab->sim().tcp_port(0x3C5A1B20));
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->serialNumber, 0u);
    EXPECT_EQ(missing, nullptr);
    // A missing serial number can only be concluded once the full reply wait of about two seconds
    // has passed.
    EXPECT_GE(missingTook, 1900ms) << "a missing module is known only after the reply wait";
    // The records found are heap records and are released with aLinkSpec_Destroy.
    aLinkSpec_Destroy(&found);
    aLinkSpec_Destroy(&first);
}

// Modules that misbehave on the reply port: one answers three times, one too
// short to name itself, one with an older module's 12-byte reply, and one that
// goes on sending its reply every 5 ms after the first request, for good.
TEST(DiscoveryHostile, DuplicatesShortRepliesAndAFloodEndTheCollectionInTime) {
    netlab::NetLab lab("module serial=0000A001 model=19 address=6 transport=tcp hb=0 discovery_copies=3\n"
                       "module serial=0000A002 transport=tcp hb=0 discovery_length=7\n"
                       "module serial=0000A003 model=13 transport=tcp hb=0 discovery_length=12\n"
                       "module serial=0000A004 transport=tcp hb=0 discovery_flood=5\n");
    ASSERT_TRUE(lab.ok()) << lab.error();
    Collected c;
    uint8_t count = 0;
    std::chrono::steady_clock::duration took{};
    ASSERT_TRUE(lab.on_host_side([&] {
        auto t0 = std::chrono::steady_clock::now();
        count = aDiscovery_EnumerateModules(TCPIP, collect, &c, aDISCOVERY_LOCALHOST);
        took = std::chrono::steady_clock::now() - t0;
    }));
    std::vector<uint32_t> serials;
    for (const linkSpec& s : c.specs) serials.push_back(s.serialNumber);
    std::sort(serials.begin(), serials.end());
    // The copies from A001 and the repeats from A004 count once each, and A002's 7-byte reply is
    // refused.
    EXPECT_EQ(serials, (std::vector<uint32_t>{0xA001, 0xA003, 0xA004})) << "each module once, the short one not at all";
    EXPECT_EQ(count, 3);
    for (const linkSpec& s : c.specs) {
        if (s.serialNumber == 0xA003) {
            EXPECT_EQ(s.model, 0xFFu) << "a 12-byte reply carries no model";
        }
    }
    // Confirms the flood really happened, so the timing bound below means something.
    ASSERT_TRUE(lab.sim().wait_event("0000A004 discovery-flood", 1000ms));
    // Repeats of a known module do not extend the wait: it ends the reply wait after
    // the last new module, though the flood goes on.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5000ms) << "the flood of repeats kept the collection going";
}

// A sender that names a new module in every reply: the collection ends at its
// overall limit, or when it holds as many modules as its count can say.
TEST(DiscoveryHostile, AFloodOfNewModulesIsCutOffByTimeAndByNumber) {
    netlab::NetLab lab("module serial=00B00000 transport=tcp hb=0 discovery_flood=4:100000\n");
    ASSERT_TRUE(lab.ok()) << lab.error();
    Collected byTime, byNumber;
    uint8_t timeCount = 0, numberCount = 0;
    std::chrono::steady_clock::duration timeTook{}, numberTook{};
    ASSERT_TRUE(lab.on_host_side([&] {
        // A reply wait longer than the limit: only the limit can end this one.
        auto t0 = std::chrono::steady_clock::now();
        // Explicit ports, a 2000 ms reply wait and a 500 ms overall limit. Only the limit can end
        // this collection before the flood does.
        timeCount = aDiscovery_EnumerateTCPIPWith(collect, &byTime, aDISCOVERY_LOCALHOST, aDISCOVERY_REQUEST_PORT,
                                                  aDISCOVERY_REPLY_PORT, 2000, 500);
        timeTook = std::chrono::steady_clock::now() - t0;
        t0 = std::chrono::steady_clock::now();
        numberCount = aDiscovery_EnumerateModules(TCPIP, collect, &byNumber, aDISCOVERY_LOCALHOST);
        numberTook = std::chrono::steady_clock::now() - t0;
    }));
    EXPECT_GE(timeTook, 450ms);
    EXPECT_LT(timeTook, 2500ms) << "the overall limit did not end it";
    EXPECT_GT(byTime.specs.size(), 10u) << "the flood did arrive";
    // Fewer than 255 modules shows that time, not number, ended this collection.
    EXPECT_LT(byTime.specs.size(), 255u);
    EXPECT_EQ(timeCount, byTime.specs.size());

    // With the defaults, collection stops at 255 modules, the most a uint8_t count can report,
    // before the overall limit plus a second has passed.
    EXPECT_EQ(byNumber.specs.size(), 255u);
    EXPECT_EQ(numberCount, 255);
    EXPECT_LT(numberTook, std::chrono::milliseconds(aDISCOVERY_OVERALL_LIMIT_MS + 1000));
}

} // namespace
