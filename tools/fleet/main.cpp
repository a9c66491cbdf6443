// velmarine-fleet: sees and updates every module of a lab in one command.
//   velmarine-fleet scan  [--json]
//   velmarine-fleet plan  [-u URL] [--policy FILE] [-i STORE_ROOT] [--download] [--json]
//   velmarine-fleet apply [plan options] [--parallel N] [--state FILE] [--log-dir DIR]
//                         [--timeout SECONDS] [--updater PATH] [--json]
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "updater/ui/UpdaterDisplayInterface.h"
#include "build_config.h"
#include "lib/unix/aDirectory.h"
#include "tools/fleet/apply.h"
#include "tools/fleet/inventory.h"
#include "tools/fleet/plan.h"
#include "tools/fleet/policy.h"
#include "tools/fleet/report.h"
#include "tools/fleet/state.h"
#include "updater/path.h"

namespace {

using namespace fleet;

// The updater's messages (listing, downloads) go to standard error, so that
// standard output holds only the table or the JSON document.
class StderrDisplay : public UpdaterDisplayInterface {
public:
    // Progress bars and spinners are dropped; only info and error texts reach standard error, one
    // per line.
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { std::fprintf(stderr, "%s\n", text); }
    void error_message(const char* text) override { std::fprintf(stderr, "Error: %s\n", text); }
};

// Printed on standard output for -h or --help, and on standard error after the reason for any
// usage error.
const char kUsage[] =
    "usage: velmarine-fleet scan  [--json]\n"
    "       velmarine-fleet plan  [-u URL] [--policy FILE] [-i STORE_ROOT] [--download] [--json]\n"
    "       velmarine-fleet apply [-u URL] [--policy FILE] [-i STORE_ROOT] [--parallel N] [--state FILE]\n"
    "                             [--log-dir DIR] [--timeout SECONDS] [--updater PATH] [--json]\n";

// Exit status 2 marks a mistake on the command line, as distinct from 1 for a failure while
// running.
int usage_error(const std::string& why) {
    std::fprintf(stderr, "velmarine-fleet: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Reads the whole file in binary mode so the policy text reaches the parser unchanged; it returns
// false only when the file cannot be opened.
bool read_file(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// The updater's directory below the store root, made when missing: where `Updater -i`
// keeps its store, so the children find what the plan downloaded.
std::string storage_directory(const std::string& storeRoot) {
    std::string root = storeRoot;
    // Without -i the root is .corvane in the home directory, so a home of /home/lab gives
    // /home/lab/.corvane/updater.
    if (root.empty()) {
        char home[2048];
        if (aDirectory_GetHomeDirectory(home, sizeof home) != aErrNone) return {};
        root = BuildPath(home, ".corvane", nullptr);
    }
    const std::string directory = BuildPath(root.c_str(), "updater", nullptr);
    // An empty result means the directory could not be found or made; main reports this and exits
    // with 1.
    return aDirectory_Ensure(directory.c_str(), 0755) == aErrNone ? directory : std::string();
}

// $VELMARINE_UPDATER, else the Updater installed beside this program, else the PATH's.
std::string default_updater() {
    if (const char* env = std::getenv("VELMARINE_UPDATER"); env && *env) return env;
    std::error_code ec;
    // /proc/self/exe links to this program's own file, so its parent is where an Updater installed
    // beside it would be. On failure ec is set and this step is skipped.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = self.parent_path() / "Updater";
        if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    // Only an executable file beside the program counts; otherwise the bare name is returned.
    return "Updater";
}

bool parse_count(const std::string& text, unsigned long max, unsigned long& value) {
    // Allowing at most nine digits keeps stoul far from overflow. "", "-3" and "1e3" fail here;
    // "0" and, for --parallel, "65" fail the range check.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
    value = std::stoul(text);
    return value >= 1 && value <= max;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage_error("no command");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command != "scan" && command != "plan" && command != "apply") return usage_error("unknown command " + command);

    // Options with a value, and the commands that take them.
    const std::map<std::string, std::string> valued = {
        {"-u", "plan apply"}, {"--policy", "plan apply"}, {"-i", "scan plan apply"}, {"--parallel", "apply"},
        {"--state", "apply"}, {"--log-dir", "apply"},     {"--timeout", "apply"},    {"--updater", "apply"}};
    std::map<std::string, std::string> values;
    bool json = false, download = false;
    // --json is accepted by every command, --download only by plan. A valued option takes the next
    // argument as its value, even when that argument starts with a dash.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--download" && command == "plan") {
            download = true;
        } else if (auto it = valued.find(a); it != valued.end() && it->second.find(command) != std::string::npos) {
            if (i + 1 >= argc) return usage_error(a + " needs a value");
            // A repeated option keeps its last value.
            values[a] = argv[++i];
        } else {
            return usage_error("unknown option " + a + " for " + command);
        }
    }
    // An absent key yields an empty string, which the option fields below read as not given.
    auto value = [&](const std::string& key) { return values.count(key) ? values[key] : std::string(); };

    // Every option is checked before anything is made or asked.
    PlanOptions planOptions;
    // The plan queries the server itself, so it always gets a URL. The children, by contrast,
    // receive only what -u gave.
    planOptions.serverUrl = values.count("-u") ? value("-u") : std::string(UPDATER_DEFAULT_SERVER_URL);
    // apply always fetches what it is about to write: the children read the store only.
    planOptions.download = download || command == "apply";
    // A policy that cannot be read or parsed stops everything with exit status 2, before any scan.
    if (values.count("--policy")) {
        std::string text, error;
        if (!read_file(value("--policy"), text)) return usage_error("cannot read " + value("--policy"));
        auto policy = parse_policy(text, error);
        if (!policy) return usage_error(value("--policy") + ": " + error);
        planOptions.policy = *policy;
    }

    ApplyOptions applyOptions;
    if (command == "apply") {
        unsigned long n = 0;
        if (values.count("--parallel")) {
            // The value is kept only after parse_count has accepted it; a missing --parallel
            // leaves 0.
            if (!parse_count(value("--parallel"), 64, n)) return usage_error("--parallel takes 1 to 64");
            applyOptions.parallel = static_cast<unsigned>(n);
        }
        if (values.count("--timeout")) {
            if (!parse_count(value("--timeout"), 86400, n)) return usage_error("--timeout takes 1 to 86400 seconds");
            applyOptions.timeout = std::chrono::seconds(n);
        }
        applyOptions.updater = values.count("--updater") ? value("--updater") : default_updater();
        applyOptions.storeRoot = value("-i");
        applyOptions.serverUrl = value("-u");
        applyOptions.statePath = value("--state");
        // A state file that is not ours is refused now, not after the downloads.
        if (std::string error; !applyOptions.statePath.empty() && !load_state(applyOptions.statePath, error)) {
            std::fprintf(stderr, "velmarine-fleet: %s\n", error.c_str());
            return 1;
        }
        // A relative default, so the logs land below the current directory.
        applyOptions.logDirectory = values.count("--log-dir") ? value("--log-dir") : "velmarine-fleet-logs";
        // Live display is used only when standard output is a terminal and JSON is not asked for,
        // so redirected output holds plain tables.
        applyOptions.live = !json && ::isatty(STDOUT_FILENO);
        applyOptions.json = json;
    }

    StderrDisplay display;
    // The store directory is made for every command, scan included, since the Updater's listing is
    // given it.
    const std::string storageDirectory = storage_directory(value("-i"));
    if (storageDirectory.empty()) {
        std::fprintf(stderr, "velmarine-fleet: cannot make the store directory below %s\n",
                     value("-i").empty() ? "the home directory" : value("-i").c_str());
        return 1;
    }
    if (command == "scan") {
        const auto modules = scan(display, storageDirectory);
        std::fputs((json ? scan_json(modules) : scan_table(modules)).c_str(), stdout);
        return 0;
    }
    planOptions.storageDirectory = storageDirectory;
    applyOptions.storageDirectory = storageDirectory;

    // A fresh scan is made here; plan and apply never reuse an earlier scan's result.
    const auto plan = make_plan(scan(display, storageDirectory), planOptions, display);
    if (command == "plan") {
        std::fputs((json ? plan_json(plan) : plan_table(plan)).c_str(), stdout);
        return 0;
    }

    // Without --json the plan table is printed before any child runs, so what is about to change
    // is on screen first.
    if (!json) std::fputs(plan_table(plan).c_str(), stdout);
    std::vector<Outcome> outcomes;
    std::string error;
    if (!apply(plan, applyOptions, display, outcomes, error)) {
        std::fprintf(stderr, "velmarine-fleet: %s\n", error.c_str());
        return 1;
    }
    std::fputs((json ? summary_json(outcomes) : summary_table(outcomes)).c_str(), stdout);
    // Exit status 1 when any planned module ended other than "updated" or "done earlier". Outcomes
    // not marked planned never change the status.
    for (const Outcome& o : outcomes)
        if (o.planned && o.result != "updated" && o.result != "done earlier") return 1;
    return 0;
}
