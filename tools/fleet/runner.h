#pragma once
// Runs the updates of a fleet as child processes: each module is updated by its
// own `Updater -U`, so a crash or a hang of one update ends that update only. Up
// to `parallel` children run at once; children that share a bus (a routing module
// and the modules behind it) run one after the other.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace fleet {

struct Job {
    uint32_t serial = 0;
    uint32_t bus = 0; // jobs with the same non-zero bus never overlap
    std::vector<std::string> argv;
    std::string logPath; // the child's standard output and error, appended
};

struct JobResult {
    bool ok = false;
    std::string reason; // "exit status 1", "killed by signal 9", "time-out after 600 s", ...
    double seconds = 0;
};

struct RunOptions {
    unsigned parallel = 4;
    std::chrono::seconds timeout{600}; // per child
    bool live = false;                 // redraw one line per running module (a terminal)
    FILE* out = stdout;                // where the lines go (plain lines when not live)
};

struct RunHooks {
    std::function<void(const Job&)> started;
    std::function<void(const Job&, const JobResult&)> ended;
};

// Runs every job; returns their results in the order of `jobs`.
std::vector<JobResult> run_jobs(const std::vector<Job>& jobs, const RunOptions& options, const RunHooks& hooks);

// The last line a child wrote to its log, cleaned for one terminal line.
std::string last_log_line(const std::string& path, size_t width);

} // namespace fleet
