/*
 * Gives each LPC test a temporary directory holding the simulator's flash dump, a store folder and
 * a recovery file. startSim launches the simulator with a fixed fingerprint, writeBird builds a
 * file encoded with that same fingerprint, and recover runs the Updater against both and then
 * stops the simulator so its dump is final. startSim has to come before recover or
 * eventsStartingWith, because both dereference sim.
 */
#pragma once
// Shared ground of the LPC fingerprint and recovery tests: a temporary store, the
// simulated boot ROM with a known fingerprint, recovery files encoded for it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/lpc_bird_writer.h"
#include "tests/e2e/lpc_sim_process.h"
#include "tests/e2e/lpc_updater_run.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace lpctest {

// kFingerprint encodes the recovery files and kFingerprintArg configures the simulator, so the two
// must name the same words or the decoded firmware no longer matches the image.
inline constexpr uint32_t kFingerprint[4] = {0x0400A001u, 0x55AA55AAu, 0xFFFFFFFFu, 0x00000007u};
inline constexpr char kFingerprintArg[] = "0x0400A001,0x55AA55AA,0xFFFFFFFF,0x00000007";
inline constexpr char kNoServer[] = "http://127.0.0.1:9/cgi/u"; // nothing listens there

inline std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

// A store that was never created counts as zero; only regular files count, at any depth.
inline size_t countFiles(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
    return n;
}

class LpcRecovery : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }

    void startSim(std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--serial", kFingerprintArg});
        if (sim) sim->stop();
        sim = std::make_unique<LpcSimProcess>();
        ASSERT_TRUE(sim->start((dir / "flash.bin").string(), extra));
    }

    // A recovery file for the simulated chip: firmware blocks encoded with its fingerprint.
    std::string writeBird(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& firmware,
                          bool serialOffsets = false) {
        // Serial 0x0A0B0C0D matches the -d 0A0B0C0D that recover passes.
        std::vector<lpcbird::Block> blocks{lpcbird::descriptor(42, "1.2.3", 0x0A0B0C0D, "LPC-TEST")};
        if (serialOffsets) blocks.push_back(lpcbird::serialOffsets(0x100, 0));
        for (auto& [address, image] : firmware)
            blocks.push_back(lpcbird::firmware(address, lpcbird::encodeForChip(image, kFingerprint)));
        std::string path = (dir / "recovery.bird").string();
        lpcbird::writeFile(path, lpcbird::bird(blocks));
        return path;
    }

    UpdaterRun recover(const std::string& bird, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-U", "-t",       "RECOVER", "-s",           sim->path(), "-f",     bird,
                                      "-d", "0A0B0C0D", "-i",      store.string(), "-u",        kNoServer};
        args.insert(args.end(), extra.begin(), extra.end());
        auto run = runUpdater(args, 120000);
        // Stopping writes the flash dump out, so flash() read afterwards sees the final contents.
        sim->stop();
        return run;
    }

    std::vector<std::string> eventsStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& e : sim->events())
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }

    // Before sim, so the folder goes only after the simulator has stopped.
    TempDir tmp{"lpc_e2e"};
    // Members initialise in declaration order, so tmp exists before its path is read here; store
    // is only named, not created.
    fs::path dir = tmp.path(), store = dir / "store";
    std::unique_ptr<LpcSimProcess> sim;
};

} // namespace lpctest

using namespace lpctest;
