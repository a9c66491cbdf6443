// -B, -L, -J and -G against the reference update server on loopback.
#include <gtest/gtest.h>

#include <regex>

#include <functional>

#include "tests/e2e/fault_matrix.h"
#include "tests/support/process_runner.h"
#include "tests/support/server_process.h"

namespace {

using namespace server_e2e;

const std::string kSerial = "40F5849A";

// Each test gets its own temporary directory holding a catalog and a store root, and SetUp fills
// the catalog. The server is not started here: each test calls server.start itself, some with
// fault arguments, and ServerFailuresLeaveTheStoreAsItWas starts its own servers instead.
class ServerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        catalog = tmp.path() / "catalog";
        root = tmp.path() / "root";
        device = root / "updater" / kSerial;
        // Build numbers and version order disagree on purpose. Build 200 (2.15.1) is the newest
        // version although 300 is larger, so a listing sorted by build number would fail
        // BuildListNewestVersionFirst. Build 999 is hidden, so only -OVERRIDE can fetch it.
        const struct {
            uint32_t build;
            const char* version;
            bool hidden;
        } builds[] = {{100, "2.9.0", false},   {200, "2.15.1", false}, {300, "2.10.0", false},
                      {400, "1.2.256", false}, {500, "1.2.1", false},  {999, "3.0.0", true}};
        for (const auto& b : builds) ASSERT_TRUE(make_build(catalog, kSerial, b.build, b.version, 2048, b.hidden));
        // TokenIsPrinted looks for exactly this line, so the token text and the trailing newline
        // must stay in step with that test.
        std::ofstream(catalog / kSerial / "token") << "eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl\n";
    }

    // The binary is put first and -u and -i last, so every run talks to the given server and
    // writes only under this test's root. A test's own -d or -b therefore always comes before
    // them.
    ProcessResult updater(std::vector<std::string> args, const std::string& url, ProcessOptions options = {}) {
        args.insert(args.begin(), UPDATER_BIN);
        args.insert(args.end(), {"-u", url, "-i", root.string()});
        return run_process(args, options);
    }
    // Uses the fixture's server URL, so the server must already be started before this overload is
    // called.
    ProcessResult updater(std::vector<std::string> args) { return updater(std::move(args), server.url()); }

    // Hidden builds are read from the "hidden" subfolder. Tests compare the stored download byte
    // for byte with what this returns.
    std::string catalog_file(uint32_t build, bool hidden = false) {
        return read_file(catalog / kSerial / (hidden ? "hidden" : "") / (std::to_string(build) + ".bird"));
    }

    // Members are built in the order they are declared and destroyed in reverse. So server is
    // destroyed before tmp, and the paths are only assigned in SetUp, after tmp exists.
    server_e2e::TempDir tmp{"server"};
    fs::path catalog, root, device;
    UpdateServer server;
};

// The first column of the rows after the "Build Version" heading.
std::vector<std::string> table_builds(const std::string& out) {
    // Cuts the output at the "\tVersion" heading and drops that line with the first getline. It
    // then keeps the text before the first space or tab of each non-empty line: "200   \t2.15.1"
    // gives "200". If the heading is missing, find gives npos and substr throws std::out_of_range,
    // which the test then reports.
    std::vector<std::string> builds;
    std::istringstream s(out.substr(out.find("\tVersion")));
    std::string line;
    std::getline(s, line);
    while (std::getline(s, line))
        if (!line.empty()) builds.push_back(line.substr(0, line.find_first_of(" \t")));
    return builds;
}

TEST_F(ServerE2E, BuildListNewestVersionFirst) {
    ASSERT_TRUE(server.start(catalog));
    ProcessResult r = updater({"-B", "-d", kSerial});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("Build List for device [40F5849A]:"), std::string::npos) << r.out;
    // 2.15.1, 2.10.0, 2.9.0, then 1.2.1 above 1.2.256 (which ranks as 1.2.0).
    EXPECT_EQ(table_builds(r.out), (std::vector<std::string>{"200", "300", "100", "500", "400"})) << r.out;
}

TEST_F(ServerE2E, TokenIsPrinted) {
    ASSERT_TRUE(server.start(catalog));
    ProcessResult r = updater({"-J", "-d", kSerial});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("\neyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl\n"), std::string::npos) << r.out;
}

// The serial check must run before any server request. The log check at the end confirms that none
// of the four commands sent an op= query.
TEST_F(ServerE2E, ListingCommandsNeedASerialNumber) {
    ASSERT_TRUE(server.start(catalog));
    const struct {
        const char* command;
        const char* message;
    } cases[] = {{"-B", "Error must supply a serial number for the List Builds command"},
                 {"-L", "Error must supply a serial number for the List Local Builds command"},
                 {"-J", "Error must supply a serial number for the Get JWT command"},
                 {"-G", "-G must specify a specific device via -d"}};
    for (const auto& c : cases) {
        ProcessResult r = updater({c.command});
        EXPECT_EQ(r.exitStatus, 1) << c.command;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.command << ": " << r.err;
    }
    EXPECT_EQ(server.log().find("op="), std::string::npos) << "no request without a device";
}

// Checks the progress lines, the stored file against the catalog copy, and the record in
// .settings. The date regex takes a day of month padded with a space, as in "Wed Feb  4 09:05:00
// 2026".
TEST_F(ServerE2E, GetLatestValidatesStoresAndRecords) {
    ASSERT_TRUE(server.start(catalog));
    ProcessResult r = updater({"-G", "-d", kSerial});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    for (const char* line :
         {"Using Latest build", "Retrieving build 200", "Validating build 200 with server", "Build 200 is valid"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(read_file(device / "200.bird"), catalog_file(200));

    const std::string settings = read_file(device / ".settings");
    EXPECT_NE(settings.find("LATEST_DOWNLOAD=200.bird\n"), std::string::npos) << settings;
    EXPECT_TRUE(std::regex_search(
        settings, std::regex("LAST_DOWNLOAD_DATE=[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n")))
        << settings;

    const std::string log = server.log();
    // The download query must carry the build, its version, the serial and op=bird in this order.
    size_t builds = log.find("op=builds"), bird = log.find("bld=200&fw=2.15.1&no_cal=false&op=bird&sn=40F5849A&");
    // Only the download is asserted. If the builds query is missing, builds is npos, which is
    // larger than bird, so the EXPECT_LT below still fails.
    ASSERT_NE(bird, std::string::npos) << log;
    EXPECT_LT(builds, bird) << "validated before downloading";
}

TEST_F(ServerE2E, GetChosenBuildsAndOverride) {
    ASSERT_TRUE(server.start(catalog));
    ProcessResult r = updater({"-G", "-d", kSerial, "-b", "100"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(read_file(device / "100.bird"), catalog_file(100));

    // Hidden build 999 is refused without -OVERRIDE, and the file must not appear in the store.
    r = updater({"-G", "-d", kSerial, "-b", "999"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("No valid build 999"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(device / "999.bird"));

    // With -OVERRIDE validation is skipped, the file comes from the hidden folder, and the record
    // names it as the latest download.
    r = updater({"-G", "-d", kSerial, "-b", "999", "-OVERRIDE"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("Override specified, skipping validation of build 999"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(device / "999.bird"), catalog_file(999, true));
    EXPECT_NE(read_file(device / ".settings").find("LATEST_DOWNLOAD=999.bird\n"), std::string::npos);

    // A build that is not a number is refused before anything is asked; 0 asks for the latest.
    r = updater({"-b", "abc", "-G", "-d", kSerial});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("Invalid build number obtained from argument [abc]"), std::string::npos) << r.err;
    // No 200.bird after the refused run shows it fetched nothing. The -b 0 run below then stores
    // the latest build, 200.
    EXPECT_FALSE(fs::exists(device / "200.bird"));
    r = updater({"-b", "0", "-G", "-d", kSerial});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("Retrieving firmware build 0"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(device / "200.bird"), catalog_file(200));
}

TEST_F(ServerE2E, LocalListingShowsStoredVersionsAndSurvivesDamagedFiles) {
    ASSERT_TRUE(server.start(catalog));
    ASSERT_EQ(updater({"-G", "-d", kSerial, "-b", "300"}).exitStatus, 0);
    ASSERT_EQ(updater({"-G", "-d", kSerial, "-b", "100"}).exitStatus, 0);
    // A sound header over a payload that does not inflate, and a file that is no BIRD.
    std::ofstream(device / "700.bird", std::ios::binary) << std::string("bird\x01\x01", 6) << "not zlib at all";
    std::ofstream(device / "800.bird", std::ios::binary) << "plain text";

    ProcessResult r = updater({"-L", "-d", kSerial});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // A row is the build, padding, a tab, the version and padding. Damaged files get an empty
    // version column.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n300 +\t2\\.10\\.0 +\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n100 +\t2\\.9\\.0 +\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n700 +\t +\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n800 +\t +\n"))) << r.out;
    // The record file sits in the device folder but must not be listed as a build.
    EXPECT_EQ(r.out.find(".settings"), std::string::npos);
}

// Each way the server can fail ends with its message, exit status 1 and the store as
// it was: an earlier download and its record stay untouched. A line beside the
// message gives the reason: what the transport said, or the HTTP status.
TEST_F(ServerE2E, ServerFailuresLeaveTheStoreAsItWas) {
    const struct {
        const char* name;
        std::vector<std::string> serverArgs; // empty: no server at all
        std::vector<const char*> messages;
    } cases[] = {
        // Without server arguments no server runs.
        {"unreachable",
         {},
         {"Server request failed for ",
          "Reason: connection refused or no route (Failed to connect to 127.0.0.1 port 9 "}},
        {"unresolvable",
         {},
         {"Server request failed for http://updates.invalid/cgi/u\n",
          "Reason: name not resolved (Could not resolve host: updates.invalid)"}},
        {"status everywhere",
         {"--fault", "status:500"},
         {"Server request failed for ", "Reason: the server answered with HTTP status 500\n"}},
        {"status on download",
         {"--fault", "status:503", "--fault-op", "bird"},
         {"Download failed\nReason: the server answered with HTTP status 503\n",
          "Failed to retrieve a valid BIRD file"}},
        {"first line not ok",
         {"--fault", "not-ok", "--fault-op", "bird"},
         {"Download failed", "Failed to retrieve a valid BIRD file"}},
        {"empty bird", {"--fault", "empty-bird"}, {"Failed to retrieve a valid BIRD file"}},
        {"bad base64", {"--fault", "bad-base64"}, {"Failed to retrieve a valid BIRD file"}},
        {"truncated", {"--fault", "truncate", "--fault-op", "bird"}, {"Download failed"}},
        {"stalled", {"--fault", "stall", "--fault-op", "bird"}, {"Download failed\nReason: timed out ("}},
        {"garbage", {"--fault", "garbage"}, {"The downloaded file is not a BIRD file"}},
        {"file cut short", {"--fault", "short"}, {"The downloaded BIRD file is damaged"}},
        {"other build", {"--fault", "wrong-build"}, {"The downloaded BIRD file holds build 201, not build 200"}},
        {"endless",
         {"--fault", "endless", "--fault-op", "bird"},
         {"Download failed", "Failed to retrieve a valid BIRD file"}},
        {"drip",
         {"--fault", "drip", "--fault-op", "bird"},
         {"Download failed", "Failed to retrieve a valid BIRD file"}},
    };

    // An earlier download and its record are put in place once. Every case below must leave the
    // whole root equal to this snapshot.
    fs::create_directories(device);
    std::ofstream(device / "200.bird", std::ios::binary) << "earlier download";
    std::ofstream(device / ".settings") << "CREATED_TIME=Wed Feb  4 09:05:00 2026\nLATEST_DOWNLOAD=200.bird\n"
                                           "LAST_DOWNLOAD_DATE=Wed Feb  4 09:05:00 2026\n"
                                           "UPDATED_TIME=Wed Feb  4 09:05:00 2026\n";
    const auto before = snapshot(root);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateServer faulty;
        std::string url = "http://127.0.0.1:9/cgi/u"; // discard port, nothing listens in the namespace
        // A name under .invalid never resolves, and no request leaves the namespace.
        if (std::string(c.name) == "unresolvable") url = "http://updates.invalid/cgi/u";
        // A case with server arguments replaces the discard-port URL with its own faulty server.
        if (!c.serverArgs.empty()) {
            ASSERT_TRUE(faulty.start(catalog, c.serverArgs));
            url = faulty.url();
        }
        ProcessOptions options;
        // These settings apply to every case. The 20 s check below then ensures the stalled,
        // endless and drip cases end well inside the 30 s process timeout.
        options.setEnv = {"UPDATER_HTTP_STALL_TIME=2", "UPDATER_HTTP_MAX_BODY=8000000"};
        options.timeout = std::chrono::seconds(30);
        auto start = std::chrono::steady_clock::now();
        ProcessResult r = updater({"-G", "-d", kSerial, "-b", "200"}, url, options);
        // Not timing out is checked apart from the wall-clock bound, so a hang shows up as its own
        // failure.
        EXPECT_FALSE(r.timedOut);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        for (const char* m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
        EXPECT_EQ(snapshot(root), before);
    }
}

// The store only ever writes inside itself, and never over a record it cannot read:
// -G refuses, naming the file and the reason, and neither -G nor -L changes anything.
TEST_F(ServerE2E, UnusableDeviceEntriesAreNeverWritten) {
    ASSERT_TRUE(server.start(catalog));
    const fs::path outside = tmp.path() / "outside";
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* reason;
    } cases[] = {
        {"device folder is a link to a folder outside the store",
         [&] {
             fs::create_directories(outside / "sub");
             fs::create_directories(root / "updater");
             // The device folder becomes a link to outside, so any write through it would change
             // the outside snapshot.
             fs::create_directory_symlink(outside, device);
         },
         "is a symbolic link"},
        {"record is a directory", [&] { fs::create_directories(device / ".settings"); }, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees are removed before each case, so one case's arrangement cannot carry into the
        // next.
        fs::remove_all(root);
        fs::remove_all(outside);
        c.arrange();
        const auto before = snapshot(root), outsideBefore = snapshot(outside);
        ProcessResult r = updater({"-G", "-d", kSerial});
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        // Both cases must fail on the record path inside the device folder, with the case's own
        // reason beside it.
        EXPECT_NE(r.err.find("Cannot use the attributes file " + (device / ".settings").string() + ": "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // Listing still exits 0 over the unusable entry. The snapshots then show that neither run
        // changed the store or the outside folder.
        r = updater({"-L", "-d", kSerial});
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(snapshot(root), before);
        EXPECT_EQ(snapshot(outside), outsideBefore);
    }
}

// A disk that fills up after the file is stored but before the record is saved:
// the run fails with a message instead of passing without a record, and the store
// holds the complete file and the record as it was.
TEST_F(ServerE2E, RecordThatCannotBeSavedFailsTheDownload) {
    ASSERT_TRUE(server.start(catalog));
    // 16 KiB of disk, 8 KiB taken: room for the record and the file (a page each),
    // none for the record's next version beside it.
    const fs::path disk = tmp.path() / "disk";
    fs::create_directories(root);
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    ProcessResult r = run_process(fault_e2e::on_small_disk({}, root, 16, 8, disk,
                                                           {UPDATER_BIN, "-G", "-d", kSerial, "-b", "300", "-u",
                                                            server.url(), "-i", root.string()}),
                                  options);
    // Some environments cannot mount a tmpfs; there the helper returns kNoSmallDisk and the test
    // is skipped instead of failing.
    if (r.exitStatus == fault_e2e::kNoSmallDisk) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Failed to record the download in " + (root / "updater" / kSerial / ".settings").string() +
                         ": No space left on device"),
              std::string::npos)
        << r.err;
    // The store's files are read under disk, where the helper leaves what the run wrote. The full
    // file must be there even though the record failed.
    EXPECT_EQ(read_file(disk / "updater" / kSerial / "300.bird"), catalog_file(300));
    const std::string settings = read_file(disk / "updater" / kSerial / ".settings");
    // The record still holds CREATED_TIME but no LATEST_DOWNLOAD, which shows the failed save left
    // the earlier version in place.
    EXPECT_NE(settings.find("CREATED_TIME="), std::string::npos) << settings;
    EXPECT_EQ(settings.find("LATEST_DOWNLOAD"), std::string::npos) << settings;
    // An empty string means the helper found no problem in the store.
    EXPECT_EQ(fault_e2e::store_problems(disk / "updater", catalog), "");
}

TEST_F(ServerE2E, SpinnerDrawsOnATerminalOnly) {
    // The 1.5 s delay keeps the download running long enough for the spinner to draw several
    // frames.
    ASSERT_TRUE(server.start(catalog, {"--delay-ms", "1500"}));
    const std::string command =
        std::string(UPDATER_BIN) + " -G -d " + kSerial + " -b 100 -u " + server.url() + " -i " + root.string();
    // script runs the command under a pseudo-terminal and throws its typescript away into
    // /dev/null. With -e it exits with the command's status, and the frames arrive on tty.out.
    ProcessResult tty = run_process({"script", "-q", "-e", "-c", command, "/dev/null"});
    EXPECT_EQ(tty.exitStatus, 0) << tty.out;
    size_t frames = 0;
    // Each occurrence of "(Downloading)" is counted as one frame; the search resumes one byte past
    // the last match.
    for (size_t at = tty.out.find("(Downloading)"); at != std::string::npos; at = tty.out.find("(Downloading)", at + 1))
        ++frames;
    EXPECT_GE(frames, 8u) << "about one frame per 100 ms while the server delays 1.5 s";
    EXPECT_LE(frames, 40u);

    // Through a pipe there is no terminal, so neither the spinner text nor the carriage returns it
    // redraws with may appear.
    ProcessResult piped = updater({"-G", "-d", kSerial, "-b", "100"});
    EXPECT_EQ(piped.exitStatus, 0);
    EXPECT_EQ(piped.out.find("Downloading"), std::string::npos) << piped.out;
    EXPECT_EQ(piped.out.find('\r'), std::string::npos);
}

} // namespace
