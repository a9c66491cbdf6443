#pragma once
// Runs the simulated LPC boot ROM (velmarine-lpc-sim) for a test: starts it, learns
// its pseudo-terminal, collects its event lines and reads its flash dump.
#include <fcntl.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/sim_process.h"

class LpcSimProcess : public SimProcess {
public:
    static std::string binary() { return std::string(TEST_BINARY_DIR) + "/sim/lpc/velmarine-lpc-sim"; }

    // Starts the simulator; `dump` is where its flash lands. False when it did not come up in 10 s.
    bool start(const std::string& dump, std::vector<std::string> args = {}) {
        dump_ = dump;
        args.insert(args.begin(), {binary(), "--dump", dump});
        return launch(std::move(args));
    }

    // The flash as dumped at the last "go" or at stop() (which writes it out).
    std::vector<uint8_t> flash() const {
        std::ifstream in(dump_, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string dump_;
};
