// Ctrl-C and SIGTERM in the middle of the work: the operation stops at its next safe
// point, one line on standard error says where the module (or the store) was left and
// what to run, the exit status is 128 + the signal, and running the same command again
// finishes the job. A second signal ends the run at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/lpc_recovery_fixture.h"
#include "tests/e2e/update_support.h"
#include "tools/birdtool/birdwriter.h"

namespace {

using namespace std::chrono_literals;
using namespace update_e2e;

constexpr const char* kSerial = "40F5849A";
const std::string kUsbSim = TEST_BINARY_DIR "/sim/usb/velmarine-usbsim";

// Shell text that starts the Updater with args in the background (output into
// DIR/<tag>.out and .err), waits until its output (either stream) holds `mark` (at most
// 60 s), sends it the signals (kill -s <name>, 0.2 s apart: sent back to back they would
// merge into one while the first is pending), waits for it and writes its exit status to
// DIR/<tag>.status. The program is started by the script, so that it runs inside
// whatever lab the script runs in.
std::string interrupted_run(const std::vector<std::string>& args, const fs::path& dir, const std::string& tag,
                            const std::string& mark, const std::vector<std::string>& signals) {
    const std::string out = quoted((dir / (tag + ".out")).string()), err = quoted((dir / (tag + ".err")).string());
    std::string script = quoted(UPDATER_BIN);
    for (const auto& a : args) script += " " + quoted(a);
    script += " >" + out + " 2>" + err + " & pid=$!; n=0; ";
    script += "until cat " + out + " " + err + " | grep -qF -- " + quoted(mark) +
              " || [ $n -ge 1200 ]; do sleep 0.05; n=$((n+1)); done; ";
    for (size_t i = 0; i < signals.size(); ++i)
        script += (i ? "sleep 0.2; kill -s " : "kill -s ") + signals[i] + " $pid; ";
    script += "wait $pid; echo $? >" + quoted((dir / (tag + ".status")).string());
    return script;
}

// The same command run to its end: DIR/<tag>.out, .err and .status.
std::string plain_run(const std::vector<std::string>& args, const fs::path& dir, const std::string& tag) {
    std::string script = quoted(UPDATER_BIN);
    for (const auto& a : args) script += " " + quoted(a);
    script += " >" + quoted((dir / (tag + ".out")).string()) + " 2>" + quoted((dir / (tag + ".err")).string()) +
              "; echo $? >" + quoted((dir / (tag + ".status")).string());
    return script;
}

struct Outcome {
    std::string out, err, status;
};

Outcome outcome(const fs::path& dir, const std::string& tag) {
    Outcome o{read_text(dir / (tag + ".out")), read_text(dir / (tag + ".err")), read_text(dir / (tag + ".status"))};
    while (!o.status.empty() && o.status.back() == '\n') o.status.pop_back();
    return o;
}

// Ten firmware blocks of 256 bytes, one after the other from address 0, so the
// update has places to stop between them.
constexpr int kBlocks = 10;

std::vector<uint8_t> write_multi_block_bird(const fs::path& path) {
    birdwriter::BirdSpec spec;
    spec.blocks.push_back(birdwriter::loaderBlock(0x10000000, pattern(100, 1)));
    std::vector<uint8_t> all;
    for (int i = 0; i < kBlocks; ++i) {
        const std::vector<uint8_t> part = pattern(256, 10 + i);
        spec.blocks.push_back(birdwriter::firmwareBlock(static_cast<uint32_t>(i * 256), part));
        all.insert(all.end(), part.begin(), part.end());
    }
    spec.blocks.push_back(birdwriter::descriptorBlock(1200, "2.11.0", 0x40F5849A, "VM-Temp-4"));
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(birdwriter::write_file(path.string(), birdwriter::make_bird(spec)));
    return all;
}

class Interrupt : public UpdateRootTest {
protected:
    Interrupt() : UpdateRootTest("interrupt-e2e-", kSerial) {}
    std::vector<std::string> update_args(const fs::path& bird) const {
        return {"-U", "-d", kSerial, "-f", bird.string(), "-i", (root / "store").string()};
    }
    bool transfer_recorded() const {
        return fs::exists(root / "store" / "updater" / kSerial / ".settings") &&
               contains(settings(), "LATEST_TRANSFER");
    }
};

// Over TCP/IP the module answers each block's announcement late, so the signal lands
// while blocks are going out; the update stops after the block in flight.
TEST_F(Interrupt, UpdateOverTcpStopsBetweenBlocksAndARerunCompletesIt) {
    const fs::path bird = root / "in" / "fw.bird";
    const std::vector<uint8_t> firmware = write_multi_block_bird(bird);
    // 0x5F is the upgrade entity, 7 its status answer to a block's announcement.
    netlab::NetLab lab(std::string("module serial=") + kSerial +
                           " model=19 address=6 version=2.10.4 build=1001 transport=tcp hb=0 late=150:95:7\n",
                       {"--flash-dir", (root / "flash").string()});
    ASSERT_TRUE(lab.ok()) << lab.error();

    for (const char* signal : {"INT", "TERM"}) {
        SCOPED_TRACE(signal);
        std::vector<std::string> argv = lab.host_prefix();
        argv.insert(argv.end(),
                    {"/bin/sh", "-c",
                     interrupted_run(update_args(bird), root, "cut", "Transferring firmware block 3 of 10", {signal})});
        ProcessOptions o;
        o.timeout = 120s;
        ProcessResult r = run_process(argv, o);
        ASSERT_FALSE(r.timedOut);
        const Outcome cut = outcome(root, "cut");
        EXPECT_EQ(cut.status, std::string(signal) == "INT" ? "130" : "143") << cut.out << cut.err;
        EXPECT_TRUE(contains(cut.err, "Interrupted: the update stopped after firmware block ")) << cut.err;
        EXPECT_TRUE(contains(cut.err, "of 10; the module is left in its loader without complete firmware; run the "
                                      "same -U command again to complete the update"))
            << cut.err;
        EXPECT_EQ(count(cut.err, "Interrupted:"), 1u) << cut.err;
        EXPECT_FALSE(contains(cut.out, "Transferring firmware block 10 of 10")) << cut.out;
        EXPECT_FALSE(transfer_recorded());
    }

    std::vector<std::string> argv = lab.host_prefix();
    argv.push_back(UPDATER_BIN);
    const auto args = update_args(bird);
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions o;
    o.timeout = 120s;
    ProcessResult again = run_process(argv, o);
    ASSERT_FALSE(again.timedOut);
    EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;
    EXPECT_EQ(flash(), firmware);
    EXPECT_TRUE(transfer_recorded());
}

// On USB the interrupted run and the rerun share one lab, so the module the rerun finds
// is the one the first run left in its loader.
TEST_F(Interrupt, UpdateOverUsbStopsBetweenBlocksAndARerunCompletesIt) {
    const fs::path bird = root / "in" / "fw.bird";
    const std::vector<uint8_t> firmware = write_multi_block_bird(bird);
    const std::string script =
        interrupted_run(update_args(bird), root, "cut", "Transferring firmware block 3 of 10", {"INT"}) + "; " +
        plain_run(update_args(bird), root, "again");
    ProcessOptions o;
    o.timeout = 150s;
    ProcessResult r =
        run_process({kUsbSim, "--usb",
                     std::string("serial=") + kSerial +
                         " product=0x13 version=2.10.4 build=1001 reboot_ms=300 late=150:95:7 flash_dir=" +
                         (root / "flash").string(),
                     "--", "/bin/sh", "-c", script},
                    o);
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    const Outcome cut = outcome(root, "cut"), again = outcome(root, "again");
    EXPECT_EQ(cut.status, "130") << cut.out << cut.err;
    EXPECT_TRUE(contains(cut.err, "Interrupted: the update stopped after firmware block ")) << cut.err;
    EXPECT_EQ(again.status, "0") << again.out << again.err;
    EXPECT_EQ(flash(), firmware);
    EXPECT_TRUE(transfer_recorded());
}

// A download cut short leaves no temporary file and no record behind.
TEST_F(Interrupt, DownloadStopsAndLeavesTheStoreAsItWas) {
    ASSERT_TRUE(server_e2e::make_build(root / "catalog", kSerial, 200, "2.15.1", 4096));
    server_e2e::UpdateServer server;
    ASSERT_TRUE(server.start(root / "catalog", {"--fault", "drip", "--fault-op", "bird", "--drip-rate", "200"}));
    const std::vector<std::string> args = {
        "-G", "-d", kSerial, "-b", "200", "-u", server.url(), "-i", (root / "store").string()};
    ProcessOptions o;
    o.timeout = 60s;
    ProcessResult r =
        run_process({"/bin/sh", "-c", interrupted_run(args, root, "cut", "Build 200 is valid", {"INT"})}, o);
    ASSERT_FALSE(r.timedOut);
    const Outcome cut = outcome(root, "cut");
    EXPECT_EQ(cut.status, "130") << cut.out << cut.err;
    EXPECT_TRUE(contains(cut.err, "Interrupted: the download of build 200 was stopped and its temporary file "
                                  "removed; the store is as it was; run the same -G command again to download it"))
        << cut.err;
    // The device entry holds what it held before the download began: its record and nothing else.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "store" / "updater" / kSerial))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{".settings"});
    EXPECT_FALSE(contains(settings(), "LATEST_DOWNLOAD")) << settings();
}

} // namespace

// LPC recovery: the flash is written in chunks over a paced serial line; a signal ends
// the recovery after the chunk in flight, and the chip, reset into its boot ROM, takes
// the same recovery again. A second signal does not wait for the chip: sent during a
// long erase, it ends the run before anything more is said.
TEST_F(LpcRecovery, InterruptStopsBetweenChunksAndARerunAfterResetRecovers) {
    const auto a = randomBytes(16384, 1), b = randomBytes(6000, 2);
    const std::string bird = writeBird({{0x0, a}, {0x20000, b}});
    const std::vector<std::string> args{"-U",       "-t", "RECOVER",      "-s", "PORT",    "-f", bird, "-d",
                                        "0A0B0C0D", "-i", store.string(), "-u", kNoServer, "-X", "1"};
    const struct {
        const char* name;
        std::vector<std::string> simArgs, signals;
        const char* mark;
        const char* status;
        const char* line; // "": none
    } cases[] = {
        {"SIGTERM while writing",
         {},
         {"TERM"},
         "Transferring firmware block 1 of 1",
         "143",
         "Interrupted: the recovery stopped after 4096 bytes of firmware block 1 of 1; the chip is left with partly "
         "written flash in its boot ROM; reset the chip into its boot ROM and run the same -U -t RECOVER command "
         "again\n"},
        // The erase lasts long enough for both signals to land inside it even when
        // the machine is slow to notice the mark: a second signal ends the run at
        // once, so the long erase costs nothing when the test passes.
        {"two SIGINTs while erasing",
         {"--erase-ms", "8000"},
         {"INT", "INT"},
         "Erase all memory before update:",
         "130",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startSim(c.simArgs);
        std::vector<std::string> withPort = args;
        withPort[4] = sim->path();
        ProcessOptions o;
        o.timeout = 120s;
        run_process({"/bin/sh", "-c", interrupted_run(withPort, dir, "cut", c.mark, c.signals)}, o);
        sim->stop();
        const std::string status = update_e2e::read_text(dir / "cut.status");
        const std::string err = update_e2e::read_text(dir / "cut.err");
        EXPECT_EQ(status, std::string(c.status) + "\n") << err;
        if (*c.line)
            EXPECT_EQ(update_e2e::count(err, "Interrupted:"), 1u) << err;
        else
            EXPECT_FALSE(update_e2e::contains(err, "Interrupted:")) << err;
        EXPECT_TRUE(update_e2e::contains(err, c.line)) << err;
        EXPECT_FALSE(sim->hasEvent("go 0 T"));
    }

    startSim(); // the reset: a fresh boot ROM
    auto run = recover(bird);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto flash = sim->flash();
    ASSERT_EQ(flash.size(), 0x80000u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), flash.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), flash.begin() + 0x20000));
}
