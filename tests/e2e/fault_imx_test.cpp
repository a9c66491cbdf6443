// Fault matrix for i.MX recovery: `-U -t RECOVER` against the i.MX boot ROM of the
// USB lab (on USB-HID, or on a pseudo-terminal), whose recovery loader then shows
// up on USB as a module and takes the firmware through its upgrade entity, while
// one fault strikes: in the ROM's conversation, in the loader's firmware phase, on
// the update server or on the store's disk. A second run brings the module to the
// new firmware: in the same lab when the chip is still waiting in its ROM, else
// after the board was reset into its ROM (a new lab), as a user does after a
// failed recovery.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fault_matrix.h"
#include "tests/e2e/imx_recovery_lab.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using namespace fault_e2e;
using namespace imxlab;

// Marks the end of a run's output on both standard output and standard error.
const std::string kSplit = "@@ run ended, status ";

enum class Where { Hid, Pty, Loader };

struct ImxCase {
    Where where; // the ROM's line, or the loader's firmware phase (the ROM on HID)
    Fault fault;
    std::string romKeys;    // --imx keys of the ROM
    std::string loaderKeys; // keys of the module the recovery loader becomes
    int status;             // exit status of the run that meets the fault
    std::vector<std::string> shown;
    double maxSeconds;
    bool resetBoard;        // the chip is left outside its ROM: the second run needs a reset board
    const char* label = ""; // tells apart two cases of one fault in one place
};

std::string imx_case_name(const ::testing::TestParamInfo<ImxCase>& info) {
    const char* where[] = {"Hid_", "Pty_", "Loader_"};
    return where[int(info.param.where)] + std::string(fault_name(info.param.fault)) + info.param.label;
}

// One run of the lab: the first run's output and exit status, how long it took,
// and what the script printed after it.
struct LabRun {
    ProcessResult all;
    std::string first; // standard output and error of the first updater run
    int firstStatus = -1;
    double firstSeconds = 0;
    std::string rest; // standard output and error after the first run
};

class ImxFaults : public ::testing::TestWithParam<ImxCase>, protected Lab {
protected:
    void SetUp() override {
        // Big enough for the full disk to refuse it after taking the default image.
        createLab(tmp.path(), GetParam().fault == Fault::DiskFull ? 20000 : 3000, false);
        ASSERT_TRUE(healthy.start(catalog));
    }

    std::string port() const { return GetParam().where == Where::Pty ? (tmp.path() / "rom-tty").string() : "USB"; }

    std::string updater(const std::string& url) const {
        return shell_quoted(UPDATER_BIN) + " -U -t RECOVER -s " + shell_quoted(port()) + " -i " +
               shell_quoted(store.string()) + " -u " + shell_quoted(url) + " -X 0x10010000";
    }

    // Runs `first` (a shell command) in a lab with the case's faults, timed, then
    // `after` in the same lab.
    LabRun run_lab(const std::string& first, const std::string& after, bool faults) {
        const ImxCase& c = GetParam();
        std::string rom = "loader=DEADDEAD";
        if (c.where == Where::Pty) rom += " tty=" + port();
        if (faults) rom += " " + c.romKeys;
        std::string script = "start=$(date +%s%N)\n" + first + "; status=$?\n" +
                             "echo \"elapsed_ms $(( ($(date +%s%N) - start) / 1000000 ))\"\n"
                             "echo \"" +
                             kSplit + "$status\"; echo \"" + kSplit + "$status\" >&2\n" + after;
        ProcessOptions o;
        o.timeout = 200s;
        o.workingDirectory = tmp.path().string();
        LabRun r;
        r.all = run_process({kUsbSim, "--events", (tmp.path() / "events").string(), "--usb",
                             loaderModule() + " " + (faults ? c.loaderKeys : ""), "--imx", rom, "--", "/bin/sh", "-c",
                             script},
                            o);
        const size_t outSplit = r.all.out.find(kSplit), errSplit = r.all.err.find(kSplit);
        if (outSplit == std::string::npos) return r;
        r.first =
            r.all.out.substr(0, outSplit) + (errSplit == std::string::npos ? r.all.err : r.all.err.substr(0, errSplit));
        r.firstStatus = std::stoi(r.all.out.substr(outSplit + kSplit.size()));
        r.rest = r.all.out.substr(outSplit) + (errSplit == std::string::npos ? "" : r.all.err.substr(errSplit));
        const size_t elapsed = r.all.out.find("elapsed_ms ");
        if (elapsed != std::string::npos) r.firstSeconds = std::stod(r.all.out.substr(elapsed + 11)) / 1000;
        return r;
    }

    std::vector<uint8_t> flashed() const {
        const std::string text = file_text(flash / "DEADDEAD-60000000.bin");
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    std::string events() const { return file_text(tmp.path() / "events"); }

    server_e2e::TempDir tmp{"fault-imx"};
    server_e2e::UpdateServer healthy;
};

TEST_P(ImxFaults, EndsClearlyInTimeKeepsTheStoreWholeAndASecondRunRecovers) {
    const ImxCase& c = GetParam();
    server_e2e::UpdateServer dying;
    std::string firstUrl = healthy.url();
    if (c.fault == Fault::ServerDies) {
        ASSERT_TRUE(dying.start(catalog, {"--fault", "die", "--fault-op", "bird"}));
        firstUrl = dying.url();
    }
    std::string first = updater(firstUrl);
    if (c.fault == Fault::DiskFull) {
        std::string wrapped;
        for (const auto& w : on_small_disk({}, store, 32, 16, tmp.path() / "disk", {"/bin/sh", "-c", first}))
            wrapped += shell_quoted(w) + " ";
        first = wrapped;
    }
    const std::string clearFlash = "rm -rf " + shell_quoted(flash.string()) + "/*\n";
    std::string after;
    if (c.fault == Fault::VanishesAndReturns) { // the ROM is back by itself, freshly powered
        const std::string events = shell_quoted((tmp.path() / "events").string());
        after = shell_wait_until("grep -q '^1FC90130 power-up' " + events + " || [ $(grep -c '^1FC90130 rom-plug' " +
                                     events + ") -ge 2 ]",
                                 10);
    }
    if (c.fault == Fault::NeverReturns)
        after = "t=$(date +%s%N); " + updater(healthy.url()) +
                "; echo \"@@ while gone: $? in_ms $(( ($(date +%s%N) - t) / 1000000 ))\"\n";
    if (!c.resetBoard) after += clearFlash + updater(healthy.url()) + "\n";

    LabRun r = run_lab(first, after, true);
    ASSERT_FALSE(r.all.timedOut) << r.all.out << r.all.err;
    ASSERT_GE(r.firstStatus, 0) << r.all.out << r.all.err;
    SCOPED_TRACE(r.first);
    EXPECT_EQ(r.firstStatus, c.status);
    for (const auto& line : c.shown) EXPECT_TRUE(contains(r.first, line)) << "missing: " << line;
    EXPECT_LT(r.firstSeconds, c.maxSeconds);
    RecordProperty("first_run_seconds", std::to_string(r.firstSeconds));
    EXPECT_EQ(store_problems((c.fault == Fault::DiskFull ? tmp.path() / "disk" : store) / "updater", catalog), "");
    if (c.fault == Fault::NeverReturns) {
        const size_t gone = r.rest.find("@@ while gone: ");
        ASSERT_NE(gone, std::string::npos) << r.rest;
        EXPECT_EQ(r.rest.substr(gone + 15, 1), "1") << r.rest;
        EXPECT_LT(std::stod(r.rest.substr(r.rest.find("in_ms ", gone) + 6)) / 1000, 30) << r.rest;
        EXPECT_TRUE(contains(r.rest, "Could not get Device Identifier")) << r.rest;
    }
    if (HasFailure()) ADD_FAILURE() << "what the lab saw:\n" << events();

    // The second run brings the module to the new firmware.
    std::string second = r.rest, secondAll = r.all.out + r.all.err;
    int secondStatus = r.all.exitStatus;
    if (c.resetBoard) {
        fs::remove_all(flash);
        fs::create_directories(flash);
        LabRun fresh = run_lab(updater(healthy.url()), "", false);
        ASSERT_FALSE(fresh.all.timedOut);
        second = fresh.first;
        secondAll = fresh.all.out + fresh.all.err;
        secondStatus = fresh.firstStatus;
    }
    EXPECT_EQ(secondStatus, 0) << secondAll;
    EXPECT_TRUE(contains(second, "Update time: ")) << second;
    EXPECT_EQ(flashed(), firmware) << secondAll;
    EXPECT_EQ(store_problems(store / "updater", catalog), "");
}

const std::string kNoId = "Could not get Device Identifier";
const std::string kNoLoader = "Error loading liveloader.";
const std::string kAgain =
    "Power the module off and on so that it starts in its boot ROM, then run the recovery again.";

// A ROM exchange waits 100 ms for its answer and a silent ROM is asked five times;
// the loader's firmware phase waits 1000 ms per missing answer and tries a block
// five times; finding the started loader on USB takes up to 15 one-second rounds
// (a healthy recovery takes a few seconds).
const ImxCase kImxCases[] = {
    // The status after the first loader file never comes.
    {Where::Hid,
     Fault::DroppedReply,
     "drop_reply=1:write",
     "",
     1,
     {"Loader Transfer Unsuccessful", kNoLoader, kNoId},
     20,
     false},
    // An answer of the loader's upgrade entity in the firmware's second piece is lost.
    {Where::Loader, Fault::DroppedReply, "", "drop_reply=17:95", 0, {"  Retry 1", "Update time: "}, 40, true},
    // The status report of the second loader file arrives damaged.
    {Where::Hid,
     Fault::CorruptedFrame,
     "corrupt_reply=2:write",
     "",
     1,
     {"Loader Transfer Unsuccessful", kNoLoader, kNoId},
     20,
     false},
    // Line noise ahead of the status of the first loader file.
    {Where::Pty,
     Fault::CorruptedFrame,
     "corrupt_reply=1:write",
     "",
     1,
     {"Loader Transfer Unsuccessful", kNoLoader, kNoId},
     20,
     false},
    {Where::Loader,
     Fault::ByteSumMismatch,
     "",
     "bad_upgrade_sum=5",
     1,
     {"  Retry 4", "Failed to transfer firmware", "Update time: "},
     60,
     true},
    // Power lost at the third data report of the first loader file.
    {Where::Hid, Fault::VanishesAndReturns, "vanish=3:1500", "", 1, {kNoLoader, kNoId, kAgain}, 20, false},
    // Power lost after the second piece of loader data on the line: the terminal
    // goes, and is back with a fresh ROM behind the same path.
    {Where::Pty, Fault::VanishesAndReturns, "power_cut=4:300", "", 1, {kNoLoader, kNoId, kAgain}, 20, false},
    // Power lost while the recovery loader writes the firmware: the loader lived in
    // RAM, so the chip is back in its ROM and takes the recovery again.
    {Where::Loader,
     Fault::VanishesAndReturns,
     "",
     "power_cut=40:300",
     1,
     {"Failed to transfer firmware", kAgain},
     60,
     false,
     "WhileWriting"},
    // Power lost while the fingerprint step connects to the started loader: the
    // half-made connection must be closed before the USB context is renewed.
    {Where::Loader,
     Fault::VanishesAndReturns,
     "",
     "power_cut=8:300",
     1,
     {"Could not connect to device.", kNoId, kAgain},
     40,
     false,
     "WhileConnecting"},
    {Where::Hid, Fault::NeverReturns, "vanish=3", "", 1, {kNoLoader, kNoId}, 20, true},
    // The server dies while sending the default recovery image, which the
    // fingerprint step fetches without a word on the console.
    {Where::Hid, Fault::ServerDies, "", "", 1, {"Existing loader device not found. Downloading.", kNoId}, 20, false},
    // The default image fits on the disk, the module's recovery build does not.
    {Where::Hid, Fault::DiskFull, "", "", 1, {"Failed to write file with 6", "Failed to load bird file"}, 40, true},
};

INSTANTIATE_TEST_SUITE_P(Matrix, ImxFaults, ::testing::ValuesIn(kImxCases), imx_case_name);

} // namespace
