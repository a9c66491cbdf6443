// Every member of the system entity against a simulated module: each reaches
// its own option code (a module that refuses every option answers each with
// a code of its own), with its value's width (the module refuses a write of
// the wrong width, and reads come back whole).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "lib/object/SystemClass.h"
#include "tests/unit/object/private_sim_lab.h"
#include "tests/unit/object/sim_module.h"

namespace {

using namespace std::chrono_literals;
using Corvane::Velmarine::SystemClass;

// Serials of the two lab modules, matching the serial= keys in kLab; serialText(kPlain) gives the
// "5150A001" that prefixes the plain module's event lines.
constexpr uint32_t kPlain = 0x5150A001;
constexpr uint32_t kRefusing = 0x5150A002;
// The refusing module answers option n with error code kDenyBase + n.
constexpr uint8_t kDenyBase = 64;

using Setter = aErr (*)(SystemClass&, uint32_t value);
using Getter = aErr (*)(SystemClass&, uint32_t* value);

// One row per SystemClass member, built by the ENTRY_ macros from VELMARINE_SYSTEM_OPTIONS; set
// and get wrap each typed member behind a uint32_t signature so one parameterised test covers
// members of every type.
struct Entry {
    const char* name;
    uint8_t option;
    Setter set;     // writes the value, or takes the action; null when read-only
    Getter get;     // null when write-only or an action
    bool call;      // an action: the module logs it instead of a value
    bool array;     // a byte string of elements; set and get move one element
    uint32_t value; // what the write test writes: as wide as the value's type
};

// Narrows a pattern whose bytes all differ to T's width: an 8-bit unsigned T gives 0xF7 and a
// 16-bit one 0xE1F7. A byte dropped or added on the way to the module and back then changes the
// value read back.
template <class T> constexpr uint32_t widest() {
    return static_cast<uint32_t>(static_cast<T>(0xA5C3E1F7u));
}

// The temporary is value-initialised, so a read that fails without storing leaves 0; the error
// code is returned whatever was stored.
#define ENTRY_GETTER(get, T)                                                                                           \
    [](SystemClass& s, uint32_t* out) {                                                                                \
        T v{};                                                                                                         \
        const aErr e = s.get(&v);                                                                                      \
        *out = static_cast<uint32_t>(v);                                                                               \
        return e;                                                                                                      \
    }
// Narrows the uint32_t to T before the call, so the member receives its own type and the module
// sees a write of that type's width.
#define ENTRY_SETTER(set, T) [](SystemClass& s, uint32_t v) { return s.set(static_cast<T>(v)); }
// Read-only entries carry value 0; no test uses it, because set is null.
#define ENTRY_GET(get, option, T) Entry{#get, option, nullptr, ENTRY_GETTER(get, T), false, false, 0},
#define ENTRY_SET(set, option, T) Entry{#set, option, ENTRY_SETTER(set, T), nullptr, false, false, widest<T>()},
#define ENTRY_SET_GET(set, get, option, T)                                                                             \
    Entry{#set, option, ENTRY_SETTER(set, T), ENTRY_GETTER(get, T), false, false, widest<T>()},
// Ignores the value; with call set, MovesItsValueWhole waits for a "call n" event instead of a
// "set" line.
#define ENTRY_CALL(call, option)                                                                                       \
    Entry{#call, option, [](SystemClass& s, uint32_t) { return s.call(); }, nullptr, true, false, 0},
// Writes a one-element array and reads back with room for four elements; the read reports the
// element only when exactly one came back, and 0xFFFFFFFF for any other count.
#define ENTRY_BYTES(set, get, option, T)                                                                               \
    Entry{#set,                                                                                                        \
          option,                                                                                                      \
          [](SystemClass& s, uint32_t v) {                                                                             \
              const T one = static_cast<T>(v);                                                                         \
              return s.set(&one, 1);                                                                                   \
          },                                                                                                           \
          [](SystemClass& s, uint32_t* out) {                                                                          \
              T got[4] = {};                                                                                           \
              uint32_t count = 0;                                                                                      \
              const aErr e = s.get(got, 4, &count);                                                                    \
              *out = count == 1 ? static_cast<uint32_t>(got[0]) : 0xFFFFFFFFu;                                         \
              return e;                                                                                                \
          },                                                                                                           \
          false,                                                                                                       \
          true,                                                                                                        \
          widest<T>()},

// Each ENTRY_ macro ends in a comma, so the option list expands into consecutive initializers; the
// trailing comma is legal in an array initializer.
const Entry kEntries[] = {VELMARINE_SYSTEM_OPTIONS(ENTRY_GET, ENTRY_SET, ENTRY_SET_GET, ENTRY_CALL, ENTRY_BYTES)};

// Builds "option:code" pairs joined by commas for the refusing module's deny= key; option 12, for
// example, yields "12:76".
std::string denyList() {
    std::string list;
    for (const Entry& e : kEntries)
        list += (list.empty() ? "" : ",") + std::to_string(e.option) + ":" + std::to_string(kDenyBase + e.option);
    return list;
}

// Two hex digits per byte, low byte first, for width bytes: 0xA5C3E1F7 at width 4 gives
// "F7E1C3A5", and 0xF7 at width 1 gives "F7".
std::string hexBytes(uint32_t value, size_t width) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < width; ++i) { // least significant byte first, as arrays travel
        std::snprintf(b, sizeof b, "%02X", (value >> (8 * i)) & 0xFF);
        s += b;
    }
    return s;
}

// Readings the plain module gives: those of its description below, and the
// lab's fixed readings of a module's supply.
const std::map<uint8_t, uint32_t> kReadings = {
    {1, 6},       {7, 0x02030405}, {8, 19},          {9, kPlain},  {12, 5000000},    {14, 6},
    {21, 250000}, {23, 41000},     {25, 12000000},   {26, 300000}, {27, 35500},      {28, 21000},
    {29, 1},      {33, 10000000},  {40, 0x00010000}, {43, 1001},   {45, 0x1234ABCD},
};

// The fixture is parameterised by Entry and passes itself to PrivateSimLab, which provides the sim
// member the tests connect through.
class SystemOptions : public PrivateSimLab<SystemOptions, ::testing::TestWithParam<Entry>> {
public:
    // The plain module's keys are what its read-only options report: address, version, model,
    // serial, build and features reappear in kReadings under options 1, 7, 8, 9, 43 and 45. The
    // second module refuses every listed option with its own code.
    inline static const std::string kLab =
        "module serial=5150A001 model=19 address=6 version=0x02030405 build=1001 features=0x1234ABCD "
        "name=\"Options\" transport=tcp hb=0\n"
        "module serial=5150A002 address=8 transport=tcp hb=0 deny=" +
        denyList() + "\n";
};

// Eight upper-case hex digits plus the terminator; kPlain becomes "5150A001".
std::string serialText(uint32_t serial) {
    char b[9];
    std::snprintf(b, sizeof b, "%08X", serial);
    return b;
}

// Each option is refused with a different code, so a member wired to the wrong option number
// returns the wrong code, and both directions are checked.
TEST_P(SystemOptions, ReachesItsOwnOption) {
    const Entry& e = GetParam();
    auto m = objtest::connectTo(*sim, kRefusing);
    SystemClass sys;
    sys.init(m.get(), 0);
    // For option 12, for example, the expected code is 64 + 12 = 76.
    const auto expected = static_cast<aErr>(kDenyBase + e.option);
    if (e.set) {
        EXPECT_EQ(e.set(sys, e.value), expected) << "write";
    }
    // Only the returned code matters here; the value read is not checked.
    uint32_t read = 0;
    if (e.get) {
        EXPECT_EQ(e.get(sys, &read), expected) << "read";
    }
}

TEST_P(SystemOptions, MovesItsValueWhole) {
    const Entry& e = GetParam();
    auto m = objtest::connectTo(*sim, kPlain);
    SystemClass sys;
    sys.init(m.get(), 0);
    const std::string who = serialText(kPlain) + " ";
    if (e.set) {
        ASSERT_EQ(e.set(sys, e.value), aErrNone) << "write";
        // The event line the module logs for the write. An action gives "call n". A byte array
        // below 0x100 shows one byte, e.g. "set n bytes=F7", and a 32-bit element shows four:
        // "bytes=F7E1C3A5". A scalar shows the value in decimal.
        const std::string event =
            e.call    ? "call " + std::to_string(e.option)
            : e.array ? "set " + std::to_string(e.option) + " bytes=" + hexBytes(e.value, e.value > 0xFF ? 4 : 1)
                      : "set " + std::to_string(e.option) + " " + std::to_string(e.value);
        // Lines are prefixed by the module's serial text and a space, and the test waits up to
        // five seconds for the module to log them.
        EXPECT_TRUE(sim->wait_event(who + event, 5000ms)) << event;
    }
    if (e.get) {
        uint32_t read = 0;
        ASSERT_EQ(e.get(sys, &read), aErrNone) << "read";
        // Written values must come back unchanged. Read-only values are compared only when
        // kReadings lists them; any other read-only option only has to succeed.
        if (e.set) {
            EXPECT_EQ(read, e.value) << "read back";
        } else if (auto it = kReadings.find(e.option); it != kReadings.end()) {
            EXPECT_EQ(read, it->second);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Every, SystemOptions, ::testing::ValuesIn(kEntries),
                         [](const ::testing::TestParamInfo<Entry>& info) { return std::string(info.param.name); });

} // namespace
