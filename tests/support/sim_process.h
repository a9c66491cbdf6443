#pragma once
// Runs a simulator program of the virtual lab for a test: starts it with its
// standard output on a pipe, learns what it serves from its first line (a
// pseudo-terminal's path), waits for "ready", and collects the "event ..." lines
// it prints while it runs. Every wait is bounded except the collector's, which
// ends when the program does.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SimProcess {
public:
    SimProcess() = default;
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() { stop(); }

    // Starts argv (argv[0] a path); false when it did not come up within 10 s.
    bool launch(std::vector<std::string> argv) {
        int out[2];
        if (::pipe(out) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
        std::string second;
        if (!readLine(path_, 10000) || !readLine(second, 10000) || second != "ready") return false;
        reader_ = std::thread([this] {
            std::string line;
            while (readLine(line, -1)) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(line);
            }
        });
        return true;
    }

    // Ends the program, waiting at most 10 s before killing it.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 1000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // The first line the program printed.
    const std::string& path() const { return path_; }

    // The "event ..." lines, without their first word.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : lines_)
            if (e.rfind("event ", 0) == 0) out.push_back(e.substr(6));
        return out;
    }

    bool hasEvent(const std::string& e) {
        const auto all = events();
        return std::find(all.begin(), all.end(), e) != all.end();
    }

private:
    // A negative time-out waits until the program closes its output.
    bool readLine(std::string& line, int timeoutMs) {
        line.clear();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int wait = -1;
            if (timeoutMs >= 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                wait = int(left.count());
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, wait) <= 0) continue;
            char c;
            if (::read(fd_, &c, 1) != 1) return false;
            if (c == '\n') return true;
            line.push_back(c);
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string path_;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};
