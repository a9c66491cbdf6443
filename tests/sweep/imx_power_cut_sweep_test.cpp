// The power-cut sweep of an i.MX recovery (`-U -t RECOVER`): the chip's boot ROM
// counts every report (USB-HID) or piece (serial line) it takes in and the recovery
// loader it starts counts every packet, so a clean run gives R + L points. For every
// cut point k the chip loses power after its k-th (the ROM's k-th report, or the
// loader's (k - R)-th packet: that one is carried out, nothing it earned is
// answered) and has it back 300 ms later as its flash dictates: in its boot ROM,
// the RAM loader gone, or running the new application once the loader wrote the
// whole image. Asked of every point: the interrupted recovery ends with an error
// message and exit 1, or 0 only when the module did get the whole new firmware, in
// bounded time; the store holds only whole files; then the way back brings the
// module to the new build and version: the recovery again while the chip waits in
// its ROM, or, when it already runs the new application, the USB listing shows it.
// SWEEP_STRIDE / SWEEP_POINTS / SWEEP_TRACE as in power_cut_sweep_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/fault_matrix.h"
#include "tests/e2e/imx_recovery_lab.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using namespace fault_e2e;
using namespace imxlab;

constexpr unsigned kOffMs = 300;
// An interrupted recovery gives up within the ROM's answer time-outs, the search
// for the started loader (15 rounds a second apart) and five tries of a block.
constexpr double kGiveUpBound = 60;
// The module's build and version, as its firmware's identity record says.
constexpr uint32_t kBuild = 42;
const std::string kIdentity = "DEADDEAD upgrade-identity 42 0x21000000";

// One counted unit of a clean run: a ROM report (kind: its command type or
// "data") or a loader packet (its first two data bytes).
struct Unit {
    bool rom;
    std::string kind;
    int b0 = -1, b1 = -1;
};

struct Point {
    unsigned k = 0;
    int firstStatus = -1;
    double firstSeconds = 0;
    bool beyond = false;      // the first run ended before its k-th unit
    bool application = false; // the chip came back running the new application
    std::string problem;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The ROM's reports, then the loader's packets, as the lab logged them.
std::vector<Unit> counted(const std::string& events) {
    std::vector<Unit> rom, loader;
    for (const auto& e : lines(events)) {
        unsigned n;
        int b0, b1;
        char kind[16];
        if (std::sscanf(e.c_str(), "1FC90130 rom-power-report %u %15s", &n, kind) == 2)
            rom.push_back({true, kind});
        else if (std::sscanf(e.c_str(), "DEADDEAD power-packet %u %d %d", &n, &b0, &b1) == 3)
            loader.push_back({false, "", b0, b1});
    }
    rom.insert(rom.end(), loader.begin(), loader.end());
    return rom;
}

// Marks the end of the first run on both standard output and standard error.
const std::string kSplit = "@@ first run ended: ";
const std::string kListing = "@@ listing\n";

class ImxPowerCutSweep : public ::testing::Test, protected Lab {
protected:
    void SetUp() override {
        root = fs::path(TEST_BINARY_DIR) / ("sweep-imx-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        createLab(root, 1000, false);
        // The build's firmware ends with its identity record, so the chip finds a
        // whole application in flash only once the last block is written.
        firmware = bytes(1000, 4);
        const uint8_t record[8] = {'V', 'M', 'I', 'D', kBuild, 0, 0, 0};
        firmware.insert(firmware.end(), record, record + 8);
        const char version[16] = "2.1.0";
        firmware.insert(firmware.end(), version, version + 16);
        // Two blocks, one after the other in flash.
        const auto half = firmware.begin() + 512;
        lpcbird::writeFile((catalog / "0A0B0C0D" / "42.bird").string(),
                           lpcbird::bird({lpcbird::descriptor(kBuild, "2.1.0", 0x0A0B0C0D, "IMX"),
                                          addressed(lpcbird::FIRMWARE, 0x60000000, {firmware.begin(), half}),
                                          addressed(lpcbird::FIRMWARE, 0x60000200, {half, firmware.end()})}));
        ASSERT_TRUE(server.start(catalog));
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(root);
    }

    std::string port() const { return serial ? (root / "rom-tty").string() : "USB"; }
    std::string recover() const {
        return shell_quoted(UPDATER_BIN) + " -U -t RECOVER -s " + shell_quoted(port()) + " -i " +
               shell_quoted(store.string()) + " -u " + shell_quoted(server.url());
    }
    ProcessOptions options() const {
        ProcessOptions o;
        o.timeout = 200s;
        o.workingDirectory = root.string();
        return o;
    }
    // Runs script inside a lab whose ROM loses power after its romCut-th report and
    // whose loader after its loaderCut-th packet (0: never).
    ProcessResult lab(unsigned romCut, unsigned loaderCut, const std::string& script) const {
        const auto cut = [](unsigned n) {
            return " power_cut=" + std::to_string(n ? n : 1000000) + ":" + std::to_string(kOffMs);
        };
        std::string rom = "loader=DEADDEAD" + cut(romCut);
        if (serial) rom += " tty=" + port();
        return run_process({kUsbSim, "--events", (root / "events").string(), "--usb",
                            loaderModule() + loaderKeys + cut(loaderCut), "--imx", rom, "--", "/bin/sh", "-c", script},
                           options());
    }

    std::vector<uint8_t> read_flash(const fs::path& dir) const {
        const std::string text = file_text(dir / "DEADDEAD-60000000.bin");
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    // The last identity the module took on from its flash in these events.
    static std::string identity(const std::string& events) {
        std::string last;
        for (const auto& e : lines(events))
            if (e.rfind("DEADDEAD upgrade-identity ", 0) == 0) last = e;
        return last;
    }

    std::vector<Unit> clean_run();
    Point cut(unsigned k, unsigned romUnits);
    void sweep(const char* name);

    fs::path root;
    bool serial = false;
    std::string loaderKeys; // further keys of the started loader
    server_e2e::UpdateServer server;
};

std::vector<Unit> ImxPowerCutSweep::clean_run() {
    fs::remove(root / "events");
    ProcessResult r = lab(0, 0, recover());
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(read_flash(flash), firmware);
    const std::string events = file_text(root / "events");
    EXPECT_EQ(identity(events), kIdentity) << events;
    return counted(events);
}

Point ImxPowerCutSweep::cut(unsigned k, unsigned romUnits) {
    Point pt;
    pt.k = k;
    fs::remove_all(flash);
    fs::create_directories(flash);
    fs::remove_all(store);
    fs::create_directories(store);
    fs::remove(root / "events");
    const std::string events = shell_quoted((root / "events").string());
    // Both runs in one lab. The chip is back kOffMs after the cut, which came
    // before the first run ended; what flash held then is kept aside, and the
    // flash folder emptied so that what the second run writes is seen alone.
    // Back in its ROM, the chip takes the recovery again; running the new
    // application, it is listed on USB instead.
    const std::string script =
        "start=$(date +%s%N)\n" + recover() +
        "\nstatus=$?\nms=$(( ($(date +%s%N) - start) / 1000000 ))\n"
        "echo \"" +
        kSplit + "$status $ms\"; echo \"" + kSplit + "$status $ms\" >&2\n" + "cp " + events + " " +
        shell_quoted((root / "events-first").string()) + "\nrm -rf " + shell_quoted((root / "flash-first").string()) +
        "; cp -r " + shell_quoted(flash.string()) + " " + shell_quoted((root / "flash-first").string()) + "\n" +
        "sleep " + std::to_string((kOffMs + 500) / 1000.0) + "\nrm -f " + shell_quoted(flash.string()) + "/*\n" +
        "if grep -q 'power-up application' " + events + "; then echo '" + kListing.substr(0, kListing.size() - 1) +
        "'; " + shell_quoted(UPDATER_BIN) + " -D -t USB; else " + recover() + "; fi\n";
    const bool inRom = k <= romUnits;
    ProcessResult r = lab(inRom ? k : 0, inRom ? 0 : k - romUnits, script);

    const std::string first = file_text(root / "events-first");
    if (first.find(inRom ? "rom-power-cut" : "DEADDEAD power-cut") == std::string::npos) {
        pt.beyond = true;
        return pt;
    }
    const std::string all = file_text(root / "events");
    pt.application = all.find("power-up application") != std::string::npos;
    const auto at = r.out.find(kSplit), errAt = r.err.find(kSplit);
    std::ostringstream p;
    int ms = 0;
    if (at == std::string::npos ||
        std::sscanf(r.out.c_str() + at + kSplit.size(), "%d %d", &pt.firstStatus, &ms) != 2) {
        p << "first run did not end; ";
    } else {
        pt.firstSeconds = ms / 1000.0;
        const std::string firstErr = r.err.substr(0, errAt);
        // A failed run says how to get back; the way it names is the one taken below.
        if (pt.firstStatus == 1 && firstErr.find("run the recovery again") == std::string::npos)
            p << "first run failed without saying how to recover; ";
        if (pt.firstStatus != 0 && pt.firstStatus != 1) p << "first run exit " << pt.firstStatus << "; ";
        if (pt.firstStatus == 0 &&
            (read_flash(root / "flash-first") != firmware || identity(first) != kIdentity || !pt.application))
            p << "first run reported success, but the module did not get the new firmware; ";
        if (pt.firstSeconds > kGiveUpBound) p << "first run took " << pt.firstSeconds << " s; ";
    }
    if (const auto st = store_problems(store / "updater", catalog); !st.empty()) p << "store: " << st << "; ";

    // The way back.
    const std::string after = at == std::string::npos ? "" : r.out.substr(at);
    if (r.exitStatus != 0) p << "second run exit " << r.exitStatus << "; ";
    if (pt.application) {
        // Already running the new application: the listing shows its build.
        const auto listed = after.find(kListing);
        const std::string table = listed == std::string::npos ? "" : after.substr(listed);
        if (table.find("DEADDEAD") == std::string::npos || table.find("2.1.0 (        42)") == std::string::npos)
            p << "the listing does not show the new build: " << table << "; ";
        if (read_flash(root / "flash-first") != firmware) p << "the application in flash is not the image; ";
    } else {
        if (read_flash(flash) != firmware) p << "flash does not hold the image after the second run; ";
        if (identity(all) != kIdentity) p << "identity after: '" << identity(all) << "'; ";
    }
    if (const auto st = store_problems(store / "updater", catalog); !st.empty()) p << "store after: " << st << "; ";
    pt.problem = p.str();
    if (!pt.problem.empty()) pt.problem += "\n--- runs:\n" + r.out + r.err + "--- lab:\n" + all;
    return pt;
}

void ImxPowerCutSweep::sweep(const char* name) {
    const auto started = std::chrono::steady_clock::now();
    const std::vector<Unit> clean = clean_run();
    ASSERT_FALSE(HasFailure()) << "the clean run failed";
    const unsigned n = static_cast<unsigned>(clean.size());
    const unsigned romUnits =
        static_cast<unsigned>(std::count_if(clean.begin(), clean.end(), [](const Unit& u) { return u.rom; }));
    ASSERT_GT(romUnits, 3u);
    ASSERT_GT(n, romUnits + 10);

    // Phase boundaries: the first loader data, the jump, the started loader's
    // first packet, the first and last firmware block, the last write, the reboot.
    unsigned firstData = 0, jump = 0, firstBlock = 0, lastBlock = 0, lastWrite = 0, reboot = 0;
    for (unsigned i = 0; i < n; ++i) {
        const Unit& u = clean[i];
        if (u.rom && u.kind == "data" && !firstData) firstData = i + 1;
        if (u.rom && u.kind == "0B0B") jump = i + 1;
        if (!u.rom && u.b0 == 0x5F && u.b1 == 3) lastBlock = i + 1, firstBlock = firstBlock ? firstBlock : i + 1;
        if (!u.rom && u.b0 == 0x5F && u.b1 == 5) lastWrite = i + 1;
        if (!u.rom && u.b0 == 0x5F && u.b1 == 6 && !reboot) reboot = i + 1;
    }
    const unsigned loaderFirst = romUnits + 1;
    const char* s = std::getenv("SWEEP_STRIDE");
    const unsigned stride = s && std::atoi(s) > 0 ? unsigned(std::atoi(s)) : 1;
    std::set<unsigned> ks;
    if (const char* only = std::getenv("SWEEP_POINTS")) {
        std::istringstream in(only);
        for (std::string k; std::getline(in, k, ',');) ks.insert(unsigned(std::stoul(k)));
    } else {
        for (unsigned k = 1; k <= n; k += stride) ks.insert(k);
        ks.insert(n);
        for (unsigned b : {firstData, jump, loaderFirst, firstBlock, lastBlock, lastWrite, reboot})
            for (unsigned k : {b - 1, b, b + 1})
                if (b && k >= 1 && k <= n) ks.insert(k);
    }

    unsigned tried = 0, recovered = 0, exitZero = 0, application = 0;
    double longest = 0;
    std::vector<Point> failed;
    for (unsigned k : ks) {
        Point pt = cut(k, romUnits);
        if (pt.beyond) {
            if (std::getenv("SWEEP_TRACE")) std::printf("  %s k=%u: beyond the first run\n", name, k);
            continue;
        }
        ++tried;
        longest = std::max(longest, pt.firstSeconds);
        if (pt.firstStatus == 0) ++exitZero;
        if (pt.application) ++application;
        if (pt.problem.empty())
            ++recovered;
        else
            failed.push_back(pt);
        if (std::getenv("SWEEP_TRACE"))
            std::printf("  %s k=%u (%s) first exit %d in %.2f s, back %s: %s\n", name, k,
                        k <= romUnits ? ("rom " + clean[k - 1].kind).c_str() : "loader", pt.firstStatus,
                        pt.firstSeconds, pt.application ? "running the application" : "in the ROM",
                        pt.problem.empty() ? "recovered" : pt.problem.substr(0, pt.problem.find('\n')).c_str());
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("sweep %s: %u units in a clean run (%u ROM reports: first loader data %u, jump %u; loader packets "
                "from %u: first block %u, last block %u, last write %u, reboot %u); stride %u: cut points tried %u, "
                "recovered %u, not recovered %zu; first runs that still completed the update (exit 0) %u; back "
                "running the new application %u; longest first run %.2f s; total %.0f s\n",
                name, n, romUnits, firstData, jump, loaderFirst, firstBlock, lastBlock, lastWrite, reboot, stride,
                tried, recovered, failed.size(), exitZero, application, longest, total);
    std::fflush(stdout);
    RecordProperty("cut_points", static_cast<int>(tried));
    RecordProperty("not_recovered", static_cast<int>(failed.size()));
    RecordProperty("longest_first_run_seconds", std::to_string(longest));
    for (size_t i = 0; i < failed.size() && i < 3; ++i)
        ADD_FAILURE() << name << ": cut at unit " << failed[i].k << ": " << failed[i].problem;
    EXPECT_EQ(failed.size(), 0u);
    EXPECT_GE(tried + 2, ks.size()) << "at most the last two points may lie beyond a run";
}

TEST_F(ImxPowerCutSweep, ImxRecoveryOverHid) {
    sweep("imx-recovery-hid");
}

// The loader with its heartbeats off: nothing but the flow's own requests tells
// the host that the chip went away.
TEST_F(ImxPowerCutSweep, ImxRecoveryOverHidWithoutHeartbeats) {
    loaderKeys = " hb=0";
    sweep("imx-recovery-hid-hb0");
}

TEST_F(ImxPowerCutSweep, ImxRecoveryOverTheSerialLine) {
    serial = true;
    sweep("imx-recovery-serial");
}

} // namespace
