/*
 * Exercises the Updater's build lists, firmware downloads and local store against a fake HTTP
 * server that routes every request target to the fixture's virtual answer(), which replies
 * according to the op= part of the target. BIRD files are built here byte by byte, then
 * zlib-compressed and Base64-encoded as the server sends them. birdBody and delayMs let a test
 * change what the server sends and how fast. Tests check the text the Updater passes to
 * RecordingDisplay, the exact contents of the store folder through tree(), and the targets the
 * server received. FailingServer reuses the fixture and overrides answer() to refuse lists, tokens
 * or the ping.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <mutex>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/unit/updater/bird_test_support.h"

#include "tests/unit/updater/http_fake_server.h"
#include "updater/BirdFile.h"
#include "updater/Updater.h"
#include "updater/UpdaterStore.h"
#include "updater/base64.h"

namespace {

namespace fs = std::filesystem;

// Records what the Updater shows: spinner frames are counted, and each info or error text is
// appended as one line, so tests can compare whole transcripts.
class RecordingDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    // on=true draws a frame; on=false clears the line and stores the frame count at that moment,
    // so a single clear after the last frame leaves cleared equal to spins.
    void update_spinner(bool on, const char* label) override {
        if (on)
            ++spins;
        else
            cleared = spins; // how many frames were drawn when the line was cleared
        // Every spinner call in these tests must carry the "Downloading" label.
        EXPECT_STREQ(label, "Downloading");
    }
    void info_message(const char* text) override { info += std::string(text) + "\n"; }
    void error_message(const char* text) override { errors += std::string(text) + "\n"; }

    int spins = 0;
    // Stays -1 until the spinner is cleared, so a test can tell "never cleared" from "cleared
    // before any frame".
    int cleared = -1;
    std::string info, errors;
};

// Reads the file in binary mode, so its bytes compare exactly with the expected BIRD data.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Appends v with the most significant byte first; e.g. 64 becomes 00 00 00 40.
void be32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// A BIRD file around the given payload.
std::string bird_of(const std::string& payload) {
    // compressBound gives the largest size zlib can produce for this input, so one call is enough;
    // n comes back as the bytes actually used, and the string is trimmed to that.
    std::string packed(compressBound(payload.size()), '\0');
    uLongf n = packed.size();
    compress(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(payload.data()),
             payload.size());
    packed.resize(n);
    // The six-byte header stays uncompressed in front of the compressed payload.
    return std::string("bird\x01\x01", 6) + packed;
}

// The payload of a small BIRD file: `count` as its block count, a descriptor (unless
// left out) and one firmware block, then the checksum.
std::string payload_of(uint32_t build, const std::string& version, uint32_t count = 2, bool descriptor = true) {
    // Pads each descriptor text to exactly 16 bytes with spaces; e.g. "200" becomes "200" followed
    // by 13 spaces.
    auto field = [](std::string t) {
        t.resize(16, ' ');
        return t;
    };
    std::string payload;
    // The stated block count comes first; it defaults to 2, matching the blocks written, and tests
    // pass other values to make the two disagree.
    be32(payload, count);
    if (descriptor) {
        payload.push_back(4);
        // Length 64 covers the four 16-byte fields that follow: build, version, serial text and
        // model.
        be32(payload, 64);
        payload += field(std::to_string(build)) + field(version) + field("40F5849A") + field("HUB");
    }
    // The firmware block's stated length of 8 matches the zero word and the four data bytes
    // written after it.
    payload.push_back(1);
    be32(payload, 8);
    be32(payload, 0);
    payload += "\x01\x02\x03\x04";
    // A four-byte checksum field closes the payload; the "checksum missing" case cuts into it.
    be32(payload, 0);
    return payload;
}

std::string bird_file(uint32_t build, const std::string& version) {
    return bird_of(payload_of(build, version));
}

// base64_encode returns a buffer that the caller releases with std::free and puts its length in n,
// so the text is copied into a string before the free.
std::string b64(const std::string& bytes) {
    size_t n = 0;
    char* t = base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &n);
    std::string s(t, n);
    std::free(t);
    return s;
}

// Substring test used to match query parts such as "op=bird" in request targets.
bool has(const std::string& target, const char* part) {
    return target.find(part) != std::string::npos;
}

// A well-behaved server offering builds 100 (2.9.0) and 200 (2.15.1, the latest).
class UpdaterBuilds : public ::testing::Test {
protected:
    // The route calls the virtual answer(), so an override in a subclass such as FailingServer
    // takes effect.
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        server.route([this](const std::string& t) { return answer(t); });
    }

    // Unknown operations get 400, and a bird request for any build other than 100 or 200 gets 404.
    virtual std::pair<int, std::string> answer(const std::string& t) {
        if (has(t, "op=hi")) return {200, "ok\n"};
        // The latest build is 200, version 2.15.1, which a download with an empty build text
        // fetches.
        if (has(t, "op=qu")) return {200, "ok\n200\n2.15.1\n"};
        if (has(t, "op=builds")) return {200, "ok\n100;2.9.0\n200;2.15.1\n"};
        if (has(t, "op=ent_jwt")) return {200, "ok\naa.bb.cc\n"};
        // The fingerprint assignment: serial 40F5849A with build 100.
        if (has(t, "op=fix")) return {200, "ok\n40F5849A\n100\n"};
        if (has(t, "op=bird")) {
            // Runs on the server's thread; the wait gives the spinner time to draw frames while
            // the Updater waits.
            if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
            {
                std::lock_guard<std::mutex> lock(birdMutex);
                // A body set by a test replaces the normal answer for every build.
                if (!birdBody.empty()) return {200, birdBody};
            }
            uint32_t build = has(t, "bld=100") ? 100 : has(t, "bld=200") ? 200 : 0;
            if (build == 0) return {404, "error\n"};
            return {200, "ok\n" + b64(bird_file(build, build == 100 ? "2.9.0" : "2.15.1")) + "\n"};
        }
        return {400, "error\n"};
    }

    // First member, so the folder goes only after the server has stopped.
    TempDir tmp{"updater-builds"};
    // dir and store are initialized from tmp, which works only because tmp is declared before
    // them.
    fs::path dir = tmp.path(), store = dir / "updater";
    FakeHttpServer server;
    RecordingDisplay display;
    std::atomic<int> delayMs{0}; // read on the server's thread
    // Guards birdBody, which the test thread writes and the server thread reads.
    std::mutex birdMutex;
    std::string birdBody; // when set, the answer to every bird request
};

// Get_UEIBytes_Load starts false and Get_ChipKind at 0; the value given to the setter is read
// back.
TEST_F(UpdaterBuilds, FreshUpdaterDefaults) {
    Updater u(server.url(), store.string(), display);
    EXPECT_FALSE(u.Get_UEIBytes_Load());
    EXPECT_EQ(u.Get_ChipKind(), 0);
    u.Set_UEIBytes_Load(true);
    EXPECT_TRUE(u.Get_UEIBytes_Load());
}

// A plain file sits where the store folder should be: creating the store fails with a message that
// names the caller, and the Updater then lists nothing and downloads nothing.
TEST_F(UpdaterBuilds, StoreOnAPlainFileIsReported) {
    std::ofstream(dir / "plain") << "x";
    const std::string path = (dir / "plain").string();
    EXPECT_EQ(_createUpdaterStore(display, path, "Get_BuildListLocal"), nullptr);
    EXPECT_EQ(display.errors, "Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: UpdaterStore: " +
                                  path + " exists and is a file\n");
    Updater u(server.url(), path, display);
    EXPECT_TRUE(u.Get_BuildListLocal(0x40F5849A).empty());
    EXPECT_EQ(u.Download_Firmware(0x40F5849A, "", false, false), 0u);
}

// Build texts that are not numbers, that exceed 32 bits or that carry a sign are refused, and so
// is a zero serial, all before any request, so the server sees no target at all.
TEST_F(UpdaterBuilds, RefusedBuildTextsNeverReachTheServer) {
    Updater u(server.url(), store.string(), display);
    for (const char* text : {"abc", "12x", "4294967296", "-1"}) {
        display.errors.clear();
        EXPECT_EQ(u.Download_Firmware(0x40F5849A, text, false, false), 0u);
        EXPECT_EQ(display.errors, std::string("Build number '") + text + "' must be an number\n");
    }
    EXPECT_EQ(u.Download_Firmware(0, "", false, false), 0u);
    EXPECT_NE(display.errors.find("Serial Number must be non-zero"), std::string::npos);
    EXPECT_TRUE(server.targets().empty());
}

// With a one-second delay on bird requests, the spinner must draw frames at roughly one per 100
// ms, and the upper bound makes a busy loop fail.
TEST_F(UpdaterBuilds, DownloadSpinsWhileWaitingThenStoresAndRecords) {
    delayMs = 1000;
    Updater u(server.url(), store.string(), display);
    // An empty build text fetches the latest build, 200.
    EXPECT_EQ(u.Download_Firmware(0x40F5849A, "", false, false), 200u) << display.errors;
    EXPECT_GE(display.spins, 8) << "one frame every 100 ms during a one-second wait";
    EXPECT_LE(display.spins, 25) << "no busy drawing";
    EXPECT_EQ(display.cleared, display.spins) << "the line is cleared once, after the last frame";

    const fs::path device = store / "40F5849A";
    EXPECT_EQ(slurp(device / "200.bird"), bird_file(200, "2.15.1"));
    KeyValueStore first((device / ".settings").string().c_str());
    // LATEST_DOWNLOAD names the stored file.
    EXPECT_EQ(first.GetString("LATEST_DOWNLOAD"), "200.bird");

    // The same build again replaces the file and both keys.
    std::ofstream(device / "200.bird") << "damaged";
    // Waiting over a second lets the second download record a LAST_DOWNLOAD_DATE different from
    // the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    delayMs = 0;
    EXPECT_EQ(u.Download_Firmware(0x40F5849A, "200", false, false), 200u);
    EXPECT_EQ(slurp(device / "200.bird"), bird_file(200, "2.15.1"));
    KeyValueStore second((device / ".settings").string().c_str());
    EXPECT_NE(second.GetString("LAST_DOWNLOAD_DATE"), first.GetString("LAST_DOWNLOAD_DATE"));
}

// A directory named 200.bird makes the write fail, so the download returns 0 and .settings keeps
// what the build 100 download wrote.
TEST_F(UpdaterBuilds, FailedWriteIsAFailedDownload) {
    Updater u(server.url(), store.string(), display);
    ASSERT_EQ(u.Download_Firmware(0x40F5849A, "100", false, false), 100u);
    const fs::path device = store / "40F5849A";
    const std::string settings = slurp(device / ".settings");
    fs::create_directories(device / "200.bird"); // nothing can be written under that name
    EXPECT_EQ(u.Download_Firmware(0x40F5849A, "200", false, false), 0u);
    EXPECT_NE(display.errors.find("Failed to write file with "), std::string::npos) << display.errors;
    EXPECT_EQ(slurp(device / ".settings"), settings) << "no record of a download that did not happen";
}

// Versions come from reading each stored file: a file that is not BIRD, or whose payload is
// damaged, is still listed by name with an empty version, and a device with no folder lists
// nothing.
TEST_F(UpdaterBuilds, LocalListingTakesVersionsFromFiles) {
    Updater u(server.url(), store.string(), display);
    ASSERT_EQ(u.Download_Firmware(0x40F5849A, "100", false, false), 100u);
    ASSERT_EQ(u.Download_Firmware(0x40F5849A, "200", false, false), 200u);
    std::ofstream(store / "40F5849A" / "300.bird") << "not a bird";
    std::ofstream(store / "40F5849A" / "400.bird") << std::string("bird\x01\x01", 6) << "damaged payload";
    BuildList expected{{"100", "2.9.0"}, {"200", "2.15.1"}, {"300", ""}, {"400", ""}};
    EXPECT_EQ(u.Get_BuildListLocal(0x40F5849A), expected);
    EXPECT_TRUE(u.Get_BuildListLocal(0x12345678).empty());
}

// Without permission to download, a missing build 100 throws "Error reading birdfile"; with
// permission, the build is fetched and opened.
TEST_F(UpdaterBuilds, LoadBirdDownloadsOnlyWhenAllowed) {
    Updater u(server.url(), store.string(), display);
    try {
        u.load_bird("Updating", "", 0x40F5849A, 100, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error reading birdfile");
    }
    BirdFile bird = u.load_bird("Updating", "", 0x40F5849A, 100, true);
    EXPECT_EQ(bird.GetBuild(), 100u);
    EXPECT_NE(display.info.find("Updating firmware with build: 100\nDownloading firmware build 100\n"),
              std::string::npos)
        << display.info;
}

// With no build given, the serial and build come from the server's op=fix answer (40F5849A, 100),
// so the file lands in that serial's folder.
TEST_F(UpdaterBuilds, FingerprintDownloadUsesTheServersAssignment) {
    Updater u(server.url(), store.string(), display);
    Fingerprint fp{{1, 2, 3, 4}};
    EXPECT_EQ(u.Download_Firmware(fp, "", false), 100u);
    EXPECT_TRUE(fs::exists(store / "40F5849A" / "100.bird"));
    EXPECT_EQ(u.Download_Firmware(fp, "200", false), 200u) << "a given build wins over the assigned one";
}

// Names and contents of everything below a directory, links and special files by kind.
std::map<std::string, std::string> tree(const fs::path& root) {
    // Maps each relative path to the file's bytes, or to the kind name from nodeKind for
    // directories, links, sockets and pipes, so two snapshots differ on any added, removed,
    // changed or retyped entry.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string kind = nodeKind(e.path().string());
        out[fs::relative(e.path(), root).string()] = kind == "file" ? slurp(e.path()) : kind;
    }
    return out;
}

// A download is stored only once it has proved itself: anything that is not a whole
// BIRD file of the build asked for leaves the stored file and its record as they
// were, with a message, and the download fails.
TEST_F(UpdaterBuilds, BadDownloadsLeaveTheStoreAsItWas) {
    const std::string good = bird_file(200, "2.15.1");
    std::string garbage(good.size(), '\0');
    // The first byte is 11 and the rest follow i*37+11, so the data cannot start with the "bird"
    // signature.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 37 + 11);
    const std::string goodText = b64(good);
    // A case sends file through b64 unless text is set, in which case that Base64 text is sent as
    // it is. "cut short" keeps half the good text rounded down to a multiple of 4 (1000 characters
    // become 500), which is still valid Base64. "empty BIRD" is eight zero bytes: a zero block
    // count and a zero checksum. "checksum missing" drops the payload's last two bytes.
    const struct {
        const char* name;
        std::string file; // as sent, before Base64
        std::string text; // when set, the Base64 line as sent instead
        const char* why;
    } cases[] = {
        {"garbage", garbage, "", "The downloaded file is not a BIRD file"},
        {"cut short", "", goodText.substr(0, goodText.size() / 2 / 4 * 4), "The downloaded BIRD file is damaged"},
        {"header only", std::string("bird\x01\x01", 6), "", "The downloaded BIRD file is damaged"},
        {"empty BIRD", bird_of(std::string(8, '\0')), "", "The downloaded BIRD file has no descriptor"},
        {"no descriptor", bird_of(payload_of(200, "2.15.1", 1, false)), "",
         "The downloaded BIRD file has no descriptor"},
        {"block count wrong", bird_of(payload_of(200, "2.15.1", 3)), "", "The downloaded BIRD file is damaged"},
        {"checksum missing", bird_of(payload_of(200, "2.15.1").substr(0, payload_of(200, "2.15.1").size() - 2)), "",
         "The downloaded BIRD file is damaged"},
        {"other build", bird_file(100, "2.9.0"), "", "The downloaded BIRD file holds build 100, not build 200"},
    };
    Updater u(server.url(), store.string(), display);
    const fs::path device = store / "40F5849A";
    UpdaterStore(store.string()).AddDevice(0x40F5849A); // a known device with nothing stored yet
    // The first pass runs with no build stored for the device; the second runs after a good build
    // 200 has been stored.
    for (bool stored : {false, true}) {
        if (stored) {
            ASSERT_EQ(u.Download_Firmware(0x40F5849A, "200", false, false), 200u);
        }
        // Snapshot taken after the pass's setup; every case must leave the store exactly like
        // this.
        const auto before = tree(store);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (stored ? ", build already stored" : ""));
            {
                std::lock_guard<std::mutex> lock(birdMutex);
                // The next bird request gets this case's bad body, whatever build it asks for.
                birdBody = "ok\n" + (c.text.empty() ? b64(c.file) : c.text) + "\n";
            }
            display.errors.clear();
            EXPECT_EQ(u.Download_Firmware(0x40F5849A, "200", false, false), 0u);
            // Each failure reports its specific reason first, then the general message.
            EXPECT_EQ(display.errors, std::string(c.why) + "\nFailed to retrieve a valid BIRD file\n");
            EXPECT_EQ(tree(store), before);
        }
        std::lock_guard<std::mutex> lock(birdMutex);
        // Cleared so that the second pass's real download of build 200 gets the normal answer.
        birdBody.clear();
    }
    // The good build stored in the second pass survived every bad download that followed.
    EXPECT_EQ(slurp(device / "200.bird"), good);
}

// Text that stops being Base64 after much of it has been written out is refused
// like any text that is not Base64, and the partly written file goes with it.
TEST_F(UpdaterBuilds, TextThatIsNotBase64LeavesNoTrace) {
    // 600 KiB of patterned bytes gives a long Base64 text; each case breaks it only near its end,
    // or right after the eight-character encoding of "abcd".
    std::string big(600 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
    const std::string text = b64(big);
    const std::string cases[] = {
        text.substr(0, text.size() - 8) + "*AAA" + text.substr(text.size() - 4), // a foreign character late on
        text + "A",                                                              // a group left unfinished
        b64("abcd") + text,                                                      // text after the padding
        text + "\r",                                                             // a carriage return
    };
    Updater u(server.url(), store.string(), display);
    // A good build 200 is stored first, so each refusal is checked against an existing file and
    // record.
    ASSERT_EQ(u.Download_Firmware(0x40F5849A, "200", false, false), 200u);
    const auto before = tree(store);
    for (const std::string& c : cases) {
        // The last eight characters tell the cases apart in failure output.
        SCOPED_TRACE(c.substr(c.size() - 8));
        {
            std::lock_guard<std::mutex> lock(birdMutex);
            birdBody = "ok\n" + c + "\n";
        }
        display.errors.clear();
        EXPECT_EQ(u.Download_Firmware(0x40F5849A, "200", false, false), 0u);
        // Unlike a bad BIRD file, text that is not Base64 brings only the general message.
        EXPECT_EQ(display.errors, "Failed to retrieve a valid BIRD file\n");
        EXPECT_EQ(tree(store), before);
    }
}

// The record of a device that is there but cannot be read, or that lies behind a
// link, is never saved over: the download is refused, naming the file and the
// reason, before anything is fetched.
TEST_F(UpdaterBuilds, UnusableRecordsRefuseTheDownload) {
    // Target of the link case; it must stay empty, which shows that nothing was written through
    // the link.
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    // Each case arranges the device folder under a fresh store: .settings becomes a directory,
    // socket or pipe, or the device folder becomes a link to outside. reason is text the error
    // must contain. The comma operator runs each lambda's two calls in order.
    const struct {
        const char* name;
        std::function<void(const fs::path& device)> arrange;
        const char* reason;
    } cases[] = {
        {"record is a directory",
         [](const fs::path& d) { fs::create_directories(d), makeNode((d / ".settings").string(), "directory"); },
         "Is a directory"},
        {"record is a socket",
         [](const fs::path& d) { fs::create_directories(d), makeNode((d / ".settings").string(), "socket"); },
         "not a regular file"},
        {"record is a pipe",
         [](const fs::path& d) { fs::create_directories(d), makeNode((d / ".settings").string(), "fifo"); },
         "not a regular file"},
        {"device folder is a link", [&](const fs::path& d) { fs::create_directory_symlink(outside, d); },
         "is a symbolic link"},
    };
    Updater u(server.url(), store.string(), display);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is rebuilt so that no case sees what the previous one left behind.
        fs::remove_all(store);
        fs::create_directories(store);
        c.arrange(store / "40F5849A");
        const auto before = tree(store);
        display.errors.clear();
        // Counts the targets received before the call, so only requests made by this download are
        // checked for op=bird.
        const size_t requests = server.targets().size();
        EXPECT_EQ(u.Download_Firmware(0x40F5849A, "200", false, false), 0u);
        EXPECT_NE(display.errors.find("Cannot use the attributes file " + (store / "40F5849A/.settings").string()),
                  std::string::npos)
            << display.errors;
        EXPECT_NE(display.errors.find(c.reason), std::string::npos) << display.errors;
        EXPECT_EQ(tree(store), before);
        EXPECT_TRUE(fs::is_empty(outside));
        for (size_t i = requests; i < server.targets().size(); ++i)
            EXPECT_FALSE(has(server.targets()[i], "op=bird")) << server.targets()[i];
    }
}

// Answers build lists and tokens with "no", and the ping with status 500 once pingFails is set;
// all other requests get the UpdaterBuilds answers.
class FailingServer : public UpdaterBuilds {
protected:
    std::pair<int, std::string> answer(const std::string& t) override {
        if (has(t, "op=hi") && pingFails) return {500, "down\n"};
        if (has(t, "op=builds") || has(t, "op=ent_jwt")) return {200, "no\n"};
        return UpdaterBuilds::answer(t);
    }
    // Atomic because answer() reads it on the server's thread.
    std::atomic<bool> pingFails{false};
};

TEST_F(FailingServer, ListAndTokenFailuresAreReported) {
    Updater u(server.url(), store.string(), display);
    EXPECT_TRUE(u.Get_BuildList(0x40F5849A).empty());
    EXPECT_TRUE(u.Get_JWT(0x40F5849A).empty());
    // Each message is followed by the reason the server gave.
    EXPECT_EQ(display.errors, "Failed to retrieve builds for 40F5849A\nReason: the server refused the request: no\n"
                              "Failed to retrieve jwt for 40F5849A\nReason: the server refused the request: no\n");
    // Build 200 cannot be checked against a refused build list, so the download fails with "No
    // valid build 200".
    EXPECT_EQ(u.Download_Firmware(0x40F5849A, "200", false, false), 0u) << "validation fails";
    EXPECT_NE(display.errors.find("No valid build 200"), std::string::npos);

    display.errors.clear();
    // A failed ping reports the server URL and the HTTP status instead of the server's refusal
    // text.
    pingFails = true;
    EXPECT_TRUE(u.Get_BuildList(0x40F5849A).empty());
    EXPECT_EQ(display.errors,
              "Server request failed for " + server.url() + "\nReason: the server answered with HTTP status 500\n");
}

} // namespace
