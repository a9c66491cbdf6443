/*
 * Exercises the UpdateServerRequest helpers against a local fake HTTP server: each test sets the
 * status and body the server will answer with, makes a request, then checks the returned flag, the
 * out-parameters and the request target the server recorded. In every recorded target the query
 * parameters are in alphabetical order and each one ends with '&'. LogCapture sends the
 * server-communication log to a temporary file, so a test can look for exact failure lines; it has
 * to exist before the calls whose lines are checked. The streamed reply reader is checked against
 * the whole-reply parser. The version split and sort helpers are tested without the server.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "updater/ui/Log.h"
#include "tests/unit/updater/http_fake_server.h"
#include "updater/BuildReply.h"
#include "updater/UpdateServerRequest.h"

namespace {

using USR = UpdateServerRequest;

// Captures the log lines of the server package for one test.
class LogCapture {
public:
    // The current output handle and package mask are saved before they are redirected, so the
    // destructor can put both back. std::tmpfile opens for update, so text() can read back the
    // same handle the log writes to.
    LogCapture() : file_(std::tmpfile()), saved_(Log::fh), mask_(Log::package_bitmask) {
        Log::SetOutput(file_);
        // This adds the server-communication package to the mask that is already active; the
        // destructor restores the whole saved mask.
        Log::ActivatePackage(Log::DEBUG_ServerComm);
    }
    ~LogCapture() {
        // The output goes back to the saved handle before the temporary file is closed, so the log
        // never holds a closed FILE*.
        Log::SetOutput(saved_);
        Log::package_bitmask = mask_;
        std::fclose(file_);
    }
    // The file is flushed, rewound and then read to its end in 1024-byte chunks, so each call
    // returns everything logged since construction, not only what came after the previous call.
    std::string text() {
        std::fflush(file_);
        std::rewind(file_);
        std::string s;
        char b[1024];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, file_)) > 0) s.append(b, n);
        return s;
    }

private:
    FILE* file_;
    FILE* saved_;
    uint32_t mask_;
};

// ping succeeds only for status 200 with a first line of exactly lower-case "ok": "OK" and an
// empty body both fail.
TEST(ServerRequest, PingNeedsStatus200AndLowerCaseOk) {
    FakeHttpServer server;
    const std::string url = server.url();
    server.respond(200, "ok\n");
    EXPECT_TRUE(USR::ping(url.c_str()));
    // ping adds op=hi and rv=2 to the given URL's path.
    EXPECT_EQ(server.targets().back(), "/cgi/u?op=hi&rv=2&");
    server.respond(200, "OK\n");
    EXPECT_FALSE(USR::ping(url.c_str()));
    server.respond(200, "");
    EXPECT_FALSE(USR::ping(url.c_str()));

    // The capture starts here, so only the 500 reply is logged, in the form "PING ==> [status]
    // [body]".
    LogCapture log;
    server.respond(500, "boom");
    EXPECT_FALSE(USR::ping(url.c_str()));
    EXPECT_NE(log.text().find("PING ==> [500] [boom]\n"), std::string::npos) << log.text();
}

// Covers three kinds of failure: a non-200 status, a 200 whose first line is not "ok", and a
// connection that cannot be made. Each writes its own log line.
TEST(ServerRequest, FailureLogLines) {
    FakeHttpServer server;
    const std::string url = server.url();
    LogCapture log;
    // The "keep" values show that a failed query leaves both out-parameters untouched.
    std::string build = "keep", fw = "keep";
    server.respond(503, "busy");
    // The serial is sent as eight upper-case hex digits in sn, and that full URL appears in the
    // "QueryBuild failed" line.
    EXPECT_FALSE(USR::QueryBuild(0x1234ABCD, build, fw, url.c_str()));
    server.respond(200, "no\n5210\n");
    EXPECT_FALSE(USR::QueryBuild(0x1234ABCD, build, fw, url.c_str()));
    EXPECT_EQ(build, "keep");
    // Port 1 on loopback is expected to refuse the connection. That failure is logged as "ping
    // ==>" with the transport's error text, unlike the "PING ==>" status line.
    EXPECT_FALSE(USR::ping("http://127.0.0.1:1/cgi/u"));
    const std::string text = log.text();
    EXPECT_NE(text.find("QueryBuild ==> [503] [busy]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ServerCommClass: QueryBuild failed [" + url + "?op=qu&sn=1234ABCD&]\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("ping ==> [Couldn't connect to server]\n"), std::string::npos) << text;
}

TEST(ServerRequest, QueryBuildReadsBuildAndFirmware) {
    FakeHttpServer server;
    const std::string url = server.url();
    std::string build, fw;
    // The trailing "\r" of the third line does not reach fw.
    server.respond(200, "ok\n5210\nR1\r\n");
    ASSERT_TRUE(USR::QueryBuild(0x1234ABCD, build, fw, url.c_str()));
    EXPECT_EQ(server.targets().back(), "/cgi/u?op=qu&sn=1234ABCD&");
    EXPECT_EQ(build, "5210");
    EXPECT_EQ(fw, "R1");

    fw = "old";
    // A first line that only starts with "ok" is accepted. The blank line is skipped, so "6000"
    // counts as the second line. With no third line, fw keeps "old".
    server.respond(200, "ok extra\n\n6000\n"); // empty lines are skipped; line 3 absent
    ASSERT_TRUE(USR::QueryBuild(1, build, fw, url.c_str()));
    EXPECT_EQ(build, "6000");
    EXPECT_EQ(fw, "old");
}

TEST(ServerRequest, GetBuildParametersAndBody) {
    FakeHttpServer server;
    const std::string url = server.url();
    std::string bird = "stale";
    server.respond(200, "ok\nYmlyZA==\n");
    // The serial 0xAB is padded to 000000AB, and the final true adds no_cal=true to the query.
    ASSERT_TRUE(USR::GetBuild(0xAB, "R1", "5210", bird, url.c_str(), true));
    EXPECT_EQ(server.targets().back(), "/cgi/u?bld=5210&fw=R1&no_cal=true&op=bird&sn=000000AB&");
    EXPECT_EQ(bird, "YmlyZA==");

    // "ok" with no second line still succeeds, and it empties bird instead of leaving "stale".
    server.respond(200, "ok\n");
    EXPECT_TRUE(USR::GetBuild(0xAB, "R1", "5210", bird, url.c_str(), false));
    EXPECT_TRUE(bird.empty());
    bird = "stale";
    // A 404 fails even with a well-formed body, and bird is still emptied.
    server.respond(404, "ok\nYmlyZA==\n");
    EXPECT_FALSE(USR::GetBuild(0xAB, "R1", "5210", bird, url.c_str(), false));
    EXPECT_TRUE(bird.empty());
}

// The reply read as it arrives gives what the whole reply gives: the same "ok"
// verdict and the same second line, whatever the pieces.
TEST(ServerRequest, BuildReplyInPiecesAgreesWithWholeReply) {
    // The bodies cover leading blank lines, an "ok" prefix on a longer line, no final newline,
    // upper-case "OK", CRLF endings, a "\r" blank line, "okay", "ok" on a later line, and "xok".
    const char* bodies[] = {"ok\nYmlyZA==\n",
                            "ok\n\n\nYmlyZA==\nmore\nlines\n",
                            "\n\nok, fine\nAAAA",
                            "ok",
                            "ok\n",
                            "o\nAAAA",
                            "OK\nAAAA\n",
                            "",
                            "\n\n",
                            "ok\r\nAAAA\r\n",
                            "ok\n\r\nAAAA\n",
                            "okay\n\nA\n",
                            "no\nok\nAAAA\n",
                            "xok\nAAAA"};
    for (const char* text : bodies) {
        const std::string body = text;
        HTTPResponse whole;
        whole.process(body.data(), body.size());
        std::string expected;
        // The whole-reply parse is the reference for both the verdict and the text the reader must
        // hand on.
        const bool ok = USR::ParseBuild(whole, expected);
        // Every pair a <= b cuts the body into three pieces, some of which may be empty. For "ok"
        // (length 2) that gives 6 cuts: (0,0), (0,1), (0,2), (1,1), (1,2) and (2,2).
        for (size_t a = 0; a <= body.size(); ++a)
            for (size_t b = a; b <= body.size(); ++b) {
                std::string got;
                BuildReplyReader reader([&got](const char* data, size_t length) { got.append(data, length); });
                reader.Feed(body.data(), a);
                reader.Feed(body.data() + a, b - a);
                reader.Feed(body.data() + b, body.size() - b);
                ASSERT_EQ(reader.Ok(), ok) << "[" << body << "] cut at " << a << "," << b;
                // When the verdict is not ok, the sink must have received nothing, so the reader
                // cannot pass bytes on before it knows the verdict.
                ASSERT_EQ(got, ok ? expected : "") << "[" << body << "] cut at " << a << "," << b;
                // HasBird holds only for an ok reply whose second line is not empty.
                ASSERT_EQ(reader.HasBird(), ok && !expected.empty());
            }
    }
}

// The streamed request: the second line arrives in pieces, a refused or failed reply
// hands nothing on.
TEST(ServerRequest, GetBuildStreamsOnlyTheSecondLine) {
    FakeHttpServer server;
    const std::string url = server.url();
    std::string bird;
    auto sink = [&bird](const char* data, size_t length) { bird.append(data, length); };
    // The body arrives in these chunks: "ok" is split across two of them after a leading blank
    // line, and the second line spans three. The "trailing" line after it must not reach the sink.
    server.respond(200, std::vector<std::string>{"\no", "k\n", "Ymly", "ZA", "==\ntrailing\n"});
    ASSERT_TRUE(USR::GetBuild(0xAB, "R1", "5210", sink, url.c_str(), true));
    EXPECT_EQ(server.targets().back(), "/cgi/u?bld=5210&fw=R1&no_cal=true&op=bird&sn=000000AB&");
    EXPECT_EQ(bird, "YmlyZA==");

    // An ok reply with no second line succeeds. Upper-case "OK", a 404 and an empty body all fail.
    // In none of these cases may anything be streamed.
    const struct {
        int status;
        const char* body;
        bool result;
    } cases[] = {{200, "ok\n", true}, {200, "OK\nYmlyZA==\n", false}, {404, "ok\nYmlyZA==\n", false}, {200, "", false}};
    for (const auto& c : cases) {
        bird.clear();
        server.respond(c.status, c.body);
        EXPECT_EQ(USR::GetBuild(0xAB, "R1", "5210", sink, url.c_str(), false), c.result) << c.body;
        EXPECT_TRUE(bird.empty()) << c.body;
    }
}

// Only the first value of a repeated build is kept: 5100 stays 2.14.9. "xy" is dropped, a line
// with no ';' gets an empty version, and the old entry is gone, so the list is replaced rather
// than added to.
TEST(ServerRequest, BuildListFirstValueWinsAndShortLinesSkipped) {
    FakeHttpServer server;
    const std::string url = server.url();
    USR::Builds builds{{"old", "entry"}};
    server.respond(200, "ok\n5210;2.15.3\r\n5100;2.14.9\n5100;9.9.9\nxy\n7000\n");
    ASSERT_TRUE(USR::GetBuildList(0x10, builds, url.c_str()));
    EXPECT_EQ(server.targets().back(), "/cgi/u?op=builds&sn=00000010&");
    USR::Builds expected{{"5210", "2.15.3"}, {"5100", "2.14.9"}, {"7000", ""}};
    EXPECT_EQ(builds, expected);

    // A failed request leaves the list empty.
    server.respond(500, "");
    EXPECT_FALSE(USR::GetBuildList(0x10, builds, url.c_str()));
    EXPECT_TRUE(builds.empty());
}

// The serial line is read as hex without a prefix. The build line takes its base from its prefix:
// "0x20" is 32, "017" is octal 15 and "5210" is decimal.
TEST(ServerRequest, RecoveryInfoFingerprintAndNumberBases) {
    FakeHttpServer server;
    const std::string url = server.url();
    Fingerprint fp{{1, 2, 3, 4}};
    const struct {
        const char* line3;
        uint32_t build;
    } cases[] = {{"0x20", 32}, {"017", 15}, {"5210", 5210}};
    for (const auto& c : cases) {
        server.respond(200, std::string("ok\n40f5849a\n") + c.line3 + "\n");
        uint32_t serial = 0, build = 0;
        ASSERT_TRUE(USR::GetRecoveryInfo(fp, serial, build, url.c_str()));
        EXPECT_EQ(serial, 0x40F5849Au);
        EXPECT_EQ(build, c.build) << c.line3;
    }
    // The fingerprint is sent as four 8-digit hex words joined by an encoded space (%20), together
    // with brief=true and op=fix.
    EXPECT_EQ(server.targets().back(), "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&");
}

// The token must have three dot-separated parts. A one-character part, a missing part or an empty
// part is refused, and the "\r" before the newline is stripped.
TEST(ServerRequest, DeviceJwtNeedsThreeParts) {
    FakeHttpServer server;
    const std::string url = server.url();
    const struct {
        const char* line;
        bool ok;
    } cases[] = {{"aa.bb.cc\r", true}, {"a.bb.cc", false}, {"aa.bb", false}, {"aa.bb.c", false}, {"aa..cc", false}};
    for (const auto& c : cases) {
        server.respond(200, std::string("ok\n") + c.line + "\n");
        std::string token = "none";
        EXPECT_EQ(USR::GetDeviceJWT(0x10, token, url.c_str()), c.ok) << c.line;
        // A refused token leaves the out-parameter as it was.
        EXPECT_EQ(token, c.ok ? "aa.bb.cc" : "none");
    }
    EXPECT_EQ(server.targets().back(), "/cgi/u?json=false&op=ent_jwt&sn=00000010&");
}

// The result is empty unless there are exactly three dot-separated fields; empty fields are kept
// as empty strings.
TEST(ServerRequest, SplitVersion) {
    EXPECT_TRUE(USR::SplitVelmarineVersion("2.15").empty());
    EXPECT_TRUE(USR::SplitVelmarineVersion("2.15.1.4").empty());
    EXPECT_EQ(USR::SplitVelmarineVersion("2..1"), (std::vector<std::string>{"2", "", "1"}));
}

// Versions are compared field by field as numbers, newest first: 2.15.1, then 2.10.0, then 2.9.0.
// Comparing them as text would rank 2.9.0 first.
TEST(ServerRequest, SortNewestFirstNumerically) {
    USR::Builds builds{{"100", "2.9.0"}, {"200", "2.15.1"}, {"300", "2.10.0"}};
    USR::SortedBuilds expected{{"200", "2.15.1"}, {"300", "2.10.0"}, {"100", "2.9.0"}};
    EXPECT_EQ(USR::SortBuildsByVersion(builds), expected);

    // 1.2.256 keeps only its low byte and ranks as 1.2.0, below 1.2.1.
    USR::Builds wrap{{"1", "1.2.256"}, {"2", "1.2.1"}};
    EXPECT_EQ(USR::SortBuildsByVersion(wrap).front().first, "2");
}

// 67 of the 200 versions (every i divisible by 3) cannot be parsed, and many of the rest repeat
// the same version. No entry may be lost in sorting.
TEST(ServerRequest, SortSurvivesManyUnparsableVersions) {
    USR::Builds builds;
    for (int i = 0; i < 200; ++i)
        builds[std::to_string(1000 + i)] = i % 3 == 0 ? "junk" : "1." + std::to_string(i % 50) + ".0";
    auto sorted = USR::SortBuildsByVersion(builds);
    EXPECT_EQ(sorted.size(), builds.size());
}

} // namespace
