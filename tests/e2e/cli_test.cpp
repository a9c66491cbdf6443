// The command line of the real program: usage, version and copyright lines, rejected
// options, and the storage directory.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kVersion = std::string("Updater (Version: 2.12.1 ") + UPDATER_BUILD_DATE + ")";

// The exact standard error of a run with no arguments, and what precedes the message of every
// rejected option; it begins and ends with a newline, which the offset check in HelpBlocks relies
// on.
const std::string kShortUsage = "\n"
                                "Application Usage:\n"
                                "Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
                                "    [-d serial_num]\n"
                                "    [-t transport] [-r router_serial]\n"
                                "    [-s serial_port] [-o baud_rate]\n"
                                "\n"
                                "  Velmarine Update and Maintenance Application\n"
                                "    -H -h or --help for full usage information.\n"
                                "\n";

// First lines of blocks 2, 3 and 4.
const char* const kBlock2 = "\n  Parameters to commands:\n     -i <corvane_directory>   - ";
// These three markers are located with position() only to check which help blocks appear and in
// what order, not to compare their full text.
const char* const kBlock3 = "\n  Extended Parameters:\n     -e                       - ";
const char* const kBlock4 = "\n Sample usage:\n\n-D                             Discover";

// Each test gets a fresh temporary directory; dir is its path as a string, passed to the program
// with -i.
class CliTest : public ::testing::Test {
protected:
    // tmp is declared before dir because members are initialised in declaration order, and dir's
    // initialiser reads tmp.path().
    TempDir tmp{"updater-cli"};
    std::string dir = tmp.path().string();
    // ASSERT stops the test before the binary runs if the temporary directory could not be made.
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }

    // args is taken by value so the binary path can be put in front without touching the caller's
    // vector; EXPECT rather than ASSERT lets the result come back even when the run failed to
    // start or timed out, and the caller's own checks then fail too.
    static ProcessResult updater(std::vector<std::string> args, ProcessOptions options = {}) {
        args.insert(args.begin(), UPDATER_BIN);
        ProcessResult r = run_process(args, options);
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    // A user id without a password entry, so the home directory comes from HOME.
    static uid_t unused_uid() {
        // Returns the first id from 61234 up to 64999 that getpwuid cannot resolve; 0 means every
        // id in that range has an entry, and DefaultStorageDirectoryIsCreatedInTheHomeDirectory
        // asserts against that.
        for (uid_t id = 61234; id < 65000; ++id)
            if (getpwuid(id) == nullptr) return id;
        return 0;
    }

    // Returns the whole st_mode, file type bits included, or 0 when stat fails; 0 fails both
    // S_ISDIR and the permission comparison, so a missing path fails the test instead of crashing
    // it.
    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return 0;
        return st.st_mode;
    }
};

// Returns std::string::npos when part is absent, which the order checks in HelpBlocks depend on.
size_t position(const std::string& text, const char* part) {
    return text.find(part);
}

} // namespace

TEST_F(CliTest, NoArgumentsShowsVersionCopyrightAndShortUsage) {
    ProcessResult r = updater({});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, kVersion + "\nCopyright (c) 2026 Corvane. All rights reserved.\n");
    EXPECT_EQ(r.err, kShortUsage);
}

TEST_F(CliTest, HelpBlocks) {
    struct Case {
        std::vector<std::string> args;
        bool extended;
    };
    // "--he" is accepted like "--help"; -X ahead of -h gives the extended help with block 3, while
    // -h first ends the scan before -X is seen.
    const Case cases[] = {
        {{"-h"}, false},
        {{"-H"}, false},
        {{"--help"}, false},
        {{"--he"}, false},
        {{"-h", "-X", "1"}, false}, // the scan stops at -h
        {{"-X", "1", "-h"}, true},
    };
    for (const auto& c : cases) {
        // The trace names the first and last arguments; for the one-argument cases both are the
        // same word.
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        ProcessResult r = updater(c.args);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out, kVersion + "\nCopyright (c) 2026 Corvane. All rights reserved.\n");
        // rfind with position 0 returns 0 only when stderr starts with the short usage; this is an
        // ASSERT because the offsets below are measured from that start.
        ASSERT_EQ(r.err.rfind(kShortUsage, 0), 0u);
        const size_t b2 = position(r.err, kBlock2), b3 = position(r.err, kBlock3), b4 = position(r.err, kBlock4);
        // kShortUsage ends in "\n" and block 2 starts with "\n", so block 2 follows directly when
        // it begins on the short usage's last character. For a short usage of N characters, that
        // is index N-1.
        EXPECT_EQ(b2, kShortUsage.size() - 1);
        ASSERT_NE(b4, std::string::npos);
        if (c.extended) {
            // When block 3 is missing, b3 is npos, the largest size_t, so b3 < b4 is false and
            // this check fails.
            EXPECT_TRUE(b2 < b3 && b3 < b4);
            // The default server line is checked only in the extended cases.
            EXPECT_NE(r.err.find("Default: updates.velmarine.example:80\n"), std::string::npos);
        } else {
            EXPECT_EQ(b3, std::string::npos);
        }
        // Every help output, extended or not, ends with this line and an empty line.
        const std::string tail = "                               indirectly through routing device D272031D.\n\n";
        // The size check runs first, so compare never gets a start position past the end of a
        // shorter stderr.
        EXPECT_TRUE(r.err.size() > tail.size() && r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0);
    }
}

// Each bad option exits 1 and prints its message followed by the short usage; the updater
// subdirectory never appears under -i, so the rejection happens before any storage work.
TEST_F(CliTest, RejectedOptionFailsWithShortUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // For "0x" the brackets are empty, and for "-u" an empty argument is rejected too; the
    // firmware-writing cases carry valid commands and a serial number, so only the typo causes the
    // failure.
    const Case cases[] = {
        {{"-d", "0x", "-D"}, "Invalid serial number obtained from argument []"},
        {{"-d", "G1", "-U"}, "Invalid serial number obtained from argument [G1]"},
        {{"-t", "FOO", "-D"}, "Invalid transport type:[FOO]\nMust be one of the following: USB, TCPIP, RECOVER"},
        {{"-Y"}, "Unhandled command: [-Y]"},
        // Typos on a command line that writes firmware: nothing is downloaded or opened.
        {{"-G", "-U", "-d", "40F5849A", "-b", "11OO"}, "Invalid build number obtained from argument [11OO]"},
        {{"-U", "-d", "40F5849A", "--bulid", "5210"}, "Unknown option [--bulid]"},
        {{"-U", "-d", "40F5849A", "-u", ""}, "Invalid update server address obtained from argument []"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> args = c.args;
        // -i is appended after each case's own arguments, so every run points at this test's
        // temporary store.
        args.insert(args.end(), {"-i", dir});
        ProcessResult r = updater(args);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out, kVersion + "\nCopyright (c) 2026 Corvane. All rights reserved.\n");
        EXPECT_EQ(r.err, c.error + "\n" + kShortUsage);
        EXPECT_FALSE(std::filesystem::exists(dir + "/updater"));
    }
}

TEST_F(CliTest, LeftoverCharactersInTheLogMaskAreReportedAndTheRunGoesOn) {
    ProcessResult r = updater({"-X", "12ab", "-I", "-i", dir});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "Invalid format for \"-X\" parameter, unprocessed characters [ab]\n");
    EXPECT_EQ(r.out, kVersion + "\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/updater"));
}

TEST_F(CliTest, StorageDirectoryUnderAPlainFile) {
    const std::string file = dir + "/not-a-directory";
    // The temporary stream writes and closes the file by the end of the statement, before the
    // program runs.
    std::ofstream(file) << "x";
    // The storage root lies below a regular file, so the program cannot make it; the message names
    // the path with "/updater" appended.
    ProcessResult r = updater({"-I", "-i", file + "/root"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, kVersion + "\n");
    EXPECT_EQ(r.err, "Could not find updater directory at " + file + "/root/updater\n");
}

TEST_F(CliTest, DefaultStorageDirectoryIsCreatedInTheHomeDirectory) {
    const uid_t uid = unused_uid();
    ASSERT_NE(uid, 0u);
    const std::string id = std::to_string(uid);
    // A child inherits the umask, so 022 makes the expected 0755 modes independent of the caller's
    // mask; the old mask is restored right after the run.
    const mode_t oldMask = umask(022);
    ProcessOptions options;
    options.setEnv = {"HOME=" + dir};
    ProcessResult r =
        run_process({"unshare", "--user", "--map-user=" + id, "--map-group=" + id, UPDATER_BIN, "-I"}, options);
    umask(oldMask);
    // A non-zero exit with stderr starting with "unshare" comes from unshare itself, not from the
    // program, so the test is skipped.
    if (r.exitStatus != 0 && r.err.find("unshare") == 0) GTEST_SKIP() << "no user namespaces here: " << r.err;
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, kVersion + "\n");
    // The default store is two directories deep under HOME, and both levels are checked for mode
    // 0755.
    const std::string store = dir + "/.corvane/updater";
    EXPECT_TRUE(S_ISDIR(mode_of(store)));
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits.
    EXPECT_EQ(mode_of(store) & 07777, 0755u);
    EXPECT_EQ(mode_of(dir + "/.corvane") & 07777, 0755u);
}

// With HOME unset and no password entry for the id, the run exits 1 and its message mentions the
// home directory.
TEST_F(CliTest, NoHomeDirectoryAtAll) {
    const std::string id = std::to_string(unused_uid());
    ProcessOptions options;
    options.unsetEnv = {"HOME"};
    ProcessResult r =
        run_process({"unshare", "--user", "--map-user=" + id, "--map-group=" + id, UPDATER_BIN, "-I"}, options);
    if (r.exitStatus != 0 && r.err.find("unshare") == 0) GTEST_SKIP() << "no user namespaces here: " << r.err;
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, kVersion + "\n");
    EXPECT_NE(r.err.find("home directory"), std::string::npos) << r.err;
}

// Each command without its device or port exits 1 with stdout holding only the version line; just
// the first three messages are followed by the short usage.
TEST_F(CliTest, CommandsMissingTheirTarget) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"-B"}, "Error must supply a serial number for the List Builds command\n" + kShortUsage},
        {{"-L"}, "Error must supply a serial number for the List Local Builds command\n" + kShortUsage},
        {{"-J"}, "Error must supply a serial number for the Get JWT command\n" + kShortUsage},
        {{"-G", "-U"}, "-G must specify a specific device via -d\n--help for usage information\n"},
        {{"-U"}, "Must specify the specific device to be updated\n"},
        {{"-N", "-D"}, "Must specify the serial port used for connecting\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> args = c.args;
        // The server URL is a loopback address, so a run that got past the missing-target check
        // would not contact any outside server.
        args.insert(args.end(), {"-i", dir, "-u", "http://127.0.0.1:9/cgi/u"});
        ProcessResult r = updater(args);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out, kVersion + "\n");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(CliTest, LocalBuildsOfAnUnknownDevice) {
    // The serial "abcd" is shown as 0000ABCD, zero-padded to eight upper-case hex digits; an
    // unknown device with no stored builds is not an error.
    ProcessResult r = updater({"-L", "-d", "abcd", "-i", dir});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, kVersion + "\nNo builds found for device [0000ABCD]\n");
}
