/*
 * Runs each job as a forked child whose output goes to its own log. At most `parallel` children
 * are alive at once, and no two with the same non-zero bus. run_jobs polls every 50 ms: it starts
 * what pending jobs it may, reaps finished children with waitpid(WNOHANG), kills any child past
 * its time-out, and passes each result to the hooks and to LiveLines. LiveLines either prints one
 * plain line per change or, when live, redraws a block of one line per job, filling running jobs
 * from last_log_line on each child's log.
 */
#include "tools/fleet/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <set>
#include <thread>

namespace fleet {

namespace {

using Clock = std::chrono::steady_clock;

// A started child. `index` points into both the jobs and results vectors. timedOut is set once
// SIGKILL has been sent, so the kill goes out only once and the reaped child is reported as a
// time-out rather than by its signal.
struct Running {
    size_t index;
    pid_t pid;
    Clock::time_point start;
    bool timedOut = false;
};

enum class Phase { WAITING, RUNNING, ENDED };

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Appends a dated line with the full command, so successive runs against the same log stay apart;
// the stream closes on return, before the child opens the same file.
void append_header(const Job& job) {
    std::ofstream log(job.logPath, std::ios::app);
    const std::time_t now = std::time(nullptr);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    log << "==== " << when << " velmarine-fleet runs:";
    for (const std::string& a : job.argv) log << ' ' << a;
    log << '\n';
}

// -1 when the child could not be started.
pid_t spawn(const Job& job) {
    // The argv pointer array and the log path are prepared here in the parent, because after fork
    // the child cannot allocate; the header is written first so it comes before the child's own
    // output.
    append_header(job);
    std::vector<char*> argv;
    for (const std::string& a : job.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* log = job.logPath.c_str();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // In the parent, fork returns the child's pid, or -1 when it fails, and either is handed back
    // as it is; only the child carries on below.
    if (pid != 0) return pid;
    // Only async-signal-safe calls from here on: the parent may have threads.
    // The child goes when we go, killed or not, so a rerun never meets an
    // orphaned update still writing to a module.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal will never come; a changed
    // parent pid reveals this and the child leaves at once.
    if (::getppid() != parent) ::_exit(127);
    const int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    // Exit status 127, here or after a failed execvp, reaches the parent as an ordinary failure
    // with the reason "exit status 127".
    if (out < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

// Turns a waitpid status into reason text, e.g. a child ended by SIGKILL gives "killed by signal
// 9".
std::string exit_reason(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended oddly";
}

// One status text per job, in job order; jobs_ is a reference, so the vector passed in must
// outlive the object, as it does in run_jobs.
class LiveLines {
public:
    LiveLines(const std::vector<Job>& jobs, bool live, FILE* out)
        : jobs_(jobs), live_(live), out_(out), lines_(jobs.size()) {
        for (size_t i = 0; i < jobs.size(); ++i) lines_[i] = "waiting";
    }
    void set(size_t i, const std::string& text) {
        lines_[i] = text;
        // Without live output each change is its own line, prefixed by the serial as eight hex
        // digits, so the output also suits a log file or a pipe.
        if (!live_) std::fprintf(out_, "%08X  %s\n", jobs_[i].serial, text.c_str());
        std::fflush(out_);
    }
    void redraw(const std::vector<Running>& running, bool final) {
        // A few times a second is enough for a person and cheap on a slow terminal.
        if (!live_ || (!final && Clock::now() - drawnAt_ < std::chrono::milliseconds(200))) return;
        drawnAt_ = Clock::now();
        for (const Running& r : running)
            lines_[r.index] = "running " + std::to_string(static_cast<int>(seconds_since(r.start))) + " s  " +
                              last_log_line(jobs_[r.index].logPath, 50);
        // Moves the cursor up by the number of job lines to overwrite the previous block; that
        // count never changes, since lines_ is sized once from the jobs.
        if (drawn_) std::fprintf(out_, "\033[%zuA", lines_.size());
        for (size_t i = 0; i < lines_.size(); ++i)
            std::fprintf(out_, "\r\033[K%08X  %s\n", jobs_[i].serial, lines_[i].c_str());
        std::fflush(out_);
        drawn_ = true;
    }

private:
    const std::vector<Job>& jobs_;
    bool live_;
    FILE* out_;
    bool drawn_ = false;
    Clock::time_point drawnAt_;
    std::vector<std::string> lines_;
};

} // namespace

// Only the last 4096 bytes are read, so a long log costs no more than a short one. For a tail
// "a\r50%\r\n" the last character that is neither CR nor LF is '%', the CR before it starts the
// line, and the result is "50%". A missing file, an empty file or a tail of only line ends gives
// an empty string.
std::string last_log_line(const std::string& path, size_t width) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    const std::streamoff from = size > 4096 ? size - 4096 : 0;
    in.seekg(from);
    std::string tail(static_cast<size_t>(size - from), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    // The updater redraws its progress with carriage returns: a line ends at either.
    size_t end = tail.find_last_not_of("\r\n");
    if (end == std::string::npos) return {};
    size_t begin = tail.find_last_of("\r\n", end);
    std::string line =
        tail.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    if (line.size() > width) line.resize(width);
    return line;
}

std::vector<JobResult> run_jobs(const std::vector<Job>& jobs, const RunOptions& options, const RunHooks& hooks) {
    std::vector<JobResult> results(jobs.size());
    std::deque<size_t> pending;
    for (size_t i = 0; i < jobs.size(); ++i) pending.push_back(i);
    std::vector<Running> running;
    std::set<uint32_t> busyBuses;
    LiveLines lines(jobs, options.live, options.out);
    // A parallel of 0 would start nothing while pending stays non-empty, so the loop would never
    // end; it counts as 1.
    const unsigned parallel = options.parallel == 0 ? 1 : options.parallel;

    // Stores a reaped child's result, frees its bus, drops it from `running` and reports it; the
    // caller must not advance `at` afterwards, since the erase moves the next child into that
    // slot.
    auto finish = [&](size_t at, const JobResult& result) {
        const size_t index = running[at].index;
        results[index] = result;
        busyBuses.erase(jobs[index].bus);
        running.erase(running.begin() + static_cast<long>(at));
        char took[32];
        std::snprintf(took, sizeof took, "%.1f s", result.seconds);
        lines.set(index, result.ok ? std::string("updated in ") + took : "failed: " + result.reason);
        if (hooks.ended) hooks.ended(jobs[index], result);
    };

    while (!pending.empty() || !running.empty()) {
        // Walks the whole pending queue in order, skipping jobs whose bus is busy so a later job
        // on a free bus can start first; skipped jobs keep their place for the next pass.
        for (auto it = pending.begin(); it != pending.end() && running.size() < parallel;) {
            const Job& job = jobs[*it];
            if (job.bus != 0 && busyBuses.count(job.bus)) {
                ++it;
                continue;
            }
            const size_t index = *it;
            it = pending.erase(it);
            if (hooks.started) hooks.started(job);
            const pid_t pid = spawn(job);
            // A failed fork ends the job at once with its own reason; the bus was not claimed, so
            // later jobs on that bus are not held up.
            if (pid < 0) {
                results[index] = {false, "could not start the updater", 0};
                lines.set(index, "failed: could not start the updater");
                if (hooks.ended) hooks.ended(job, results[index]);
                continue;
            }
            if (job.bus != 0) busyBuses.insert(job.bus);
            running.push_back({index, pid, Clock::now()});
            if (!options.live) lines.set(index, "started");
        }

        for (size_t at = 0; at < running.size();) {
            int status = 0;
            const pid_t done = ::waitpid(running[at].pid, &status, WNOHANG);
            if (done == running[at].pid) {
                JobResult r;
                r.seconds = seconds_since(running[at].start);
                // Only a normal exit with status 0 is success, and a timed-out child fails even if
                // it happens to exit 0 before the kill lands.
                r.ok = !running[at].timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
                r.reason = running[at].timedOut ? "time-out after " + std::to_string(options.timeout.count()) + " s"
                           : r.ok               ? ""
                                                : exit_reason(status);
                finish(at, r);
                continue;
            }
            // A child past its time-out gets SIGKILL but stays in `running` until a later pass
            // reaps it, so its result and its bus are released together.
            if (!running[at].timedOut && Clock::now() - running[at].start > options.timeout) {
                ::kill(running[at].pid, SIGKILL);
                running[at].timedOut = true;
            }
            ++at;
        }
        // The redraw is forced once nothing is left, so the block ends showing every result even
        // within 200 ms of the previous draw.
        lines.redraw(running, pending.empty() && running.empty());
        // Between passes the loop sleeps 50 ms, so completions and time-outs are noticed up to
        // about one pass late.
        if (!pending.empty() || !running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return results;
}

} // namespace fleet
