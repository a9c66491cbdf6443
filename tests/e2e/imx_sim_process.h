#pragma once
// Runs the simulated i.MX boot ROM (velmarine-imx-sim) for a test: starts it, learns
// its pseudo-terminal and collects its event lines.
#include <string>
#include <vector>

#include "tests/support/sim_process.h"

class ImxSimProcess : public SimProcess {
public:
    static std::string binary() { return std::string(TEST_BINARY_DIR) + "/sim/imx/velmarine-imx-sim"; }

    // False when the simulator did not come up within 10 s.
    bool start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), binary());
        return launch(std::move(args));
    }
};
