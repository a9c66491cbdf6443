#pragma once
// Runs the Updater binary for a test with a bounded wait and keeps what it printed.
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"

struct UpdaterRun {
    int status = -1; // exit status; -1 when killed after the time-out
    std::string out, err;
};

inline UpdaterRun runUpdater(std::vector<std::string> args, int timeoutMs = 60000) {
    args.insert(args.begin(), UPDATER_BIN);
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(timeoutMs);
    ProcessResult r = run_process(args, options);
    UpdaterRun result;
    result.status = r.timedOut ? -1 : r.exitStatus;
    result.out = std::move(r.out);
    result.err = std::move(r.err);
    return result;
}
