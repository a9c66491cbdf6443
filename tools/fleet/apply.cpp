#include "tools/fleet/apply.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <set>
#include <thread>

#include "updater/ui/UpdaterDisplayInterface.h"
#include "lib/unix/Velmarine-C.h"
#include "tools/fleet/runner.h"
#include "tools/fleet/state.h"

namespace fleet {

namespace {

// Through a router when the module has no way of its own: the router's bus is the
// slowest way and ties up every module on it.
const Way* router_way(const FleetModule& m) {
    const Way* router = nullptr;
    for (const Way& w : m.ways) {
        if (w.kind != Way::ROUTER_WAY) return nullptr;
        router = &w;
    }
    return router;
}

// Reads the fleet again until every module that was updated reports its new build,
// or a few scans have passed: a module that has just rebooted may still be away.
std::map<uint32_t, FleetModule> read_back(const std::set<uint32_t>& wanted, const std::map<uint32_t, uint32_t>& builds,
                                          const ApplyOptions& options, UpdaterDisplayInterface& display) {
    std::map<uint32_t, FleetModule> seen;
    for (int attempt = 0; attempt < 3 && !wanted.empty(); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
        // The USB modules rebooted and came back as new devices while the children
        // ran: a fresh USB context enumerates them as they are now, not as this
        // process first saw them.
        Velmarine_libusb_exit();
        for (const FleetModule& m : scan(display, options.storageDirectory))
            if (m.error.empty()) seen[m.serial] = m;
        bool all = true;
        for (uint32_t serial : wanted) {
            auto it = seen.find(serial);
            all = all && it != seen.end() && it->second.build == builds.at(serial);
        }
        if (all) break;
    }
    return seen;
}

// Whether the last child run logged in `logPath` ended without finding its module
// (the Updater's own words for it), before anything was sent to the module.
bool not_found_in_last_run(const std::string& logPath) {
    std::ifstream in(logPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    const size_t last = log.rfind("==== ");
    const std::string run = log.substr(last == std::string::npos ? 0 : last);
    return run.find("was not found on USB or TCP/IP") != std::string::npos ||
           run.find("Unable to find modules on Network") != std::string::npos;
}

} // namespace

std::vector<std::string> updater_command(const PlanEntry& entry, const ApplyOptions& options) {
    std::vector<std::string> argv = {options.updater,         "-U", "-d", serial_text(entry.module.serial), "-b",
                                     std::to_string(entry.to)};
    if (const Way* router = router_way(entry.module)) argv.insert(argv.end(), {"-r", serial_text(router->router)});
    if (!options.storeRoot.empty()) argv.insert(argv.end(), {"-i", options.storeRoot});
    if (!options.serverUrl.empty()) argv.insert(argv.end(), {"-u", options.serverUrl});
    return argv;
}

bool apply(const std::vector<PlanEntry>& plan, const ApplyOptions& options, UpdaterDisplayInterface& display,
           std::vector<Outcome>& outcomes, std::string& error) {
    State state;
    if (!options.statePath.empty()) {
        auto loaded = load_state(options.statePath, error);
        if (!loaded) return false;
        state = *loaded;
    }
    std::error_code ec;
    std::filesystem::create_directories(options.logDirectory, ec);
    if (ec) {
        error = options.logDirectory + ": " + ec.message();
        return false;
    }

    std::vector<Job> jobs;
    std::map<uint32_t, size_t> outcomeOf;
    std::set<uint32_t> buses;
    size_t alone = 0;
    for (const PlanEntry& e : plan) {
        Outcome o;
        o.serial = e.module.serial;
        o.model = e.module.modelName;
        o.from = e.from;
        o.to = e.to;
        o.result = action_text(e.action);
        o.reason = e.reason;
        o.planned = e.action == PlanEntry::UPDATE;
        if (o.planned && state.finished(o.serial, e.to)) {
            o.result = "done earlier";
            o.seconds = state.modules[o.serial].seconds;
        } else if (o.planned) {
            Job job;
            job.serial = o.serial;
            job.bus = bus_of(e.module);
            job.argv = updater_command(e, options);
            job.logPath = (std::filesystem::path(options.logDirectory) / (serial_text(o.serial) + ".log")).string();
            if (job.bus != 0)
                buses.insert(job.bus);
            else
                ++alone;
            jobs.push_back(job);
            o.result = "waiting";
        }
        outcomeOf[o.serial] = outcomes.size();
        outcomes.push_back(o);
    }

    // A module an earlier run left unfinished that this run's scan no longer finds
    // still owes its update: it is reported failed, so the run cannot end as if the
    // whole plan had been carried out.
    for (const auto& [serial, entry] : state.modules) {
        if (entry.status == StateEntry::DONE || outcomeOf.count(serial)) continue;
        Outcome o;
        o.serial = serial;
        o.from = entry.from;
        o.to = entry.to;
        o.planned = true;
        o.result = "failed";
        o.reason = "not found; left unfinished by an earlier run";
        outcomeOf[serial] = outcomes.size();
        outcomes.push_back(o);
    }

    bool stateBroken = false;
    auto record = [&](uint32_t serial, StateEntry entry) {
        if (options.statePath.empty() || stateBroken) return;
        state.modules[serial] = std::move(entry);
        std::string why;
        if (!save_state(options.statePath, state, why)) {
            stateBroken = true;
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "State file not written: %s", why.c_str());
        }
    };

    RunOptions run;
    run.parallel =
        options.parallel != 0
            ? options.parallel
            : static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(kDefaultParallel, buses.size() + alone)));
    run.timeout = options.timeout;
    run.live = options.live;
    run.out = options.json ? stderr : stdout;
    RunHooks hooks;
    hooks.started = [&](const Job& job) {
        const Outcome& o = outcomes[outcomeOf[job.serial]];
        record(job.serial, {StateEntry::RUNNING, o.from, o.to, 0, ""});
    };
    hooks.ended = [&](const Job& job, const JobResult& r) {
        Outcome& o = outcomes[outcomeOf[job.serial]];
        o.result = r.ok ? "updated" : "failed";
        o.reason = r.ok ? "" : "updater: " + r.reason + " (see " + job.logPath + ")";
        o.seconds = r.seconds;
        record(job.serial, {r.ok ? StateEntry::DONE : StateEntry::FAILED, o.from, o.to, r.seconds, o.reason});
    };
    run_jobs(jobs, run, hooks);
    // A child that did not find its module at all changed nothing on it; with many
    // children discovering at once on a loaded host a module's answer can be missed,
    // so those are given one more run. A module that failed later is left as it is.
    std::vector<Job> again;
    for (const Job& job : jobs)
        if (outcomes[outcomeOf[job.serial]].result == "failed" && not_found_in_last_run(job.logPath))
            again.push_back(job);
    if (!again.empty()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        run_jobs(again, run, hooks);
    }

    // An update counts only when the module, read again, runs the build it was given.
    std::set<uint32_t> wanted;
    std::map<uint32_t, uint32_t> builds;
    for (const Outcome& o : outcomes)
        if (o.planned && (o.result == "updated" || o.result == "done earlier")) {
            wanted.insert(o.serial);
            builds[o.serial] = o.to;
        }
    const std::map<uint32_t, FleetModule> seen = read_back(wanted, builds, options, display);
    for (uint32_t serial : wanted) {
        Outcome& o = outcomes[outcomeOf[serial]];
        auto it = seen.find(serial);
        if (it != seen.end() && it->second.build == o.to) continue;
        o.result = "failed";
        o.reason = it == seen.end() ? "not found again after the update"
                                    : "runs build " + std::to_string(it->second.build) + " after the update";
        record(serial, {StateEntry::FAILED, o.from, o.to, o.seconds, o.reason});
    }
    return true;
}

} // namespace fleet
