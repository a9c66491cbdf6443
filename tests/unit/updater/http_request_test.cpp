/*
 * Drives HTTPRequest::GET against servers on the loopback address: how the query string is built,
 * how status and body come back, and how transport failures are thrown as std::runtime_error with
 * the transfer library's error text. FakeHttpServer answers with scripted responses and records
 * the request targets; EndlessServer, defined below, keeps sending a body so that the body
 * ceiling, the stall limit and the overall time-out can each be reached. The limits come from
 * environment variables, and every test that sets one unsets it again so that later tests see the
 * defaults.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/unit/updater/http_fake_server.h"
#include "updater/HTTPRequest.h"

namespace {

TEST(HttpRequest, QueryInKeyOrderWithTrailingAmpersand) {
    FakeHttpServer server;
    server.respond(200, "ok\n");
    // The parameters come out ordered by key, not in the order given, each one followed by '&',
    // the last one included.
    HTTPResponse r = HTTPRequest::GET(server.url(), {{"rv", "2"}, {"op", "hi"}});
    EXPECT_EQ(r.get_request(), server.url() + "?op=hi&rv=2&");
    EXPECT_EQ(r.get_status(), 200);
    EXPECT_EQ(r.get_response(), "ok\n");

    HTTPRequest::GET(server.url(), {});
    ASSERT_EQ(server.targets().size(), 2u);
    EXPECT_EQ(server.targets()[0], "/cgi/u?op=hi&rv=2&");
    // The fake server's URL ends in /cgi/u; with no parameters the target is the bare path.
    EXPECT_EQ(server.targets()[1], "/cgi/u") << "no parameters: no question mark";
}

TEST(HttpRequest, ErrorStatusIsANormalReturnAndChunksArriveInOrder) {
    FakeHttpServer server;
    // A 404 is returned like any other status, and the body sent in three chunks reads back joined
    // in order.
    server.respond(404, std::vector<std::string>{"not ", "here", "\n"});
    HTTPResponse r = HTTPRequest::GET(server.url(), {});
    EXPECT_EQ(r.get_status(), 404);
    EXPECT_EQ(r.get_response(), "not here\n");
}

// Binding to port 0 lets the kernel pick a free port, which is read back and then closed, so
// nothing listens there and a connection to it is refused.
int unused_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(HttpRequest, RefusedConnectionThrowsCurlText) {
    std::string url = "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/cgi/u";
    try {
        HTTPRequest::GET(url, {{"op", "hi"}});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't connect to server");
    }
}

// A server that accepts, sends headers and a little body, then goes silent.
TEST(HttpRequest, StalledTransferEndsAsTransportFailure) {
    // The server promises 1000 bytes but sends only "ok\n", so the client keeps waiting for the
    // rest; the read loop keeps the connection open until the client closes it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread silent([fd] {
        int c = ::accept(fd, nullptr, nullptr);
        const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nok\n";
        ::send(c, head, sizeof head - 1, MSG_NOSIGNAL);
        char b[512];
        while (::read(c, b, sizeof b) > 0) {
        } // until the client gives up and closes
        ::close(c);
    });
    ::setenv("UPDATER_HTTP_STALL_TIME", "2", 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(HTTPRequest::GET("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/cgi/u", {}),
                 std::runtime_error);
    ::unsetenv("UPDATER_HTTP_STALL_TIME");
    auto took = std::chrono::steady_clock::now() - start;
    // With the stall time at 2 seconds, taking at least 1.5 seconds shows that the stall limit
    // ended the request and not an earlier failure.
    EXPECT_GE(took, std::chrono::milliseconds(1500)) << "ended before the stall limit: not a stall";
    EXPECT_LT(took, std::chrono::seconds(20));
    // The join returns once GET has closed its end, since the read loop then gets 0.
    silent.join();
    ::close(fd);
}

TEST(HttpRequest, LimitsFromEnvironmentOnlyWhenPositiveNumbers) {
    ::setenv("UPDATER_HTTP_STALL_TIME", "7", 1);
    EXPECT_EQ(HTTPRequest::StallTimeSeconds(), 7);
    // Only a positive whole number is taken: zero, a negative, a number followed by text and an
    // empty value all give the default.
    for (const char* bad : {"0", "-3", "5s", ""}) {
        ::setenv("UPDATER_HTTP_STALL_TIME", bad, 1);
        EXPECT_EQ(HTTPRequest::StallTimeSeconds(), HTTPRequest::DEFAULT_STALL_TIME_SECONDS) << bad;
    }
    ::unsetenv("UPDATER_HTTP_STALL_TIME");
    // Without its variable set, the connect time-out is its default.
    EXPECT_EQ(HTTPRequest::ConnectTimeoutSeconds(), HTTPRequest::DEFAULT_CONNECT_TIMEOUT_SECONDS);
}

} // namespace

namespace {

// A server on loopback that answers one request with headers and then body bytes
// for as long as the client reads: as fast as it can (rate 0) or at `rate` bytes a
// second. Counts what it sent.
class EndlessServer {
public:
    // The socket is bound to a free port and listening before the thread starts, so url() can be
    // used as soon as the constructor returns; serve() takes only one connection.
    explicit EndlessServer(int rate) : rate_(rate) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EndlessServer() {
        // The join waits for serve(), which ends when the client closes or after its 60-second
        // limit.
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }
    size_t sent() const { return sent_; }

private:
    void serve() {
        int c = ::accept(fd_, nullptr, nullptr);
        // There is no Content-Length and the connection is marked to close, so the body has no end
        // until the server closes it.
        const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok\n";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        // At rate 0 the body goes out in 64 KiB chunks as fast as send allows; otherwise one byte
        // at a time with a sleep of 1000000 / rate microseconds, e.g. 500000 at rate 2 and 1000 at
        // rate 1000.
        const std::string chunk(rate_ == 0 ? 65536 : 1, 'A');
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break; // the client closed
            sent_ += size_t(n);
            if (rate_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(1000000 / rate_));
        }
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    int rate_;
    // sent_ is written by the serving thread and may be read from the test thread, hence atomic.
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

} // namespace

// Every way a body can fail to end ends the request, within the limit that applies
// to it: a body past the ceiling as soon as it goes past; a drip below the floor
// rate after the stall time; a body that arrives fast enough, but never ends, at
// the overall time-out.
TEST(HttpRequest, BodiesThatDoNotEndAreCutOff) {
    const struct {
        const char* name;
        // rate 2 is the drip below the floor that the stall limit catches after its 2 seconds;
        // rate 1000 is fast enough to never stall, so only the 3-second overall time-out can end
        // it, at no less than 2.5 seconds.
        int rate;                     // bytes a second, 0 as fast as possible
        std::vector<std::string> env; // NAME=VALUE
        std::string error;
        double atLeast, atMost; // seconds
    } cases[] = {
        {"endless", 0, {"UPDATER_HTTP_MAX_BODY=4000000"}, "Response body larger than 4000000 bytes", 0, 15},
        {"drip below the floor", 2, {"UPDATER_HTTP_STALL_TIME=2"}, "Timeout was reached", 1.5, 15},
        {"above the floor, endless",
         1000,
         {"UPDATER_HTTP_STALL_TIME=2", "UPDATER_HTTP_TIMEOUT=3"},
         "Timeout was reached",
         2.5,
         15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // putenv keeps a pointer to the string, not a copy; the strings live in cases for the
        // whole test and are unset before the next case.
        for (const std::string& e : c.env) ::putenv(const_cast<char*>(e.c_str()));
        // The server is made after the variables are set, and its destructor at the end of each
        // pass joins its thread before the next case starts.
        EndlessServer server(c.rate);
        const auto start = std::chrono::steady_clock::now();
        std::string error = "(no error)";
        try {
            HTTPRequest::GET(server.url(), {});
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The variable's name is the text before '='.
        for (const std::string& e : c.env) ::unsetenv(e.substr(0, e.find('=')).c_str());
        EXPECT_EQ(error, c.error);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.atMost);
        // The measured time is recorded in the test report as a property.
        RecordProperty(std::string(c.name) + " seconds", std::to_string(took));
    }
}

// A body handed on as it arrives: only a 200 body goes to the sink, in order, and
// the ceiling holds for it as for a kept body (it would otherwise fill the disk).
TEST(HttpRequest, StreamedBodyGoesToTheSinkOnlyFor200) {
    FakeHttpServer server;
    std::string streamed;
    auto sink = [&streamed](const char* data, size_t length) { streamed.append(data, length); };
    server.respond(200, std::vector<std::string>{"ok\n", "Ymly", "ZA==\n"});
    // With a sink, a 200 body goes only to the sink, in order, and get_response stays empty.
    HTTPResponse r = HTTPRequest::GET(server.url(), {}, sink);
    EXPECT_EQ(r.get_status(), 200);
    EXPECT_EQ(streamed, "ok\nYmlyZA==\n");
    EXPECT_EQ(r.get_response(), "");

    streamed.clear();
    server.respond(404, std::vector<std::string>{"not ", "here\n"});
    // A non-200 body is kept in the response and never reaches the sink.
    r = HTTPRequest::GET(server.url(), {}, sink);
    EXPECT_EQ(r.get_status(), 404);
    EXPECT_EQ(streamed, "");
    EXPECT_EQ(r.get_response(), "not here\n");

    ::setenv("UPDATER_HTTP_MAX_BODY", "3000000", 1);
    EndlessServer endless(0);
    size_t handed = 0;
    std::string error = "(no error)";
    try {
        HTTPRequest::GET(endless.url(), {}, [&handed](const char*, size_t length) { handed += length; });
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    ::unsetenv("UPDATER_HTTP_MAX_BODY");
    EXPECT_EQ(error, "Response body larger than 3000000 bytes");
    // The ceiling holds for the streamed body too: the sink got some data, but never more than
    // 3000000 bytes.
    EXPECT_LE(handed, 3000000u);
    EXPECT_GT(handed, 0u);
}

TEST(HttpRequest, BodyCeilingAndOverallTimeOutFromEnvironment) {
    // The default ceiling is 256 MiB, 268435456 bytes; 5000000000 being accepted shows that the
    // ceiling is not limited to 32 bits.
    EXPECT_EQ(HTTPRequest::MaxBodyBytes(), 256LL << 20);
    EXPECT_EQ(HTTPRequest::TimeoutSeconds(), HTTPRequest::DEFAULT_TIMEOUT_SECONDS);
    ::setenv("UPDATER_HTTP_MAX_BODY", "5000000000", 1);
    EXPECT_EQ(HTTPRequest::MaxBodyBytes(), 5000000000LL);
    for (const char* bad : {"0", "-1", "1M", ""}) {
        ::setenv("UPDATER_HTTP_MAX_BODY", bad, 1);
        EXPECT_EQ(HTTPRequest::MaxBodyBytes(), HTTPRequest::DEFAULT_MAX_BODY_BYTES) << bad;
    }
    ::unsetenv("UPDATER_HTTP_MAX_BODY");
    ::setenv("UPDATER_HTTP_TIMEOUT", "9", 1);
    EXPECT_EQ(HTTPRequest::TimeoutSeconds(), 9);
    ::unsetenv("UPDATER_HTTP_TIMEOUT");
}
