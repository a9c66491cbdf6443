// Running the updates as child processes, with shell scripts standing in for the
// updater: how many run at once, that one bus is never used by two at a time, and
// that a child that fails, crashes or hangs ends only its own module.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/fleet/runner.h"

namespace {

namespace fs = std::filesystem;
using fleet::Job;
using fleet::JobResult;

class FleetRunner : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("fleet-runner-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "running");
    }
    void TearDown() override { fs::remove_all(dir); }

    Job job(uint32_t serial, uint32_t bus, const std::string& script) {
        Job j;
        j.serial = serial;
        j.bus = bus;
        j.argv = {"/bin/sh", "-c", script};
        j.logPath = (dir / (std::to_string(serial) + ".log")).string();
        return j;
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir;
};

TEST_F(FleetRunner, RunsUpToNAtOnceAndOneAtATimeOnABus) {
    const std::string d = dir.string();
    // Each child notes how many children run beside it; a child of bus 7 also holds
    // the bus's lock directory for its whole run and fails when another holds it.
    auto counting = [&](uint32_t serial, uint32_t bus) {
        std::string s = "touch " + d + "/running/" + std::to_string(serial) + "; ls " + d + "/running | wc -l >> " + d +
                        "/counts; ";
        if (bus)
            s += "mkdir " + d + "/bus || exit 3; sleep 0.5; rmdir " + d + "/bus; ";
        else
            s += "sleep 1; ";
        return job(serial, bus, s + "rm " + d + "/running/" + std::to_string(serial));
    };
    std::vector<Job> jobs;
    for (uint32_t s = 1; s <= 3; ++s) jobs.push_back(counting(s, 7));
    for (uint32_t s = 4; s <= 7; ++s) jobs.push_back(counting(s, 0));
    fleet::RunOptions options;
    options.parallel = 3;
    std::vector<uint32_t> order;
    fleet::RunHooks hooks;
    hooks.ended = [&](const Job& j, const JobResult&) { order.push_back(j.serial); };
    const auto results = fleet::run_jobs(jobs, options, hooks);

    for (size_t i = 0; i < results.size(); ++i) EXPECT_TRUE(results[i].ok) << i + 1 << ": " << results[i].reason;
    EXPECT_EQ(order.size(), jobs.size());
    std::istringstream counts(read(dir / "counts"));
    int most = 0;
    for (int n; counts >> n;) most = std::max(most, n);
    EXPECT_EQ(most, 3) << "never more than --parallel, and that many while there is work";
}

TEST_F(FleetRunner, FailureCrashAndHangEndOnlyTheirOwnModule) {
    std::vector<Job> jobs = {
        job(1, 0, "echo transferring block 1; printf 'block 2 of 9\\r'; exit 1"),
        job(2, 0, "kill -SEGV $$"),
        job(3, 0, "exec sleep 60"),
        job(4, 0, "echo fine"),
    };
    Job missing = job(5, 0, "");
    missing.argv = {(dir / "no-such-updater").string()};
    jobs.push_back(missing);
    fleet::RunOptions options;
    options.parallel = 5;
    options.timeout = std::chrono::seconds(2);
    const auto start = std::chrono::steady_clock::now();
    const auto r = fleet::run_jobs(jobs, options, {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    ASSERT_EQ(r.size(), 5u);
    EXPECT_FALSE(r[0].ok);
    EXPECT_EQ(r[0].reason, "exit status 1");
    EXPECT_FALSE(r[1].ok);
    EXPECT_EQ(r[1].reason, "killed by signal 11");
    EXPECT_FALSE(r[2].ok);
    EXPECT_EQ(r[2].reason, "time-out after 2 s");
    EXPECT_TRUE(r[3].ok) << r[3].reason;
    EXPECT_FALSE(r[4].ok);
    EXPECT_EQ(r[4].reason, "exit status 127");

    // Each child's output lands in its own log, below a line naming the command.
    const std::string log = read(dir / "1.log");
    EXPECT_EQ(log.rfind("==== ", 0), 0u) << log;
    EXPECT_NE(log.find("velmarine-fleet runs: /bin/sh -c echo transferring"), std::string::npos) << log;
    EXPECT_NE(log.find("transferring block 1\n"), std::string::npos) << log;
    EXPECT_EQ(fleet::last_log_line((dir / "1.log").string(), 80), "block 2 of 9");
    EXPECT_EQ(fleet::last_log_line((dir / "1.log").string(), 5), "block");
}

// On a terminal each module keeps one line, redrawn in place: the last drawing
// shows every module once, with how it ended.
TEST_F(FleetRunner, LiveLinesEndWithOneLinePerModule) {
    std::vector<Job> jobs = {job(0x40F5849A, 0, "echo Transferring firmware block 1 of 4; sleep 1"),
                             job(0x1B0B0010, 0, "exit 1")};
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    fleet::RunOptions options;
    options.live = true;
    options.out = out;
    fleet::run_jobs(jobs, options, {});
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(out);

    const size_t last = text.rfind("\033[2A");
    ASSERT_NE(last, std::string::npos) << text;
    const std::string final = text.substr(last);
    EXPECT_NE(final.find("\r\033[K40F5849A  updated in "), std::string::npos) << final;
    EXPECT_NE(final.find("\r\033[K1B0B0010  failed: exit status 1\n"), std::string::npos) << final;
    EXPECT_NE(text.find(" s  Transferring firmware block 1 of 4\n"), std::string::npos) << text;
}

} // namespace
