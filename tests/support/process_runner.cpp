/*
 * Runs one program to completion and captures its output, exit status and signal. The child sets
 * up its process group, standard streams, environment and working directory before exec, and a
 * close-on-exec pipe tells the parent whether exec succeeded. The parent drains stdout and stderr
 * together with poll until both close or the time-out passes. It then reaps the child, killing its
 * group if it outlives the deadline.
 */
#include "tests/support/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

} // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    // An empty argv returns the default result: not started, exit status -1.
    if (argv.empty()) return result;
    int outPipe[2], errPipe[2], execPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]), close(outPipe[1]);
        return result;
    }
    // Closed by a successful exec; carries errno back when the exec fails.
    if (pipe2(execPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]), close(outPipe[1]), close(errPipe[0]), close(errPipe[1]);
        return result;
    }

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // The child leads a new process group, so kill(-pid) at the time-out also reaches anything
        // it started.
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // Removals run before additions, so a name in both lists ends up set.
        for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
        for (const auto& entry : options.setEnv) {
            const auto eq = entry.find('=');
            if (eq != std::string::npos) setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
            int e = errno;
            (void)!write(execPipe[1], &e, sizeof e);
            _exit(127);
        }
        execvp(args[0], args.data());
        int e = errno;
        (void)!write(execPipe[1], &e, sizeof e);
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    close(execPipe[1]);
    if (pid < 0) {
        close(outPipe[0]), close(errPipe[0]), close(execPipe[0]);
        return result;
    }
    int execErrno = 0;
    // read returns 0 when a successful exec closed the write end, and returns sizeof(int) with the
    // child's errno when exec or chdir failed; this relies on the parent having closed its own
    // write end above.
    result.started = read(execPipe[0], &execErrno, sizeof execErrno) == 0;
    close(execPipe[0]);

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int fds[2] = {outPipe[0], errPipe[0]};
    std::string* into[2] = {&result.out, &result.err};
    while (fds[0] >= 0 || fds[1] >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            // The child itself is signalled too, which still reaches it when no group with its id
            // exists.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        // Waits at most 200 ms so the deadline is rechecked regularly.
        int ready = poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || p[i].revents == 0) continue;
            char buffer[8192];
            // End of file (including a hang-up) or a read error closes that stream; an interrupted
            // read keeps it open for the next pass.
            ssize_t n = read(fds[i], buffer, sizeof buffer);
            if (n > 0)
                into[i]->append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                close_fd(fds[i]);
        }
    }
    close_fd(fds[0]);
    close_fd(fds[1]);

    // Output closed: the program has exited or is about to; still never wait unbounded.
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0) {
        // After a time-out while reading, the deadline has already passed, so a child not yet
        // exited is killed and waited for here.
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            done = waitpid(pid, &status, 0);
            break;
        }
        usleep(2000);
    }
    if (done == pid) {
        // Example: a program killed at the time-out gives signal 9 and exitStatus -1.
        if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    }
    return result;
}
