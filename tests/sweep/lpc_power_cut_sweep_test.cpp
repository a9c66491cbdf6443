// The power-cut sweep of an LPC recovery: the simulated boot ROM counts every ISP
// command of a clean `-U -t RECOVER`, then, for every cut point k, loses power as
// its k-th command arrives (so after the one before it: nothing of the k-th is
// carried out) and is back in its boot ROM 300 ms later, flash kept and RAM lost.
// The interrupted recovery must end with an error message and exit 1 (0 only with
// the whole image in flash), in bounded time, the store whole; a second recovery
// must put the image into flash. SWEEP_STRIDE / SWEEP_POINTS / SWEEP_TRACE as in
// power_cut_sweep_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "tests/e2e/fault_matrix.h"
#include "tests/e2e/lpc_recovery_fixture.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using namespace fault_e2e;
using lpctest::kFingerprint;
using lpctest::kFingerprintArg;

class LpcPowerCutSweep : public ::testing::Test {
protected:
    void SetUp() override {
        tmp = std::make_unique<server_e2e::TempDir>("sweep-lpc");
        root = tmp->path();
        fs::create_directories(root / "store");
        const fs::path catalog = root / "catalog";
        fs::create_directories(catalog / "0A0B0C0D");
        std::ofstream(catalog / "fingerprints") << "0400A001 55AA55AA FFFFFFFF 00000007 0A0B0C0D 42\n";
        // Two firmware blocks, the first in two chunks (4096 and 904 bytes).
        image = lpctest::randomBytes(5000, 7);
        second = lpctest::randomBytes(600, 8);
        lpcbird::writeFile((catalog / "0A0B0C0D" / "42.bird").string(),
                           lpcbird::bird({lpcbird::descriptor(42, "1.0.42", 0x0A0B0C0D, "LPC"),
                                          lpcbird::firmware(0x8000, lpcbird::encodeForChip(image, kFingerprint)),
                                          lpcbird::firmware(0x10000, lpcbird::encodeForChip(second, kFingerprint))}));
    }
    void TearDown() override {
        if (chip) chip->stop();
    }
    void power_on(const std::string& cut, const std::string& dump) {
        if (chip) chip->stop();
        chip = std::make_unique<LpcSimProcess>();
        ASSERT_TRUE(chip->start((root / dump).string(),
                                {"--fault-command", "*", "--vanish", cut, "--serial", kFingerprintArg}));
    }
    std::vector<std::string> recover_argv(const std::string& url) const {
        return {UPDATER_BIN, "-U", "-t", "RECOVER", "-s", chip->path(), "-i", (root / "store").string(), "-u", url};
    }
    ProcessOptions options() const {
        ProcessOptions o;
        o.timeout = 120s;
        o.workingDirectory = root.string();
        return o;
    }
    // What the chip's flash holds once the simulator wrote it out (it does as it ends).
    bool flash_holds_image() {
        chip->stop();
        auto flash = chip->flash();
        return flash.size() == 0x80000 && std::equal(image.begin(), image.end(), flash.begin() + 0x8000) &&
               std::equal(second.begin(), second.end(), flash.begin() + 0x10000);
    }
    std::vector<std::string> commands() {
        std::vector<std::string> names;
        for (const auto& e : chip->events())
            if (e.rfind("command ", 0) == 0) names.push_back(e.substr(e.rfind(' ') + 1));
        return names;
    }

    std::unique_ptr<server_e2e::TempDir> tmp;
    fs::path root;
    std::vector<uint8_t> image, second;
    std::unique_ptr<LpcSimProcess> chip;
};

TEST_F(LpcPowerCutSweep, LpcRecovery) {
    const auto started = std::chrono::steady_clock::now();
    server_e2e::UpdateServer server;
    ASSERT_TRUE(server.start(root / "catalog"));
    power_on("1000000", "flash-clean.bin");
    ProcessResult clean = run_process(recover_argv(server.url()), options());
    ASSERT_EQ(clean.exitStatus, 0) << clean.out << clean.err;
    const std::vector<std::string> names = commands();
    ASSERT_TRUE(flash_holds_image());
    const unsigned n = static_cast<unsigned>(names.size());
    ASSERT_GT(n, 5u);

    // Every stride-th point, the last, and the neighbours of the erase, the first
    // and last copy into flash and the start of the new firmware.
    const char* s = std::getenv("SWEEP_STRIDE");
    const unsigned stride = s && std::atoi(s) > 0 ? unsigned(std::atoi(s)) : 1;
    std::set<unsigned> ks;
    unsigned erase = 0, firstCopy = 0, lastCopy = 0, go = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (names[i] == "E" && !erase) erase = i + 1;
        if (names[i] == "C") lastCopy = i + 1, firstCopy = firstCopy ? firstCopy : i + 1;
        if (names[i] == "G") go = i + 1;
    }
    if (const char* only = std::getenv("SWEEP_POINTS")) {
        std::istringstream in(only);
        for (std::string k; std::getline(in, k, ',');) ks.insert(unsigned(std::stoul(k)));
    } else {
        for (unsigned k = 1; k <= n; k += stride) ks.insert(k);
        ks.insert(n);
        for (unsigned b : {erase, firstCopy, lastCopy, go})
            for (unsigned k : {b - 1, b, b + 1})
                if (b && k >= 1 && k <= n) ks.insert(k);
    }

    unsigned tried = 0, recovered = 0, exitZero = 0;
    double longest = 0;
    std::vector<std::string> failed;
    for (unsigned k : ks) {
        power_on(std::to_string(k) + ":300", "flash-" + std::to_string(k) + ".bin");
        TimedRun first = timed_run(recover_argv(server.url()), options());
        bool cut = false;
        for (const auto& e : chip->events()) cut = cut || e.rfind("vanish ", 0) == 0;
        if (!cut) continue; // the run ended before its k-th command
        ++tried;
        longest = std::max(longest, first.seconds);
        std::ostringstream p;
        if (first.result.timedOut)
            p << "first run hung; ";
        else if (first.result.exitStatus == 1 && first.result.err.empty())
            p << "first run failed without a message; ";
        else if (first.result.exitStatus != 0 && first.result.exitStatus != 1)
            p << "first run exit " << first.result.exitStatus << "; ";
        if (first.result.exitStatus == 0) ++exitZero;
        if (first.seconds > 60) p << "first run took " << first.seconds << " s; ";
        if (const auto st = store_problems(root / "store" / "updater", root / "catalog"); !st.empty()) p << st;
        // Back in its boot ROM by itself, the flash as it was.
        bool back = false;
        for (int i = 0; i < 100 && !(back = chip->hasEvent("power-up")); ++i) std::this_thread::sleep_for(50ms);
        if (!back) p << "the chip did not come back; ";
        TimedRun again = timed_run(recover_argv(server.url()), options());
        if (again.result.exitStatus != 0) p << "second run exit " << again.result.exitStatus << "; ";
        if (!flash_holds_image()) p << "flash does not hold the image after the second run; ";
        if (p.str().empty())
            ++recovered;
        else
            failed.push_back("cut at command " + std::to_string(k) + " (" + names[k - 1] + "): " + p.str() +
                             "\n--- first run:\n" + first.all() + "--- second run:\n" + again.all());
        if (std::getenv("SWEEP_TRACE"))
            std::printf("  lpc k=%u (%s) first exit %d in %.2f s: %s\n", k, names[k - 1].c_str(),
                        first.result.exitStatus, first.seconds, p.str().empty() ? "recovered" : p.str().c_str());
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("sweep lpc-recovery: %u ISP commands in a clean run (erase %u, first copy %u, last copy %u, go %u); "
                "stride %u: cut points tried %u, recovered %u, not recovered %zu; first runs that still completed "
                "(exit 0) %u; longest first run %.2f s; total %.0f s\n",
                n, erase, firstCopy, lastCopy, go, stride, tried, recovered, failed.size(), exitZero, longest, total);
    std::fflush(stdout);
    for (size_t i = 0; i < failed.size() && i < 3; ++i) ADD_FAILURE() << failed[i];
    EXPECT_EQ(failed.size(), 0u);
    EXPECT_GE(tried + 2, ks.size());
}

} // namespace
