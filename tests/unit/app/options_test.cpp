/*
 * Drives _get_params with argument lists, each preceded by a program path. Each run checks the
 * return code, the error texts a RecordingDisplay collects and the resulting Parameters. Most
 * cases are rows in tables that one loop runs, each labelled by its arguments through
 * SCOPED_TRACE. -X changes the global Log::package_bitmask during a scan, so the fixture zeroes it
 * around each test, and parses within one test body see each other's changes. Other tests call
 * _find_option, _get_hex_arg and _get_int_arg directly, and the last table checks the stricter
 * rules for a line that holds -U or -G.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "updater/ui/Log.h"
#include "app/Options.h"
#include "recording_display.h"

namespace {

// Keeps the display with the result so its recorded errors and infos can be checked after parsing.
struct Parsed {
    int rc;
    Parameters p;
    RecordingDisplay display;
};

// args is taken by value so the program path can be put in front. argv points into those strings,
// which live until the call returns, and ends with the null entry that argc leaves out.
void parse(Parsed& out, std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/Updater");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    out.rc = _get_params(out.display, static_cast<int>(args.size()), argv.data(), out.p);
}

// Resets Log::package_bitmask before and after each test, because parsing -X changes it as a side
// effect.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::package_bitmask = 0;
        Log::SetOutput(nullptr);
    }
    void TearDown() override { Log::package_bitmask = 0; }
};

struct ScanCase {
    std::vector<std::string> args;
    int rc;
    std::vector<std::string> errors;
    // A null check means only the return code and the error list are compared.
    std::function<bool(const Parameters&)> check;
};

} // namespace

TEST_F(OptionsTest, ScannerCases) {
    // What the Parameters look like when every token was ignored.
    auto untouched = [](const Parameters& p) {
        return p.commands.Get() == 0 && p.serialNumber == 0 && !p.override && !p.logMaskGiven && !p.helpRequested &&
               p.build.empty() && p.storageRoot.empty();
    };
    // The -d rows show hex accepted with or without 0x in either case, a value past 32 bits
    // saturating to 0xFFFFFFFF, and zero refused; the error for -d 0x shows the prefix removed
    // before the message. Matching for -t is case-sensitive and accepts USBX and RECOVERY but not
    // RECOVE, and a refused -t still sets transportGiven. -b keeps the build as text without
    // leading zeros, and -o 9600baud leaves baudRate at 0 rather than the default.
    const std::vector<ScanCase> cases = {
        {{"-d", "0x40F5849A"}, 0, {}, [](auto& p) { return p.serialNumber == 0x40F5849Au; }},
        {{"-d", "0X40F5849A"}, 0, {}, [](auto& p) { return p.serialNumber == 0x40F5849Au; }},
        {{"-d", "40f5849a"}, 0, {}, [](auto& p) { return p.serialNumber == 0x40F5849Au; }},
        {{"-d=40F5849A"}, 0, {}, [](auto& p) { return p.serialNumber == 0x40F5849Au; }},
        {{"-d", "1234567890"}, 0, {}, [](auto& p) { return p.serialNumber == 0xFFFFFFFFu; }},
        {{"-d", "0x"}, 1, {"Invalid serial number obtained from argument []"}, nullptr},
        {{"-d", "G1"}, 1, {"Invalid serial number obtained from argument [G1]"}, nullptr},
        {{"-d", "0"}, 1, {"Invalid serial number obtained from argument [0]"}, nullptr},
        {{"-d="}, 1, {"Invalid serial number obtained from argument []"}, nullptr},
        {{"-r", "0xD272031D"}, 0, {}, [](auto& p) { return p.routerSerialNumber == 0xD272031Du; }},
        {{"-r", "xyz"}, 1, {"Invalid router serial number obtained from argument [xyz]"}, nullptr},
        // A value that looks like an option is not taken: -d is dropped and -D read as a command.
        {{"-d", "-D"}, 0, {}, [](auto& p) { return p.serialNumber == 0 && p.commands.Get() == COMMAND_DISCOVER; }},
        {{"-d"}, 0, {}, untouched},
        // Unknown, ambiguous or misused tokens are dropped without a word.
        {{"-D=1"}, 0, {}, untouched},
        {{"-q"}, 0, {}, untouched},
        {{"-Bx"}, 0, {}, untouched},
        {{"-DU"}, 0, {}, untouched},
        {{"-"}, 0, {}, untouched},
        {{"---help"}, 0, {}, untouched},
        {{"-Ov"}, 0, {}, untouched},
        {{"-OVERRIDEX"}, 0, {}, untouched},
        {{"stray", "D"}, 0, {}, untouched},
        {{"-O"}, 0, {}, [](auto& p) { return p.override && p.commands.Get() == 0; }},
        {{"-OV"}, 0, {}, [](auto& p) { return p.override; }},
        {{"-OVERR"}, 0, {}, [](auto& p) { return p.override; }},
        {{"--he"}, 0, {}, [](auto& p) { return p.helpRequested && p.commands.IsSet(COMMAND_HELP); }},
        {{"-H"}, 0, {}, [](auto& p) { return p.helpRequested; }},
        // The scan ends at the first help option.
        {{"-h", "-X", "1", "-D"},
         0,
         {},
         [](auto& p) { return p.helpRequested && !p.logMaskGiven && !p.commands.IsSet(COMMAND_DISCOVER); }},
        {{"-X", "1", "-h"}, 0, {}, [](auto& p) { return p.helpRequested && p.logMaskGiven; }},
        {{"-Y", "-h"}, 0, {"Unhandled command: [-Y]"}, [](auto& p) { return p.helpRequested; }},
        {{"-Y"}, 1, {"Unhandled command: [-Y]"}, nullptr},
        {{"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J"},
         0,
         {},
         [](auto& p) {
             // Each command option adds its own bit, so the nine together give the OR of all nine.
             return p.commands.Get() ==
                    (COMMAND_LIST_BUILDS | COMMAND_LIST_LOCAL | COMMAND_DISCOVER | COMMAND_GET | COMMAND_INFO |
                     COMMAND_UPDATE | COMMAND_FINGERPRINT | COMMAND_CHECK | COMMAND_JWT);
         }},
        {{"-Z", "anything"}, 0, {}, [](auto& p) { return p.commands.Get() == COMMAND_Z; }},
        {{"-t", "TCPIP"}, 0, {}, [](auto& p) { return p.transport == 2u && p.transportGiven; }},
        {{"-t", "TCP"}, 0, {}, [](auto& p) { return p.transport == 2u; }},
        {{"-t", "USBX"}, 0, {}, [](auto& p) { return p.transport == 1u && p.transportGiven; }},
        {{"-t", "RECOVERY"}, 0, {}, [](auto& p) { return p.transport == 0xFFu; }},
        {{"-t", "FOO"},
         1,
         {"Invalid transport type:[FOO]\nMust be one of the following: USB, TCPIP, RECOVER"},
         [](auto& p) { return p.transport == 0u && p.transportGiven; }},
        {{"-t", "usb"},
         1,
         {"Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER"},
         nullptr},
        {{"-t", "RECOVE"},
         1,
         {"Invalid transport type:[RECOVE]\nMust be one of the following: USB, TCPIP, RECOVER"},
         nullptr},
        {{"-b", "00123"}, 0, {}, [](auto& p) { return p.build == "123"; }},
        {{"-b", "0"}, 0, {}, [](auto& p) { return p.build == "0"; }},
        {{"-b", "4294967295"}, 0, {}, [](auto& p) { return p.build == "4294967295"; }},
        {{"-o", "9600"}, 0, {}, [](auto& p) { return p.baudRate == 9600u; }},
        {{"-o", "9600baud"}, 0, {}, [](auto& p) { return p.baudRate == 0u; }},
        {{},
         0,
         {},
         [](auto& p) {
             // With no arguments the defaults are baud 115200, ueiBytesLoad on, transport 1 (the
             // same value -t USBX gives) and the log file Updater.log.
             return p.baudRate == 115200u && p.ueiBytesLoad && p.transport == 1u && p.logFile == "Updater.log";
         }},
        {{"-m", "0"}, 0, {}, [](auto& p) { return !p.ueiBytesLoad; }},
        {{"-m", "false"}, 0, {}, [](auto& p) { return !p.ueiBytesLoad; }},
        {{"-m", "truest"}, 0, {}, [](auto& p) { return p.ueiBytesLoad; }},
        {{"-m", "10"}, 0, {}, [](auto& p) { return p.ueiBytesLoad; }},
        {{"-i", "/tmp/x", "-f", "a.bird", "-s", "/dev/ttyUSB0", "-u", "http://127.0.0.1:1/cgi/u", "-k", "k.log", "-l",
          "msg", "-e", "-n"},
         0,
         {},
         [](auto& p) {
             // Each value option stores its text unchanged, and -e and -n only set flags.
             return p.storageRoot == "/tmp/x" && p.birdFile == "a.bird" && p.serialPort == "/dev/ttyUSB0" &&
                    p.serverUrl == "http://127.0.0.1:1/cgi/u" && p.logFile == "k.log" && p.logMessage == "msg" &&
                    p.echo && p.nFlag;
         }},
        // The two-hyphen options match by prefix among themselves; one hyphen never reaches them.
        {{"--json", "-D"}, 0, {}, [](auto& p) { return p.json && p.commands.Get() == COMMAND_DISCOVER; }},
        {{"--j", "-B"}, 0, {}, [](auto& p) { return p.json && p.commands.Get() == COMMAND_LIST_BUILDS; }},
        {{"-json"}, 0, {}, [](auto& p) { return !p.json && !p.nFlag; }},
        {{"--json=1", "-D"}, 0, {}, [](auto& p) { return !p.json; }},
        {{"--"}, 0, {}, untouched},
        // --version ends the scan as help does: nothing after it is read or can fail.
        {{"--version", "-d", "G1", "-D"},
         0,
         {},
         [](auto& p) { return p.versionRequested && p.commands.Get() == 0 && !p.helpRequested; }},
        {{"--v"}, 0, {}, [](auto& p) { return p.versionRequested; }},
        {{"-D", "--json", "-h", "--version"},
         0,
         {},
         [](auto& p) { return p.json && p.helpRequested && !p.versionRequested; }},
        // A rejected option fails the parse but the scan still reads the rest.
        {{"-d", "G1", "-D"},
         1,
         {"Invalid serial number obtained from argument [G1]"},
         [](auto& p) { return p.commands.IsSet(COMMAND_DISCOVER); }},
    };
    for (const auto& c : cases) {
        std::string label;
        for (auto& a : c.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        Parsed out;
        parse(out, c.args);
        EXPECT_EQ(out.rc, c.rc);
        EXPECT_EQ(out.display.errors, c.errors);
        EXPECT_TRUE(out.display.infos.empty());
        if (c.check) {
            EXPECT_TRUE(c.check(out.p));
        }
        // appName is the last part of the program path: /usr/local/bin/Updater gives Updater.
        EXPECT_EQ(out.p.appName, "Updater");
    }
}

TEST_F(OptionsTest, LogMaskAppliesAtOnceOrNotAtAll) {
    Parsed ok;
    // The mask takes effect during the parse itself, not afterwards.
    parse(ok, {"-X", "0x400"});
    EXPECT_EQ(ok.rc, 0);
    EXPECT_TRUE(ok.p.logMaskGiven);
    EXPECT_EQ(Log::package_bitmask, 0x400u);

    Parsed decimal;
    // The mask is not reset between these two parses, so decimal 65536, which is 0x10000, is
    // combined with the 0x400 already set, giving 0x10400.
    parse(decimal, {"-X=65536"});
    EXPECT_EQ(Log::package_bitmask, 0x10400u);

    // A value with leftover characters leaves the mask untouched but still counts as given; the
    // scan goes on to -D and the return code stays 0.
    Log::package_bitmask = 0;
    Parsed bad;
    parse(bad, {"-X", "12ab", "-D"});
    EXPECT_EQ(bad.rc, 0);
    EXPECT_TRUE(bad.p.logMaskGiven);
    EXPECT_EQ(Log::package_bitmask, 0u);
    EXPECT_TRUE(bad.p.commands.IsSet(COMMAND_DISCOVER));
    EXPECT_EQ(bad.display.errors,
              std::vector<std::string>{"Invalid format for \"-X\" parameter, unprocessed characters [ab]"});
}

TEST_F(OptionsTest, LogLinesOfTheScanFollowTheMaskSetDuringIt) {
    // -X switches logging on for the rest of the scan, so the prefix note of a later
    // -d and the parameter dump both appear.
    char* buffer = nullptr;
    size_t size = 0;
    FILE* sink = open_memstream(&buffer, &size);
    Log::SetOutput(sink);
    Parsed out;
    // -d 0x1F is read after -X has set the mask, so its note about the prefix is logged.
    parse(out, {"-X", "0x10001", "-d", "0x1F"});
    std::fflush(sink);
    const std::string text(buffer, size);
    // Output is detached from the stream before the stream is closed and its buffer freed.
    Log::SetOutput(nullptr);
    std::fclose(sink);
    std::free(buffer);
    // The dump lists every argv entry, the program path included, on its own tab-indented line
    // after a blank line.
    EXPECT_EQ(text, "Discarding '0x' serial number prefix\n"
                    "\nApplication parameters:[Updater]\n"
                    "\t[/usr/local/bin/Updater]\n\t[-X]\n\t[0x10001]\n\t[-d]\n\t[0x1F]\n");
}

TEST(OptionMatching, ExactPrefixAndAmbiguous) {
    // The length is passed separately from the name; here it is always the whole name.
    auto find = [](const char* name) { return _find_option(name, static_cast<unsigned>(std::strlen(name))); };
    EXPECT_STREQ(kOptionTable[find("-o")].text, "-o"); // exact beats the -OVERRIDE prefix
    EXPECT_STREQ(kOptionTable[find("-OVERRIDE")].text, "-OVERRIDE");
    // --h matches --help by prefix.
    EXPECT_STREQ(kOptionTable[find("--h")].text, "--help");
    // -- is a prefix of --help, --json and --version alike, and the lookup gives no match for it.
    EXPECT_EQ(find("--"), OPTION_NO_MATCH);
    // -x matches nothing even though -X is an option, so matching is case-sensitive.
    EXPECT_EQ(find("-x"), OPTION_NO_MATCH);
    EXPECT_EQ(find("-help"), OPTION_NO_MATCH); // one hyphen: --help is not a candidate
}

TEST(ValueConversion, HexAndDecimal) {
    struct Case {
        const char* text;
        bool hex;
        uint32_t value;
        int consumed; // -1: end left untouched
    };
    // Both converters saturate at 0xFFFFFFFF, with end past every digit. Refused text returns 0
    // and leaves end alone, while empty text returns 0 with end at the text. Neither accepts a 0x
    // prefix, a leading space or a sign.
    const Case cases[] = {
        {"40F5849A", true, 0x40F5849Au, 8},
        {"ff", true, 0xFFu, 2},
        {"", true, 0, 0},
        {"G1", true, 0, -1},
        {"0x12", true, 0, -1},
        {" 12", true, 0, -1},
        {"123456789", true, 0xFFFFFFFFu, 9},
        {"1234", false, 1234, 4},
        {"12a", false, 0, -1},
        {"-5", false, 0, -1},
        {"4294967296", false, 0xFFFFFFFFu, 10},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // end starts at a local sentinel, so a converter that never writes it can be told apart
        // from one that stops at the start of the text.
        char sentinel = 0;
        char* end = &sentinel;
        uint32_t got = c.hex ? _get_hex_arg(c.text, &end) : _get_int_arg(c.text, &end);
        EXPECT_EQ(got, c.value);
        char* expectedEnd = c.consumed < 0 ? &sentinel : const_cast<char*>(c.text) + c.consumed;
        EXPECT_EQ(end, expectedEnd);
    }
    // With no end pointer, both return 0 even for valid digits.
    EXPECT_EQ(_get_hex_arg("12", nullptr), 0u);
    EXPECT_EQ(_get_int_arg("12", nullptr), 0u);
}

// A command line that writes firmware (-U, -G) must say exactly what it means: a build
// number that is not one, a token the scanner could not use, or an empty server address
// is refused before anything runs. Other commands keep skipping such tokens silently.
TEST_F(OptionsTest, TyposNeverReachACommandThatWrites) {
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::vector<std::string> errors;
    };
    // A build number is refused for any command when it holds anything but digits or exceeds
    // 4294967295, and an empty -u is refused the same way. Each skipped-token message names the
    // token and its fault: unknown, needs a value, or takes no value. A value starting with a
    // hyphen counts as missing, so -b -5 gives two errors. Without -U or -G the same tokens pass
    // silently, and -X leftovers are reported without failing the parse.
    const std::vector<Case> cases = {
        // Build numbers, for every command: the value is named.
        {{"-U", "-d", "1F", "-b", "11OO"}, 1, {"Invalid build number obtained from argument [11OO]"}},
        {{"-G", "-d", "1F", "-b", "abc"}, 1, {"Invalid build number obtained from argument [abc]"}},
        {{"-U", "-d", "1F", "-b=-5"}, 1, {"Invalid build number obtained from argument [-5]"}},
        {{"-U", "-d", "1F", "-b", "99999999999"}, 1, {"Invalid build number obtained from argument [99999999999]"}},
        {{"-U", "-d", "1F", "-b", "4294967296"}, 1, {"Invalid build number obtained from argument [4294967296]"}},
        {{"-U", "-d", "1F", "-b", ""}, 1, {"Invalid build number obtained from argument []"}},
        {{"-U", "-d", "1F", "-b", " 12"}, 1, {"Invalid build number obtained from argument [ 12]"}},
        {{"-U", "-d", "1F", "-b", "+12"}, 1, {"Invalid build number obtained from argument [+12]"}},
        {{"-B", "-d", "1F", "-b", "12x"}, 1, {"Invalid build number obtained from argument [12x]"}},
        {{"-U", "-d", "1F", "-u", ""}, 1, {"Invalid update server address obtained from argument []"}},
        {{"-J", "-d", "1F", "-u="}, 1, {"Invalid update server address obtained from argument []"}},
        // Skipped tokens, only where -U or -G is on the line (before or after them).
        {{"-U", "-d", "1F", "--bulid", "5210"}, 1, {"Unknown option [--bulid]"}},
        {{"-G", "-d", "1F", "-x", "-OVERRIDE=1"}, 1, {"Unknown option [-x]", "Option [-OVERRIDE=1] takes no value"}},
        {{"-d", "1F", "-b", "-U"}, 1, {"Option [-b] needs a value"}},
        {{"-d", "1F", "-U", "-b", "-5"}, 1, {"Option [-b] needs a value", "Unknown option [-5]"}},
        {{"-U", "-d", "1F", "-f"}, 1, {"Option [-f] needs a value"}},
        {{"-d", "-U"}, 1, {"Option [-d] needs a value"}},
        {{"-U", "-d", "1F", "-"}, 1, {"Unknown option [-]"}},
        {{"-G", "-U", "-d", "1F", "-D=1"}, 1, {"Option [-D=1] takes no value"}},
        {{"-B", "-d", "1F", "-x", "-b", "-D=1", "-u"}, 0, {}},
        {{"-D", "-q", "-b"}, 0, {}},
        // Still accepted: prefixes, long serial numbers, -X with leftovers, stray words.
        {{"-U", "-d", "123456789", "-OV", "-b", "007", "stray"}, 0, {}},
        {{"-U", "-d", "1F", "-X", "12ab"}, 0, {"Invalid format for \"-X\" parameter, unprocessed characters [ab]"}},
        // Help ends the scan before anything can be refused.
        {{"-U", "-q", "-h"}, 0, {}},
    };
    for (const auto& c : cases) {
        std::string label;
        for (auto& a : c.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        Parsed out;
        parse(out, c.args);
        EXPECT_EQ(out.rc, c.rc);
        EXPECT_EQ(out.display.errors, c.errors);
    }
    // The accepted line is parsed again to check what it stored: 007 becomes 7, the nine-digit
    // serial saturates, and -OV is taken as a prefix of -OVERRIDE.
    Parsed ok;
    parse(ok, {"-U", "-d", "123456789", "-OV", "-b", "007", "stray"});
    EXPECT_EQ(ok.p.build, "7");
    EXPECT_EQ(ok.p.serialNumber, 0xFFFFFFFFu);
    EXPECT_TRUE(ok.p.override);
}
