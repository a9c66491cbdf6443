// A module shared by velmarine-share goes away and comes back (it loses power
// for a while, as it does when it reboots into its loader and back): the
// server stays up on the same port, opens the module again once it is back,
// and a second process reads the module through it as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netlab.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kShareTool = std::string(TEST_BINARY_DIR) + "/tools/velmarine-share/velmarine-share";
const std::string kListTool = std::string(TEST_BINARY_DIR) + "/tools/velmarine-shared/velmarine-shared";

// The sharing server in the background, its standard output in a file.
class ShareServer {
public:
    explicit ShareServer(const std::vector<std::string>& argv) : out_(dir_ / "share.out") {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::setpgid(0, 0);
            const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~ShareServer() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string output() const {
        std::ifstream in(out_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
        for (const auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(50ms))
            if (output().find(text) != std::string::npos) return true;
        return false;
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // SIGTERM and a bounded wait; the exit status or -1.
    int stop(std::chrono::milliseconds timeout) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (const auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return -1;
    }

private:
    TempDir dir_{"share-out"};
    std::string out_;
    int pid_ = -1;
};

TEST(FleetShare, ServerKeepsServingAModuleThatGoesAwayAndComesBack) {
    // The module loses power at its 12th packet (while a client reads it) and
    // stays away 1.5 s: its TCP port refuses connections meanwhile.
    netlab::NetLab lab("module serial=40F5849A model=19 version=2.10.4 build=1001 transport=tcp hb=0 "
                       "power_cut=12:1500");
    ASSERT_TRUE(lab.ok()) << lab.error();
    auto share = lab.host_prefix();
    share.insert(share.end(), {kShareTool, "--serial", "40F5849A", "--transport", "TCP"});
    ShareServer server(share);
    ASSERT_TRUE(server.waitFor("\n", 20s)) << server.output();
    const std::string first = server.output().substr(0, server.output().find('\n'));
    ASSERT_EQ(first.rfind("Sharing 40F5849A model 19 on 127.0.0.1 port ", 0), 0u) << first;
    const std::string port = first.substr(first.rfind(' ') + 1);

    auto read = lab.host_prefix();
    read.insert(read.end(), {kListTool, "--read", "40F5849A"});
    ProcessOptions options;
    options.timeout = 20s;
    const std::string values = "serial 40F5849A\nmodel 19\nversion 2.10.4\n";
    const std::string way = "server 127.0.0.1:" + port;

    // Read until the power cut strikes (a few reads; each is a handful of packets).
    for (int i = 0; i < 10 && !lab.sim().wait_event("power-cut", 0ms); ++i) run_process(read, options);
    ASSERT_TRUE(lab.sim().wait_event("power-cut", 5s));

    // The module is back after 1.5 s; the server finds it within its back-off.
    ProcessResult r;
    for (const auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(250ms)) {
        r = run_process(read, options);
        if (r.exitStatus == 0 && r.out.find(values) != std::string::npos) break;
    }
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err << server.output();
    EXPECT_NE(r.out.find(way), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(values), std::string::npos) << r.out;
    EXPECT_NE(server.output().find("Module 40F5849A went away; waiting for it to come back\n"), std::string::npos)
        << server.output();
    EXPECT_NE(server.output().find("Module 40F5849A is back\n"), std::string::npos) << server.output();

    ASSERT_TRUE(server.running()) << server.output();
    EXPECT_EQ(server.stop(10s), 0) << server.output();
}

} // namespace
