// Firmware updates end to end: the Updater binary on the host side of a lab updating
// simulated modules over TCP/IP, directly and through a routing module.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/update_support.h"
#include "tools/birdtool/birdwriter.h"

namespace {

using namespace std::chrono_literals;
using namespace update_e2e;

// The module's serial number; the tests also use it as the number 0x40F5849A, both to read the
// simulator's event log and to compute the firmware with the serial number patched in.
constexpr const char* kSerial = "40F5849A";

// Each test gets its own scratch root from UpdateRootTest, with an empty store and flash
// directory. flash() and settings() read the file of kSerial unless another serial is given.
class Update : public UpdateRootTest {
protected:
    Update() : UpdateRootTest("update-e2e-", kSerial) {}

    // A lab of one TCP/IP module (plus extra lines) whose flash lands in root/flash.
    // Without overrides the module reports what the flashed image carries.
    std::unique_ptr<netlab::NetLab> lab(const std::string& moduleOptions, const std::string& extraLines = "",
                                        bool overrides = true) {
        return std::make_unique<netlab::NetLab>(
            std::string("module serial=") + kSerial +
                " model=19 address=6 version=2.10.4 build=1001 transport=tcp hb=0 " +
                (overrides ? "build_after_update=1200 version_after_update=2.11.0 " : "") + moduleOptions + "\n" +
                extraLines,
            std::vector<std::string>{"--flash-dir", (root / "flash").string()});
    }

    // Runs the Updater through the lab's host prefix, so it sees the lab's network. Every run gets
    // the same store after -i and the scratch root as its working directory, so a record written
    // to the working directory would show up as root/.settings.
    ProcessResult updater(netlab::NetLab& l, std::vector<std::string> args, std::chrono::milliseconds timeout = 90s) {
        std::vector<std::string> argv = l.host_prefix();
        argv.push_back(UPDATER_BIN);
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-i", (root / "store").string()});
        ProcessOptions o;
        o.timeout = timeout;
        o.workingDirectory = root.string();
        return run_process(argv, o);
    }
};

// The image is not stamped, so the flash must match its firmware byte for byte. The listing's
// 2.11.0/1200 comes from the lab's after-update overrides.
TEST_F(Update, FromFileWritesFlashRecordsThePathAndReportsTheNewBuild) {
    Image image;
    const fs::path bird = root / "in" / "fw.bird";
    ASSERT_TRUE(make_bird(bird, image));
    auto l = lab("uei_data");
    ASSERT_TRUE(l->ok()) << l->error();

    ProcessResult r = updater(*l, {"-U", "-d", kSerial, "-f", bird.string()});
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Update time: ")) << r.out;
    EXPECT_EQ(flash(), image.firmware);
    // The device had no store entry: the record lands in its own entry, not in the working directory.
    EXPECT_TRUE(contains(settings(), "LATEST_TRANSFER=" + bird.string() + "\n")) << settings();
    EXPECT_FALSE(fs::exists(root / ".settings"));

    // -D lists the modules the Updater finds on the TCPIP transport; the line shows the version
    // and then the build, padded to ten places.
    ProcessResult listing = updater(*l, {"-D", "-t", "TCPIP"});
    EXPECT_TRUE(contains(listing.out, "  2.11.0 (      1200)")) << listing.out;
}

// After the reboot the module runs the image: it reports the build and version the
// image carries. A rebooting module closes its port for a moment, so the updater's
// wait ends as soon as the link drops; a module whose link never drops is waited
// for only a bounded number of passes.
TEST_F(Update, RebootedModuleRunsTheFlashedImageAndTheRebootWaitEndsWithTheLink) {
    // stampAt=600 makes birdtool write "VMID", the build and the version into the firmware at
    // offset 600, so the flash is compared with flashed(image) and not with the raw firmware.
    // Overrides are off, so a listing of 2.12.1/1300 shows that the module read the stamp.
    Image image;
    image.build = 1300;
    image.version = "2.12.1";
    image.stampAt = 600;
    const fs::path bird = root / "in" / "fw.bird";
    ASSERT_TRUE(make_bird(bird, image));
    constexpr size_t kBound = 20; // passes of the bounded wait
    // The first pass uses a module that drops its link on reboot; the second uses the
    // "reboot_keeps_link" option.
    for (bool keepsLink : {false, true}) {
        SCOPED_TRACE(keepsLink ? "reboot keeps the link" : "reboot drops the link");
        // The flash directory is emptied between passes, so flash() reads only what this pass
        // wrote.
        fs::remove_all(root / "flash");
        fs::create_directories(root / "flash");
        auto l = lab(keepsLink ? "reboot_keeps_link" : "", "", /*overrides=*/false);
        ASSERT_TRUE(l->ok()) << l->error();
        ProcessResult r = updater(*l, {"-U", "-d", kSerial, "-f", bird.string(), "-X", "0x400"});
        ASSERT_FALSE(r.timedOut) << r.out << r.err;
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        EXPECT_EQ(flash(), flashed(image));
        // The count comes from stderr. It must reach exactly kBound when the link stays up, and
        // fall short of kBound when the drop ends the wait.
        const size_t passes = count(r.err, "Waiting for link to drop.\n");
        if (keepsLink)
            EXPECT_EQ(passes, kBound);
        else
            EXPECT_LT(passes, kBound) << "the dropped link went unnoticed";
        ProcessResult listing = updater(*l, {"-D", "-t", "TCPIP"});
        EXPECT_TRUE(contains(listing.out, "  2.12.1 (      1300)")) << listing.out;
    }
}

// The catalog holds a generic image (empty serial, offsets "256:512") under the module's serial.
// -G fetches it and -U must patch the serial number in before flashing.
TEST_F(Update, GetThenUpdateFromTheServerPatchesTheSerialNumberWithEitherTransferPath) {
    Image generic;
    generic.serial = "";
    generic.serialOffsets = "256:512";
    ASSERT_TRUE(make_bird(root / "catalog" / kSerial / "1200.bird", generic));
    // Worked example: the four bytes 9A 84 F5 40 go at offset 256, and the text "40F5849A" goes at
    // 512, 514, …, 526, one character every other byte.
    const auto expected = patched(generic.firmware, 0x40F5849A, 256, 512);

    struct Case {
        const char* name;
        std::vector<std::string> extra;
    };
    // "-m 0" sends the firmware as packets; the default sends pooled byte strings. Both paths must
    // write the same flash.
    for (const Case& c : {Case{"packets", {"-m", "0"}}, Case{"byte strings, pooled", {}}}) {
        SCOPED_TRACE(c.name);
        // The store is removed for each case, so -G has to download again and the settings record
        // checked below is fresh.
        fs::remove_all(root / "store");
        fs::remove_all(root / "flash");
        fs::create_directories(root / "flash");
        auto l = lab("uei_data features=0x80000000");
        ASSERT_TRUE(l->ok()) << l->error();
        // A new server is started for each case on the lab's host side; its url() is the address
        // the Updater reaches.
        HostServer server;
        ASSERT_TRUE(server.start(*l, root / "catalog"));
        std::vector<std::string> args = {"-G", "-U", "-d", kSerial, "-u", server.url()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ProcessResult r = updater(*l, args);
        ASSERT_FALSE(r.timedOut) << r.out << r.err;
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        EXPECT_EQ(flash(), expected);
        // The record holds only the file name as stored, not a path.
        EXPECT_TRUE(contains(settings(), "LATEST_TRANSFER=1200.bird\n")) << settings();
    }
}

// -U is given no file, so the Updater chooses a build from the store, the server and the device's
// .settings record; each case fixes these and checks which firmware lands in flash.
TEST_F(Update, BuildChoice) {
    // The server offers build 1300. The stored 1200 and 1300 images carry different firmware
    // patterns, so the flash shows which build was written.
    Image served;
    served.build = 1300;
    ASSERT_TRUE(make_bird(root / "catalog" / kSerial / "1300.bird", served));
    Image i1200, i1300;
    i1300.build = 1300;
    i1300.firmware = pattern(1000, 13);
    const std::string download = "LATEST_DOWNLOAD=1200.bird\n", transfer = "LATEST_TRANSFER=1200.bird\n";
    // Expected only when the server knows a newer build than the store holds.
    const std::string notice = "New firmware is available.  Updater will proceed if valid firmware is found locally.";

    struct Case {
        const char* name;
        bool serverUp;
        bool stored1300;
        std::string settingsText;
        std::vector<std::string> extra;
        int status;
        const std::vector<uint8_t>* flashed;
        std::string shown; // a line the run must show ("" for none)
        bool noticeShown;
    };
    // The outcomes in order: 1300 when it is stored; the 1200 download with the notice when 1300
    // is only on the server; 1200 without the notice when the server is down; 1200 through a
    // transfer record; -b forcing 1200; and exit status 1 when nothing is recorded.
    const std::vector<Case> cases = {
        {"latest on the server and stored", true, true, download, {}, 0, &i1300.firmware, "", false},
        {"latest on the server not stored",
         true,
         false,
         download,
         {},
         0,
         &i1200.firmware,
         "Updating with the Latest Download",
         true},
        {"server unreachable",
         false,
         false,
         download,
         {},
         0,
         &i1200.firmware,
         "Updating with the Latest Download",
         false},
        {"only a transfer recorded",
         false,
         false,
         transfer,
         {},
         0,
         &i1200.firmware,
         "Updating with the Latest Transfer",
         false},
        {"build given", true, true, download, {"-b", "1200"}, 0, &i1200.firmware, "", false},
        {"nothing known", false, false, "", {}, 1, nullptr, "Could not find valid build for this device.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "store");
        fs::remove_all(root / "flash");
        fs::create_directories(root / "flash");
        // This is the same directory settings() reads. It always holds 1200.bird, holds 1300.bird
        // when the case says so, and holds the case's .settings text.
        const fs::path device = root / "store" / "updater" / kSerial;
        fs::create_directories(device);
        ASSERT_TRUE(make_bird(device / "1200.bird", i1200));
        if (c.stored1300) {
            ASSERT_TRUE(make_bird(device / "1300.bird", i1300));
        }
        std::ofstream(device / ".settings") << c.settingsText;

        auto l = lab("");
        ASSERT_TRUE(l->ok()) << l->error();
        HostServer server;
        // When serverUp is false this URL stays, a loopback port at which the case expects no
        // server to answer.
        std::string url = "http://127.0.0.1:1";
        if (c.serverUp) {
            ASSERT_TRUE(server.start(*l, root / "catalog"));
            url = server.url();
        }
        std::vector<std::string> args = {"-U", "-d", kSerial, "-u", url};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ProcessResult r = updater(*l, args);
        // The messages checked may appear on either stream, so both are searched together.
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.exitStatus, c.status) << all;
        if (!c.shown.empty()) {
            EXPECT_TRUE(contains(all, c.shown)) << all;
        }
        // The comparison is exact, so the notice must also be absent in every case that does not
        // expect it.
        EXPECT_EQ(contains(all, notice), c.noticeShown) << all;
        // The "nothing known" case has no expected flash, so its flash is not read.
        if (c.flashed) {
            EXPECT_EQ(flash(), *c.flashed);
        }
    }
}

TEST_F(Update, ImageForAnotherModuleIsRefusedBeforeTheLoader) {
    struct Case {
        const char* name;
        Image image;
        bool override;
        int status;
        std::string shown;
    };
    // otherModel keeps the module's serial and changes only the model; otherSerial is personalised
    // for a different serial number.
    Image otherModel, otherSerial;
    otherModel.model = "VM-Core";
    otherSerial.serial = "11111111";
    const std::vector<Case> cases = {
        {"model mismatch", otherModel, false, 1,
         "Connected device model and Bird file model do not match [VM-Temp-4] (0)"},
        {"personalised for another serial number", otherSerial, false, 1, "Birdfile failed validation"},
        {"override lets it through", otherSerial, true, 0, "Update time: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bird = root / "in" / "other.bird";
        ASSERT_TRUE(make_bird(bird, c.image));
        auto l = lab("");
        ASSERT_TRUE(l->ok()) << l->error();
        std::vector<std::string> args = {"-U", "-d", kSerial, "-f", bird.string()};
        // Only the last case passes -OVERRIDE, which lets the serial mismatch through.
        if (c.override) args.push_back("-OVERRIDE");
        ProcessResult r = updater(*l, args);
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.exitStatus, c.status) << all;
        EXPECT_TRUE(contains(all, c.shown)) << all;
        bool loaderTouched = false;
        // rfind(..., 0) == 0 tests for the prefix. Each case starts a new lab, so any
        // "upgrade-init" event belongs to this run; the loader must be started exactly when the
        // run succeeds.
        for (const auto& e : l->sim().events_of(0x40F5849A)) loaderTouched |= e.rfind("upgrade-init", 0) == 0;
        EXPECT_EQ(loaderTouched, c.status == 0);
    }
}

// A file that would start the loader and then leave the module without firmware, or
// with a generic image that could not be given its serial number, is refused before
// the module is even opened: no new event in the module's log, no flash written,
// and the module still runs the build it had. The well-formed twin of those files,
// sent last, goes through.
TEST_F(Update, BrokenImageIsRefusedAndTheModuleIsNotTouched) {
    using namespace birdwriter;
    // The well-formed spec: descriptor, loader block and firmware block. Each broken variant
    // starts as a copy of it and changes one thing.
    const auto good = [] {
        BirdSpec s;
        s.blocks.push_back(descriptorBlock(1200, "2.11.0", 0x40F5849A, "VM-Temp-4"));
        s.blocks.push_back(loaderBlock(0x10000000, pattern(100, 1)));
        s.blocks.push_back(firmwareBlock(0, pattern(1000, 2)));
        return s;
    };
    // The header claims four blocks while three are present.
    BirdSpec countHigh = good();
    countHigh.blockCount = 4;
    // pop_back removes the firmware block, the last of the three.
    BirdSpec noFirmware = good();
    noFirmware.blocks.pop_back();
    BirdSpec unpatchable = good(); // generic, but its offsets name no address to patch
    unpatchable.blocks[0] = descriptorBlockText("1200", "2.11.0", "", "VM-Temp-4");
    unpatchable.blocks.push_back(serialOffsetsBlock(0, 0));
    // This variant is changed as raw payload bytes and only later put into a file with
    // wrap_payload, because the change is not expressible in the spec.
    std::vector<uint8_t> pastTheEnd = make_payload(good());
    pastTheEnd[pastTheEnd.size() - 4 - 1004 - 1] += 8; // the firmware block claims 8 bytes more

    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"block count too high", make_bird(countHigh),
         ": its blocks do not match its contents; the module was not touched"},
        {"firmware runs past the payload", wrap_payload(pastTheEnd), ": its blocks do not match its contents"},
        {"no firmware block", make_bird(noFirmware), ": it holds no firmware; the module was not touched"},
        {"serial number cannot be patched", make_bird(unpatchable),
         "Unable to write serial number 40F5849A into the firmware of "},
    };
    // One lab serves every case, so each case compares the module's events with a snapshot taken
    // just before its run. The module keeps its original build throughout.
    auto l = lab("");
    ASSERT_TRUE(l->ok()) << l->error();
    const fs::path bird = root / "in" / "fw.bird";
    fs::create_directories(bird.parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(bird, c.file);
        const std::vector<std::string> before = l->sim().events_of(0x40F5849A);
        // -OVERRIDE is passed, so the refusal cannot come from the serial check it lets through;
        // it must come from the file's structure.
        ProcessResult r = updater(*l, {"-U", "-d", kSerial, "-f", bird.string(), "-OVERRIDE"});
        ASSERT_FALSE(r.timedOut) << r.out << r.err;
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.shown)) << r.err;
        EXPECT_FALSE(contains(r.out, "Update time: ")) << r.out;
        EXPECT_EQ(l->sim().events_of(0x40F5849A), before);
        // The simulator writes flash to <serial>-00000000.bin; if the file is missing, nothing was
        // written.
        EXPECT_FALSE(fs::exists(root / "flash" / (std::string(kSerial) + "-00000000.bin")));
    }
    // After all the refusals the module still reports the 2.10.4/1001 it started with.
    ProcessResult listing = updater(*l, {"-D", "-t", "TCPIP"});
    EXPECT_TRUE(contains(listing.out, "  2.10.4 (      1001)")) << listing.out;

    // The well-formed file is sent last, without -OVERRIDE, and its firmware pattern(1000, 2) must
    // land in flash.
    write_bytes(bird, make_bird(good()));
    ProcessResult r = updater(*l, {"-U", "-d", kSerial, "-f", bird.string()});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(flash(), pattern(1000, 2));
}

// bad_upgrade_sum=N makes the module report a wrong block sum N times. Four are absorbed by
// retries; a fifth ends the update.
TEST_F(Update, BlockRetriesShowEachRetryAndFiveFailuresEndTheUpdate) {
    Image image;
    const fs::path bird = root / "in" / "fw.bird";
    ASSERT_TRUE(make_bird(bird, image));
    {
        auto l = lab("bad_upgrade_sum=4");
        ASSERT_TRUE(l->ok()) << l->error();
        ProcessResult r = updater(*l, {"-U", "-d", kSerial, "-f", bird.string()});
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        for (const char* retry : {"  Retry 1", "  Retry 2", "  Retry 3", "  Retry 4"})
            EXPECT_TRUE(contains(r.out, retry)) << retry << "\n" << r.out;
        // Four wrong sums need only four retries.
        EXPECT_FALSE(contains(r.out, "  Retry 5"));
        EXPECT_EQ(flash(), image.firmware);
    }
    fs::remove_all(root / "flash");
    fs::create_directories(root / "flash");
    {
        // Five wrong sums for the block: the update ends with the loader still
        // running; the module reports the right sum from then on, so a second run completes.
        auto l = lab("bad_upgrade_sum=5");
        ASSERT_TRUE(l->ok()) << l->error();
        ProcessResult r = updater(*l, {"-U", "-d", kSerial, "-f", bird.string()});
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_FALSE(l->sim().wait_event("upgrade-reboot", 10ms));
        // The same lab, whose module now reports the right sum, takes a second run that must
        // complete.
        ProcessResult again = updater(*l, {"-U", "-d", kSerial, "-f", bird.string()});
        EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;
        EXPECT_EQ(flash(), image.firmware);
    }
}

TEST_F(Update, ShortAcknowledgementAndSilentLoaderStartStillComplete) {
    Image image;
    const fs::path bird = root / "in" / "fw.bird";
    ASSERT_TRUE(make_bird(bird, image));
    // Each fault gets a new lab and an emptied flash directory; the update must still write the
    // whole firmware.
    for (const char* fault : {"short_ack", "no_load_reply"}) {
        SCOPED_TRACE(fault);
        fs::remove_all(root / "flash");
        fs::create_directories(root / "flash");
        auto l = lab(fault);
        ASSERT_TRUE(l->ok()) << l->error();
        ProcessResult r = updater(*l, {"-U", "-d", kSerial, "-f", bird.string(), "-X", "0x100"});
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        EXPECT_EQ(flash(), image.firmware);
        // Only the silent loader start sends the Updater into its reconnect sequence.
        if (std::string(fault) == "no_load_reply") {
            EXPECT_TRUE(contains(r.out + r.err, "NETWORK: Attempting to reconnect. Attempt: 1 of 5")) << r.out << r.err;
        }
    }
}

// The lab adds a router at address 4 and a module with serial 1B0B0010 at bus address 0x10. The
// image is personalised for that module, and -r names the router it is reached through.
TEST_F(Update, ThroughARoutingModule) {
    Image image;
    image.serial = "1B0B0010";
    const fs::path bird = root / "in" / "bus.bird";
    ASSERT_TRUE(make_bird(bird, image));
    auto l = lab("", "router serial=52A0C0DE model=5 address=4 transport=tcp hb=0\n"
                     "bus serial=1B0B0010 model=19 address=0x10 version=2.10.4 build=16\n");
    ASSERT_TRUE(l->ok()) << l->error();

    ProcessResult r = updater(*l, {"-U", "-d", "1B0B0010", "-r", "52A0C0DE", "-f", bird.string()});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    // The bus module's flash lands under its own serial, so flash() is given it.
    EXPECT_EQ(flash("1B0B0010"), image.firmware);

    // 0BADBEEF is on no line of the lab, so the router cannot find it and the run must fail with
    // status 1.
    ProcessResult absent = updater(*l, {"-U", "-d", "0BADBEEF", "-r", "52A0C0DE", "-f", bird.string()});
    EXPECT_EQ(absent.exitStatus, 1);
    EXPECT_TRUE(contains(absent.out + absent.err,
                         "Module address required for indirect firmware update, could not find serial number "
                         "[0x0BADBEEF] on network"))
        << absent.out << absent.err;
}

} // namespace
