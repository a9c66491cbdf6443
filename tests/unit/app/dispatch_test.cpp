/*
 * Tests run_updater, the command-line entry point, by feeding it argument vectors and a factory
 * that builds a FakeUpdater whose calls are logged as text lines in a vector the fixture shares.
 * DispatchTest::run puts a program name first, appends -i with a temporary root unless told not
 * to, and captures standard error around the call. It also notes whether the factory was called
 * and with which URL, directory and display. Each test then checks four things against expected
 * values: the call log, the lines in RecordingDisplay, the captured usage text and the exit
 * status. Replies are set on the fixture's `answers` before run, which copies them into each new
 * fake; the log settings are reset around every test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/Dispatch.h"
#include "app/JsonOutput.h"
#include "updater/ui/Log.h"
#include "build_config.h"
#include "recording_display.h"
#include "tests/support/temp_dir.h"
#include "updater/DeviceInfo.h"

namespace {

// Stands in for the updater: records each call with its arguments and answers as told.
class FakeUpdater : public UpdaterCommands {
public:
    // A reference to the fixture's vector, so the fake made inside the factory and the fixture
    // read the same log; the vector must outlive every fake built from it.
    std::vector<std::string>& calls;
    Fingerprint fingerprint{};
    // When false, Get_Fingerprint leaves its out parameter untouched and returns false.
    bool fingerprintOk = true;
    // The build number Download_Firmware returns; the tests expect a run that gets 0 here to end
    // with status 1.
    uint32_t downloaded = 0;
    bool updateOk = true;
    bool recoverOk = true;
    std::vector<DeviceInfo> devices;
    BuildList builds;
    std::string token;

    explicit FakeUpdater(std::vector<std::string>& log) : calls(log) {}

    void Set_UEIBytes_Load(bool enable) override { record("Set_UEIBytes_Load", enable); }
    // The comma operator logs the call first and then returns a copy of builds, keeping each
    // override on one line.
    BuildList Get_BuildList(uint32_t serial) override { return record("Get_BuildList", hex(serial)), builds; }
    BuildList Get_BuildListLocal(uint32_t serial) override { return record("Get_BuildListLocal", hex(serial)), builds; }
    std::string Get_JWT(uint32_t serial) override { return record("Get_JWT", hex(serial)), token; }
    // Both flags are logged as true or false, so the expected line
    // "Download_Firmware(40F5849A,,false,false)" shows an empty build string and two cleared
    // flags.
    uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override, bool noCal) override {
        record("Download_Firmware", hex(serial), build, override, noCal);
        return downloaded;
    }
    bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& bird, uint8_t module, uint32_t router,
                         bool override) override {
        record("Update_Firmware", hex(serial), build, bird, module, hex(router), override);
        return updateOk;
    }
    bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                          const std::string& bird, bool override) override {
        record("Recover_Firmware", port, build, baud, hex(serial), bird, override);
        return recoverOk;
    }
    bool Get_Fingerprint(Fingerprint& f, const std::string& port, uint32_t serial, const std::string& bird,
                         uint32_t baud, bool reset) override {
        record("Get_Fingerprint", port, hex(serial), bird, baud, reset);
        // The fingerprint is copied only on success, so on failure the caller's struct keeps
        // whatever it held before.
        if (fingerprintOk) f = fingerprint;
        return fingerprintOk;
    }
    std::vector<DeviceInfo> Discover_Devices(uint32_t linkType) override {
        return record("Discover_Devices", linkType), devices;
    }
    std::vector<DeviceInfo> Discover_VMNetwork_Devices(uint32_t router, uint32_t linkType) override {
        return record("Discover_VMNetwork_Devices", hex(router), linkType), devices;
    }

private:
    // Formats a 32-bit value as eight zero-padded uppercase hex digits, so 0xABCD becomes
    // "0000ABCD", the form every serial and router takes in the expected lines; 16 bytes fit the
    // eight digits and the terminator.
    static std::string hex(uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", v);
        return text;
    }
    // Non-template overloads win over the template on an exact match, so strings pass through,
    // bool prints as true or false, and other values go through std::to_string, where a uint8_t
    // module of 0 is promoted and prints as "0".
    static std::string text(const std::string& s) { return s; }
    static std::string text(const char* s) { return s; }
    static std::string text(bool b) { return b ? "true" : "false"; }
    template <typename T> static std::string text(T v) { return std::to_string(v); }
    // Builds one log line of the form name(arg,arg,...).
    template <typename... A> void record(const char* name, const A&... args) {
        std::string line = name;
        line += "(";
        // The fold below puts a comma before every argument but the first; record("Get_JWT",
        // "0000ABCD") gives "Get_JWT(0000ABCD)", and a call with no arguments gives "name()".
        bool first = true;
        ((line += (first ? "" : ",") + text(args), first = false), ...);
        line += ")";
        calls.push_back(line);
    }
};

// Fixture that owns the temporary root, the shared call log, the recording display and the
// captured standard error for one test.
class DispatchTest : public ::testing::Test {
protected:
    TempDir tmp{"updater-dispatch"};
    // Taken once from the temporary directory; every run without its own -i points the updater
    // here.
    std::string root = tmp.path().string();
    std::vector<std::string> calls;
    RecordingDisplay display;
    std::string stderrText;
    // Answers the fake gives; set before run().
    FakeUpdater answers{calls};
    std::string madeWithUrl, madeWithDirectory;
    // run never clears this flag, so tests that loop over cases reset it themselves before
    // checking that nothing was made.
    bool made = false;
    // A --json run hands the updater its own display, which keeps standard output clean.
    bool displayWrapped = false;

    // A failed temporary directory aborts the test here, before any run writes under it; the
    // bitmask starts at 0 so one test's log mask cannot leak into the next.
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        Log::package_bitmask = 0;
    }
    // Both log settings are put back after each test, so a run in one test leaves no log state for
    // the next.
    void TearDown() override {
        Log::package_bitmask = 0;
        Log::SetOutput(nullptr);
    }

    // Runs one command line; adds -i <temp root> unless told not to.
    int run(std::vector<std::string> args, bool withRoot = true) {
        // -i and the root go after the test's own options; tests that pass false give their own -i
        // or check runs that never reach the store.
        if (withRoot) {
            args.push_back("-i");
            args.push_back(root);
        }
        args.insert(args.begin(), "Updater");
        std::vector<char*> argv;
        // a.data() yields writable pointers into the strings held by args, which live until run
        // returns; the trailing null follows the argv convention and is left out of argc below.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Called by run_updater when it needs an updater; it notes the URL and directory and hands
        // back a new fake carrying the current replies.
        UpdaterFactory factory = [this](const std::string& url, const std::string& dir, UpdaterDisplayInterface& d) {
            made = true;
            madeWithUrl = url;
            madeWithDirectory = dir;
            // A plain run must pass the fixture's display through unchanged, while a run with
            // displayWrapped set must pass some other display.
            EXPECT_EQ(&d == &display, !displayWrapped);
            auto f = std::make_unique<FakeUpdater>(calls);
            f->fingerprint = answers.fingerprint;
            f->fingerprintOk = answers.fingerprintOk;
            f->downloaded = answers.downloaded;
            f->updateOk = answers.updateOk;
            f->recoverOk = answers.recoverOk;
            f->devices = answers.devices;
            f->builds = answers.builds;
            f->token = answers.token;
            return f;
        };
        // Usage and help text are written to standard error, so it is captured around the call and
        // kept in stderrText for the checks.
        testing::internal::CaptureStderr();
        // argc counts the program name and the arguments but not the terminating null pointer.
        int rc = run_updater(static_cast<int>(argv.size() - 1), argv.data(), display, factory);
        stderrText = testing::internal::GetCapturedStderr();
        return rc;
    }

    // The first line of every run, built from the build-date macro so the test follows the build
    // it runs in.
    std::string version() const { return std::string("Updater (Version: 2.12.1 ") + UPDATER_BUILD_DATE + ")"; }
    // The directory the updater is expected to create under the root and hand to the factory.
    std::string storage() const { return root + "/updater"; }
};

using Lines = std::vector<std::string>;

} // namespace

// No arguments, an option that is not a command, and a stray word all end with status 0: version
// line, one more info line, short usage and no updater made.
TEST_F(DispatchTest, NoCommandPrintsVersionCopyrightShortUsage) {
    for (const auto& args : {Lines{}, Lines{"-X", "1"}, Lines{"stray"}}) {
        display = RecordingDisplay();
        EXPECT_EQ(run(args, false), 0);
        ASSERT_EQ(display.infos.size(), 2u);
        EXPECT_EQ(display.infos[0], version());
        EXPECT_NE(display.infos[1].find("Corvane"), std::string::npos);
        // rfind with position 0 only matches at the start, so this checks that the usage text
        // begins with the heading.
        EXPECT_EQ(stderrText.rfind("\nApplication Usage:\n", 0), 0u);
        EXPECT_EQ(stderrText.find("Parameters to commands"), std::string::npos);
        EXPECT_FALSE(made);
    }
}

// -h ends the run before any command or store creation even when -D and -G come first; adding -X 0
// also brings the extended section.
TEST_F(DispatchTest, HelpWinsOverCommandsAndSkipsTheStore) {
    EXPECT_EQ(run({"-D", "-G", "-h"}), 0);
    EXPECT_FALSE(made);
    EXPECT_TRUE(calls.empty());
    EXPECT_NE(stderrText.find("Parameters to commands"), std::string::npos);
    EXPECT_EQ(stderrText.find("Extended Parameters"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(storage()));

    display = RecordingDisplay();
    EXPECT_EQ(run({"-X", "0", "--help"}), 0);
    EXPECT_NE(stderrText.find("Extended Parameters"), std::string::npos);
}

// Each bad argument ends with status 1 and exactly three display lines in order: the error, the
// version line and the second info line, followed by the short usage.
TEST_F(DispatchTest, RejectedOptionEndsTheRunWithShortUsage) {
    struct Case {
        Lines args;
        std::string error;
    };
    const Case cases[] = {
        {{"-d", "0x", "-D"}, "Invalid serial number obtained from argument []"},
        {{"-d", "G1", "-D"}, "Invalid serial number obtained from argument [G1]"},
        {{"-t", "FOO", "-D"}, "Invalid transport type:[FOO]\nMust be one of the following: USB, TCPIP, RECOVER"},
        {{"-Y"}, "Unhandled command: [-Y]"},
        // Nothing is made, so nothing is downloaded and no module is opened.
        {{"-G", "-U", "-d", "40F5849A", "-b", "11OO"}, "Invalid build number obtained from argument [11OO]"},
        {{"-U", "-d", "40F5849A", "--bulid", "5210"}, "Unknown option [--bulid]"},
        {{"-G", "-d", "40F5849A", "-u", ""}, "Invalid update server address obtained from argument []"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        made = false;
        display = RecordingDisplay();
        EXPECT_EQ(run(c.args), 1);
        // display.all keeps every line in order, each with its level prefix, E: for errors and I:
        // for information.
        EXPECT_EQ(display.all.size(), 3u);
        EXPECT_EQ(display.all[0], "E:" + c.error);
        EXPECT_EQ(display.all[1], "I:" + version());
        EXPECT_NE(display.all[2].find("Corvane"), std::string::npos);
        EXPECT_EQ(stderrText.rfind("\nApplication Usage:\n", 0), 0u);
        EXPECT_EQ(stderrText.find("Parameters to commands"), std::string::npos);
        EXPECT_FALSE(made);
    }
}

// -I with -u makes the updater with that URL and the store directory, creates that directory and
// calls nothing after the version line.
TEST_F(DispatchTest, StorageDirectoryIsCreatedAndHandedOver) {
    EXPECT_EQ(run({"-I", "-u", "http://127.0.0.1:9/cgi/u"}), 0);
    EXPECT_TRUE(made);
    EXPECT_EQ(madeWithUrl, "http://127.0.0.1:9/cgi/u");
    EXPECT_EQ(madeWithDirectory, storage());
    // stat confirms the path exists and is a directory, not merely that something was created.
    struct stat st {};
    ASSERT_EQ(stat(storage().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(calls.empty()); // -I, -C and -Z do nothing after the version line
    EXPECT_EQ(display.infos, Lines{version()});

    made = false;
    // Without -u the factory receives the build's default server URL.
    EXPECT_EQ(run({"-C", "-Z", "x"}), 0);
    EXPECT_TRUE(made);
    EXPECT_EQ(madeWithUrl, UPDATER_DEFAULT_SERVER_URL);
}

TEST_F(DispatchTest, StorageDirectoryThatCannotBeCreated) {
    // A regular file is placed where a directory would be needed, so no directory can be created
    // below it.
    const std::string file = root + "/plain";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // withRoot is false so the only -i is the one under the file; the run fails before the factory
    // is called.
    EXPECT_EQ(run({"-D", "-i", file + "/sub"}, false), 1);
    EXPECT_EQ(display.errors, Lines{"Could not find updater directory at " + file + "/sub/updater"});
    EXPECT_FALSE(made);
}

TEST_F(DispatchTest, Fingerprint) {
    // -N without -s fails at once with no call made.
    EXPECT_EQ(run({"-N"}), 1);
    EXPECT_EQ(display.errors, Lines{"Must specify the serial port used for connecting"});
    EXPECT_TRUE(calls.empty());

    display = RecordingDisplay();
    answers.fingerprint.words[0] = 0x11;
    answers.fingerprint.words[3] = 0xCAFEF00D;
    // The expected call shows -s, -o and -f passed through with reset true; the four fingerprint
    // words print as eight-digit hex inside brackets.
    EXPECT_EQ(run({"-N", "-s", "/dev/ttyUSB0", "-o", "9600", "-f", "l.bird", "-d", "1234"}), 0);
    EXPECT_EQ(calls, Lines{"Get_Fingerprint(/dev/ttyUSB0,DEADDEAD,l.bird,9600,true)"});
    EXPECT_EQ(display.infos, (Lines{version(), "[ 00000011 00000000 00000000 CAFEF00D ]"}));

    // A silent chip fails the run unless a later command ends it.
    calls.clear();
    display = RecordingDisplay();
    answers.fingerprintOk = false;
    EXPECT_EQ(run({"-N", "-s", "/dev/ttyUSB0"}), 1);
    EXPECT_EQ(display.errors, Lines{"Got no response from chip"});

    // ... and a good download after it does not hide that failure.
    answers.downloaded = 9;
    // The failed fingerprint from -N still sets status 1 even though the download of build 9
    // succeeds.
    EXPECT_EQ(run({"-N", "-G", "-d", "1", "-s", "/dev/ttyUSB0"}), 1);

    calls.clear();
    // With discovery after a failed fingerprint the run ends 0; the call log also shows the
    // default baud 115200 and an empty file name when -o and -f are absent.
    EXPECT_EQ(run({"-N", "-D", "-s", "/dev/ttyUSB0"}), 0);
    EXPECT_EQ(calls, (Lines{"Get_Fingerprint(/dev/ttyUSB0,DEADDEAD,,115200,true)", "Discover_Devices(1)"}));
}

// -G without -d gives two error lines and makes no call.
TEST_F(DispatchTest, GetNeedsADevice) {
    EXPECT_EQ(run({"-G", "-U"}), 1);
    EXPECT_EQ(display.errors, (Lines{"-G must specify a specific device via -d", "--help for usage information"}));
    EXPECT_TRUE(calls.empty());
}

// Each case traces the download answer to the status: 7 and 99528558 are nonzero and give 0, while
// 0 gives 1. No -b means an empty build string and the "Latest build" lines, and -O sets the
// override flag.
TEST_F(DispatchTest, GetAnnouncesAndReportsTheDownload) {
    struct Case {
        Lines args;
        uint32_t downloaded;
        Lines infos; // after the version line
        std::string call;
        int rc;
    };
    const Case cases[] = {
        {{"-G", "-d", "40F5849A"},
         7,
         {"Retrieving firmware for device with serial number 40F5849A", "No build specified", "Using Latest build"},
         "Download_Firmware(40F5849A,,false,false)",
         0},
        {{"-G", "-d", "40F5849A", "-b", "99528558", "-O"},
         99528558,
         {"Retrieving firmware for device with serial number 40F5849A", "Retrieving firmware build 99528558"},
         "Download_Firmware(40F5849A,99528558,true,false)",
         0},
        // "abc" is refused before this point (RejectedOptionEndsTheRunWithShortUsage); 0 is asked for.
        {{"-b", "0", "-G", "-d", "40F5849A"},
         0,
         {"Retrieving firmware for device with serial number 40F5849A", "Retrieving firmware build 0"},
         "Download_Firmware(40F5849A,0,false,false)",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        calls.clear();
        display = RecordingDisplay();
        // The factory copies this answer when the updater is made, so it must be set before run.
        answers.downloaded = c.downloaded;
        EXPECT_EQ(run(c.args), c.rc);
        Lines infos = {version()};
        infos.insert(infos.end(), c.infos.begin(), c.infos.end());
        EXPECT_EQ(display.infos, infos);
        EXPECT_EQ(calls, Lines{c.call});
    }
}

// The build number the download returns, 4242, is the one passed to Update_Firmware, with -r
// passed as the router and Set_UEIBytes_Load(true) coming first.
TEST_F(DispatchTest, UpdateAfterGetUsesTheBuildJustStored) {
    answers.downloaded = 4242;
    EXPECT_EQ(run({"-G", "-U", "-d", "40F5849A", "-r", "D272031D"}), 0);
    EXPECT_EQ(calls, (Lines{"Download_Firmware(40F5849A,,false,false)", "Set_UEIBytes_Load(true)",
                            "Update_Firmware(40F5849A,4242,,0,D272031D,false)"}));

    // A failed download ends the run: the update would otherwise write whatever else
    // the store holds, firmware the user did not ask for, and the run would end 0.
    calls.clear();
    display.errors.clear();
    answers.downloaded = 0;
    // A download that returns 0 stops the run after that single call and ends with the error as
    // the last line.
    EXPECT_EQ(run({"-G", "-U", "-d", "40F5849A"}), 1);
    EXPECT_EQ(calls, (Lines{"Download_Firmware(40F5849A,,false,false)"}));
    EXPECT_EQ(display.errors.back(), "The download failed; the module was not updated");
}

// Update goes through Update_Firmware, while -t RECOVER goes through Recover_Firmware with the
// port, a baud that defaults to 115200 and serial 0 when -d is absent. A failed call gives status
// 1 with no error line, and -U without a device fails after Set_UEIBytes_Load.
TEST_F(DispatchTest, UpdateAndRecover) {
    struct Case {
        Lines args;
        bool ok;
        Lines calls;
        int rc;
        Lines errors;
    };
    const Case cases[] = {
        {{"-U", "-d", "2181F0EE", "-b", "12", "-f", "f.bird", "-OVERRIDE", "-m", "0"},
         true,
         {"Set_UEIBytes_Load(false)", "Update_Firmware(2181F0EE,12,f.bird,0,00000000,true)"},
         0,
         {}},
        {{"-U", "-d", "2181F0EE", "-t", "TCPIP"},
         false,
         {"Set_UEIBytes_Load(true)", "Update_Firmware(2181F0EE,0,,0,00000000,false)"},
         1,
         {}},
        {{"-U"}, true, {"Set_UEIBytes_Load(true)"}, 1, {"Must specify the specific device to be updated"}},
        {{"-U", "-t", "RECOVER", "-s", "/dev/ttyUSB1", "-o", "57600", "-b", "5"},
         true,
         {"Set_UEIBytes_Load(true)", "Recover_Firmware(/dev/ttyUSB1,5,57600,00000000,,false)"},
         0,
         {}},
        {{"-U", "-t", "RECOVER", "-s", "USB", "-d", "2181F0EE", "-f", "r.bird"},
         false,
         {"Set_UEIBytes_Load(true)", "Recover_Firmware(USB,0,115200,2181F0EE,r.bird,false)"},
         1,
         {}},
    };
    for (const auto& c : cases) {
        // The last expected call labels any failure with the case it came from.
        SCOPED_TRACE(c.calls.back());
        calls.clear();
        display = RecordingDisplay();
        answers.updateOk = answers.recoverOk = c.ok;
        EXPECT_EQ(run(c.args), c.rc);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(display.errors, c.errors);
    }
}

// The link type passed to discovery and the heading follow -t: none or USB gives 1, TCPIP gives 2
// and RECOVER falls back to 1. -r switches to the network search with link type 0 unless -t is
// given, and -D takes precedence over -U and -B.
TEST_F(DispatchTest, DiscoverChoosesTheSearchAndHeading) {
    struct Case {
        Lines args;
        std::string searching;
        std::string call;
        std::string heading;
    };
    const Case cases[] = {
        {{"-D"}, "Searching for Velmarine devices", "Discover_Devices(1)", "Discovered Devices: (USB)"},
        {{"-D", "-t", "TCPIP"},
         "Searching for Velmarine devices",
         "Discover_Devices(2)",
         "Discovered Devices: (TCPIP)"},
        {{"-D", "-t", "RECOVER"},
         "Searching for Velmarine devices",
         "Discover_Devices(1)",
         "Discovered Devices: (USB)"},
        {{"-D", "-r", "D272031D"},
         "Searching for Velmarine Network devices connected to D272031D",
         "Discover_VMNetwork_Devices(D272031D,0)",
         "Discovered Devices: (Unknown)"},
        {{"-D", "-r", "D272031D", "-t", "USB"},
         "Searching for Velmarine Network devices connected to D272031D",
         "Discover_VMNetwork_Devices(D272031D,1)",
         "Discovered Devices: (USB)"},
        // Discovery takes precedence and the serial number plays no part in it.
        {{"-U", "-B", "-D", "-d", "1"},
         "Searching for Velmarine devices",
         "Discover_Devices(1)",
         "Discovered Devices: (USB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        calls.clear();
        display = RecordingDisplay();
        EXPECT_EQ(run(c.args), 0);
        EXPECT_EQ(calls, Lines{c.call});
        // The fake returns no devices, so every case ends with the indented "No devices found."
        // line.
        EXPECT_EQ(display.infos, (Lines{version(), c.searching, c.heading, "    No devices found."}));
    }
}

// -B, -L and -J without -d each give one error line, the short usage and no updater call.
TEST_F(DispatchTest, ListingsNeedASerialNumber) {
    struct Case {
        const char* option;
        std::string error;
    };
    for (const Case& c : {Case{"-B", "Error must supply a serial number for the List Builds command"},
                          Case{"-L", "Error must supply a serial number for the List Local Builds command"},
                          Case{"-J", "Error must supply a serial number for the Get JWT command"}}) {
        display = RecordingDisplay();
        EXPECT_EQ(run({c.option}), 1);
        EXPECT_EQ(display.errors, Lines{c.error});
        EXPECT_EQ(stderrText.rfind("\nApplication Usage:\n", 0), 0u);
        EXPECT_TRUE(calls.empty());
    }
}

// -d abcd is read as hex and shown as 0000ABCD; each listed row pads build and version to fifteen
// characters around a tab.
TEST_F(DispatchTest, ListingsShowWhatTheUpdaterReturns) {
    answers.builds = {{"101", "1.0.0"}};
    answers.token = "h.p.s";
    struct Case {
        const char* option;
        std::string call;
        Lines shown;
    };
    const Lines buildRows = {"Build List for device [0000ABCD]:\n", "Build          \tVersion        ",
                             "101            \t1.0.0          "};
    for (const Case& c :
         {Case{"-B", "Get_BuildList(0000ABCD)", buildRows}, Case{"-L", "Get_BuildListLocal(0000ABCD)", buildRows},
          Case{"-J", "Get_JWT(0000ABCD)", {"h.p.s"}}}) {
        calls.clear();
        display = RecordingDisplay();
        EXPECT_EQ(run({c.option, "-d", "abcd"}), 0);
        EXPECT_EQ(calls, Lines{c.call});
        Lines infos = {version()};
        infos.insert(infos.end(), c.shown.begin(), c.shown.end());
        EXPECT_EQ(display.infos, infos);
    }

    // A refused request still ends the run with 0; the updater has said why.
    answers.builds.clear();
    calls.clear();
    display = RecordingDisplay();
    EXPECT_EQ(run({"-B", "-d", "abcd"}), 0);
    EXPECT_EQ(display.infos.back(), "No builds found for device [0000ABCD]");
}

// --version ends the run with only the version line even next to a serial that would be rejected,
// or with --json; the shortened --vers is given the same result.
TEST_F(DispatchTest, VersionLineAloneWinsOverEverything) {
    for (const auto& args :
         {Lines{"--version"}, Lines{"-D", "--version", "-d", "G1"}, Lines{"--json", "-B", "--vers"}}) {
        display = RecordingDisplay();
        EXPECT_EQ(run(args, false), 0);
        EXPECT_EQ(display.all, Lines{"I:" + version()});
        EXPECT_TRUE(stderrText.empty()) << stderrText;
        EXPECT_FALSE(made);
    }
}

// Standard output of a --json run is one document, whatever happens; every other line
// goes to standard error (the error level), and the exit status is the one without --json.
TEST_F(DispatchTest, JsonRunWritesOneDocument) {
    // These replies are shared by every case below; the build list is given as 101 then 102 and is
    // expected back in the document as 102 then 101.
    answers.builds = {{"101", "1.0.0"}, {"102", "1.1.0"}};
    answers.token = "h.p.s";
    answers.fingerprint.words[0] = 0x0400A001;
    answers.fingerprint.words[3] = 7;
    DeviceInfo device;
    device.spec.type = USB;
    device.spec.serialNumber = 0x40F5849A;
    answers.devices = {device};
    struct Case {
        Lines args;
        int status;
        Lines calls;
        std::string document;
        std::string error; // one of the lines on standard error
    };
    // Fingerprint fragment reused by the case where a fingerprint and a listing share one
    // document.
    const std::string fp = R"("serialPort":"/dev/ttyX","fingerprint":["0400A001","00000000","00000000","00000007"])";
    const Case cases[] = {
        {{"-B", "-d", "abcd", "--json"},
         0,
         {"Get_BuildList(0000ABCD)"},
         R"({"serial":"0000ABCD","builds":[{"build":102,"version":"1.1.0"},{"build":101,"version":"1.0.0"}]})",
         version()},
        {{"--json", "-L", "-d", "abcd"},
         0,
         {"Get_BuildListLocal(0000ABCD)"},
         R"({"serial":"0000ABCD","builds":[{"build":102,"version":"1.1.0"},{"build":101,"version":"1.0.0"}]})",
         version()},
        {{"--json", "-J", "-d", "abcd"}, 0, {"Get_JWT(0000ABCD)"}, R"({"serial":"0000ABCD","token":"h.p.s"})", ""},
        {{"--json", "-D", "-t", "TCPIP"},
         0,
         {"Discover_Devices(2)"},
         R"({"linkType":"TCPIP","devices":[{"serial":"40F5849A","linkType":"USB","model":0,"modelName":"Unknown",)"
         R"("moduleAddress":0,"routerAddress":0,"version":"0.0.0","build":0,"name":""}]})",
         "Searching for Velmarine devices"},
        // A fingerprint and a listing in one run share the document.
        {{"--json", "-N", "-s", "/dev/ttyX", "-J", "-d", "1"},
         0,
         {"Get_Fingerprint(/dev/ttyX,DEADDEAD,,115200,true)", "Get_JWT(00000001)"},
         "{" + fp + R"(,"serial":"00000001","token":"h.p.s"})",
         ""},
        // The listing needs a device: the usage goes to standard error as always.
        {{"--json", "-B"}, 1, {}, "{}", "Error must supply a serial number for the List Builds command"},
        {{"--json", "-N"}, 1, {}, "{}", "Must specify the serial port used for connecting"},
        // Commands that have no document, and no command at all, are refused before anything runs.
        {{"--json", "-U", "-d", "1"}, 1, {}, "{}", "--json works only with the commands -D, -B, -L, -J and -N"},
        {{"--json", "-G", "-B", "-d", "1"}, 1, {}, "{}", "--json works only with the commands -D, -B, -L, -J and -N"},
        {{"--json", "-D", "-I"}, 1, {}, "{}", "--json works only with the commands -D, -B, -L, -J and -N"},
        {{"--json"}, 1, {}, "{}", "--json works only with the commands -D, -B, -L, -J and -N"},
        // A command line that was not understood.
        {{"--json", "-D", "-d", "G1"}, 1, {}, "{}", "Invalid serial number obtained from argument [G1]"},
    };
    // The joined arguments label each case in failure output.
    for (const Case& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        calls.clear();
        display = RecordingDisplay();
        // A --json run must hand the factory a display other than the fixture's, and the check
        // inside the factory enforces this.
        displayWrapped = true;
        EXPECT_EQ(run(c.args), c.status);
        EXPECT_EQ(calls, c.calls);
        ASSERT_EQ(display.infos.size(), 1u) << "standard output holds the document and nothing else";
        EXPECT_EQ(JsonDocument::parse(display.infos[0]), JsonDocument::parse(c.document)) << display.infos[0];
        EXPECT_EQ(display.all.back(), "I:" + display.infos[0]) << "the document comes last";
        // With standard output kept for the document, the version line must appear among the
        // error-level lines.
        EXPECT_NE(std::find(display.errors.begin(), display.errors.end(), version()), display.errors.end());
        if (!c.error.empty()) {
            EXPECT_NE(std::find(display.errors.begin(), display.errors.end(), c.error), display.errors.end());
        }
    }

    // A chip that does not answer: a null fingerprint and status 1, as without --json.
    answers.fingerprintOk = false;
    display = RecordingDisplay();
    EXPECT_EQ(run({"--json", "-N", "-s", "/dev/ttyX"}), 1);
    ASSERT_EQ(display.infos.size(), 1u);
    EXPECT_EQ(JsonDocument::parse(display.infos[0]),
              JsonDocument::parse(R"({"serialPort":"/dev/ttyX","fingerprint":null})"));
    EXPECT_EQ(display.errors.back(), "Got no response from chip");

    // Help is for people: it ignores --json.
    displayWrapped = false;
    display = RecordingDisplay();
    EXPECT_EQ(run({"--json", "-D", "-h"}), 0);
    EXPECT_EQ(display.infos.size(), 2u);
    EXPECT_NE(stderrText.find("Parameters to commands"), std::string::npos);
}
