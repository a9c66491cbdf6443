// update_server: a small update server for the updater's "/cgi/u" protocol, serving
// builds, build lists, recovery information and feature tokens from a catalog
// directory. Used by the tests and the demo, and by labs that keep an offline mirror.
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ctime>
#include <string>
#include <thread>

#include "tools/update_server/catalog.h"
#include "tools/update_server/catalog_check.h"
#include "tools/update_server/faults.h"
#include "tools/update_server/replies.h"

namespace {

// Printed on standard output for -h and on standard error after any parse error.
const char kUsage[] = "usage: update_server --catalog DIR [options]\n"
                      "Serves the updater's update-server protocol (GET /cgi/u?op=...) from DIR:\n"
                      "  DIR/<SERIAL>/*.bird   builds of a device (SERIAL as eight hex digits); build and\n"
                      "                        version are read from each file's descriptor, the newest\n"
                      "                        version is the device's latest build\n"
                      "  DIR/<SERIAL>/token    the device's feature token\n"
                      "  DIR/fingerprints      lines \"W0 W1 W2 W3 SERIAL BUILD\" for recovery\n"
                      "  DIR/DEADDEAD/*.bird   the i.MX recovery loader: the latest build is the one an\n"
                      "                        updater loads into an i.MX boot ROM before fingerprinting\n"
                      "options:\n"
                      "  --catalog DIR         catalog directory (required)\n"
                      "  --check               do not serve: list what each device and fingerprint gets and\n"
                      "                        what is missing; exit status 1 when anything is\n"
                      "  --host ADDR           address to bind (default 127.0.0.1)\n"
                      "  --port N              port to bind (default 8080; 0 picks a free one)\n"
                      "  --fault KIND          misbehave, for tests: status:CODE (answer CODE), not-ok (first\n"
                      "                        line \"error\"), empty (empty body), empty-bird (\"ok\" without\n"
                      "                        a file), truncate (close after half the body), bad-base64\n"
                      "                        (a character outside the alphabet in the file), stall (send\n"
                      "                        half the body, then nothing), die (send half the body, then\n"
                      "                        the whole server exits), garbage (valid Base64 that is no BIRD\n"
                      "                        file), short (a complete answer whose file is cut to half),\n"
                      "                        wrong-build (the file with its descriptor naming the next\n"
                      "                        build), endless (\"ok\" then Base64 that never ends), drip (the\n"
                      "                        answer at --drip-rate bytes a second)\n"
                      "  --fault-op OP         misbehave only for this operation (hi, qu, bird, builds, fix,\n"
                      "                        ent_jwt); default: every operation\n"
                      "  --stall-seconds N     how long a stall holds the connection (default 3600)\n"
                      "  --drip-rate N         bytes a second of a drip (default 2)\n"
                      "  --delay-ms N          wait N milliseconds before answering each bird request\n"
                      "  --tls-cert FILE       serve HTTPS with this certificate (PEM); needs --tls-key\n"
                      "  --tls-key FILE        private key (PEM) of the certificate\n"
                      "  -h, --help            this text\n"
                      "On start it prints \"listening on http://HOST:PORT/cgi/u\" on standard output; every\n"
                      "request is logged on standard error. SIGINT or SIGTERM stop it.\n";

// Command-line settings; the defaults match those kUsage documents, and an empty string means the
// option was not given.
struct Options {
    std::string catalog;
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string fault;
    std::string faultOp;
    int stallSeconds = 3600;
    int dripRate = 2;
    int delayMs = 0;
    std::string tlsCert;
    std::string tlsKey;
    bool check = false;
};

// Set once by the signal thread; the stall, drip, endless and delay loops poll it so a stop
// request ends them instead of waiting out their timers.
std::atomic<bool> stopping{false};

// Fills o from argv: -h exits at once, and an error returns false with a message on standard
// error, after which main prints the usage text and exits with status 2.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        // --check is the only flag that takes no value.
        if (a == "--check") {
            o.check = true;
            continue;
        }
        // Every other word is taken as an option name that needs a value, so a trailing unknown
        // word is reported as needing a value rather than as unknown.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "update_server: %s needs a value\n", a.c_str());
            return false;
        }
        std::string v = argv[++i];
        if (a == "--catalog")
            o.catalog = v;
        else if (a == "--host")
            o.host = v;
        else if (a == "--port")
            o.port = std::atoi(v.c_str());
        else if (a == "--fault")
            o.fault = v;
        else if (a == "--fault-op")
            o.faultOp = v;
        else if (a == "--stall-seconds")
            o.stallSeconds = std::atoi(v.c_str());
        else if (a == "--drip-rate")
            o.dripRate = std::max(1, std::atoi(v.c_str()));
        else if (a == "--delay-ms")
            o.delayMs = std::atoi(v.c_str());
        else if (a == "--tls-cert")
            o.tlsCert = v;
        else if (a == "--tls-key")
            o.tlsKey = v;
        else {
            std::fprintf(stderr, "update_server: unknown option %s\n", a.c_str());
            return false;
        }
    }
    // Both or neither; one without the other is refused.
    if (o.tlsCert.empty() != o.tlsKey.empty()) {
        std::fputs("update_server: --tls-cert and --tls-key go together\n", stderr);
        return false;
    }
    if (o.catalog.empty()) {
        std::fputs("update_server: --catalog is required\n", stderr);
        return false;
    }
    // Any fault starting with "status:" is accepted here; the code after the colon is read only
    // when answering.
    const std::string& f = o.fault;
    if (!f.empty() && f.rfind("status:", 0) != 0 && f != "not-ok" && f != "empty" && f != "empty-bird" &&
        f != "truncate" && f != "bad-base64" && f != "stall" && f != "die" && f != "garbage" && f != "short" &&
        f != "wrong-build" && f != "endless" && f != "drip") {
        std::fprintf(stderr, "update_server: unknown fault %s\n", f.c_str());
        return false;
    }
    return true;
}

// Sends the first half of the body, then either closes (truncate), holds the
// connection without sending anything (stall) or ends the whole server (die), as a
// server that crashes or loses power mid-answer would.
void serve_partial(httplib::Response& res, std::string body, bool stall, int stallSeconds, bool die = false) {
    // total is taken before the capture moves body into the lambda.
    const size_t total = body.size();
    res.set_content_provider(
        total, "text/plain",
        [body = std::move(body), stall, stallSeconds, die](size_t offset, size_t, httplib::DataSink& sink) {
            // httplib calls the provider again and again with the offset advanced by what was
            // written, so the early calls send the rest of the first half and the first call at or
            // past the half ends the answer; a one-byte body has half 0 and sends nothing.
            const size_t half = body.size() / 2;
            if (offset < half) {
                sink.write(body.data() + offset, half - offset);
                return true;
            }
            if (die) {
                std::fputs("update_server: dying mid-answer (fault die)\n", stderr);
                // _Exit ends the process at once, without destructors or stdio flushing, so the
                // client sees the connection die as in a crash; standard error is unbuffered, so
                // the line above is already out.
                std::_Exit(3);
            }
            if (stall) {
                // Polls every 50 ms, so a signal or a departed client ends the stall early.
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(stallSeconds);
                while (!stopping && std::chrono::steady_clock::now() < until && sink.is_writable())
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return false; // drop the connection mid-body
        });
}

// "ok", then Base64 text without end, as fast as the client takes it, until the
// client goes away.
void serve_endless(httplib::Response& res) {
    // Chunked, so the client gets no length that would tell it where the file ends; sent is
    // per-response state in the mutable lambda, so "ok\n" goes out exactly once.
    res.set_chunked_content_provider("text/plain", [sent = false](size_t, httplib::DataSink& sink) mutable {
        // 64 KiB of 'A', which is valid Base64, so only the missing end can be noticed.
        static const std::string chunk(1 << 16, 'A');
        if (!sent) {
            sent = true;
            return sink.write("ok\n", 3);
        }
        if (stopping || !sink.is_writable()) return false;
        return sink.write(chunk.data(), chunk.size());
    });
}

// The whole answer, a byte at a time at `rate` bytes a second (in slices of 100 ms
// above ten a second), as a server on a failing line would send it.
void serve_drip(httplib::Response& res, std::string body, int rate) {
    const size_t total = body.size();
    res.set_content_provider(
        total, "text/plain", [body = std::move(body), rate](size_t offset, size_t, httplib::DataSink& sink) {
            // Above ten bytes a second, rate/10 bytes go out every 100 ms (rate 50: 5 bytes each
            // 100 ms); otherwise one byte every 1000/rate ms (rate 4: one byte each 250 ms).
            const size_t step = rate > 10 ? size_t(rate) / 10 : 1;
            const auto pause = rate > 10 ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000 / rate);
            auto until = std::chrono::steady_clock::now() + pause;
            while (!stopping && std::chrono::steady_clock::now() < until && sink.is_writable())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Checked again after the wait, so a stop or a departed client ends the answer without
            // another write.
            if (stopping || !sink.is_writable()) return false;
            // min keeps the last slice within the body.
            return sink.write(body.data() + offset, std::min(step, body.size() - offset));
        });
}

// One line on standard error for each request: when, what was asked, the answer's status and size.
void log_request(const httplib::Request& req, const httplib::Response& res) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local); // requests are answered on several threads
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    // target keeps the query string, which carries the op and its parameters; path is the fallback
    // when target is empty.
    std::string target = req.target.empty() ? req.path : req.target;
    std::fprintf(stderr, "%s %s %s -> %d (%zu bytes)\n", when, req.method.c_str(), target.c_str(), res.status,
                 res.body.size());
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    // Status 2 marks a usage error, apart from 1 for a failed check, unusable TLS files or a
    // failed bind.
    if (!parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // A check never opens a socket.
    if (o.check) return update_server::check_catalog(o.catalog, stdout) == 0 ? 0 : 1;

    // Signals are taken by one thread so that stopping the server is an ordinary call.
    sigset_t set;
    // Blocked before any server thread exists, so every thread httplib starts inherits the mask
    // and only the sigwait thread below receives these signals.
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Ignored so that writing to a client that has gone, which the truncate, stall and endless
    // faults provoke, gives a write error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    update_server::Catalog catalog(o.catalog);
    std::unique_ptr<httplib::Server> serverOwner;
    // SSLServer is used through its Server base, so the rest of main is the same for HTTP and
    // HTTPS.
    if (o.tlsCert.empty())
        serverOwner = std::make_unique<httplib::Server>();
    else
        serverOwner = std::make_unique<httplib::SSLServer>(o.tlsCert.c_str(), o.tlsKey.c_str());
    // A server that cannot be set up stops the program, and the message puts that down to the
    // certificate or key.
    if (!serverOwner->is_valid()) {
        std::fputs("update_server: cannot use the TLS certificate or key\n", stderr);
        return 1;
    }
    httplib::Server& server = *serverOwner;
    // The normal reply is built first, so every fault works from what the catalog would have said
    // and from its op, even for refused requests.
    auto respond = [&](const httplib::Request& req, httplib::Response& res) {
        update_server::Reply reply = update_server::answer(catalog, req.params);
        // The delay applies before any fault and only to bird requests; it polls stopping every 20
        // ms.
        if (reply.op == "bird" && o.delayMs > 0) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.delayMs);
            while (!stopping && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // An empty --fault-op makes every operation faulty; otherwise only replies whose op
        // matches, and any other request is answered normally.
        const bool faulty = !o.fault.empty() && (o.faultOp.empty() || o.faultOp == reply.op);
        if (!faulty) {
            res.status = reply.status;
            res.set_content(std::move(reply.body), "text/plain");
            return;
        }
        // Faults default to status 200, so the client sees a success that is wrong in its body;
        // only status: and the body-editing faults set another status.
        res.status = 200;
        if (o.fault.rfind("status:", 0) == 0) {
            // The code starts after the seven characters of "status:"; "status:503" answers 503,
            // and text that is not a number gives 0.
            res.status = std::atoi(o.fault.c_str() + 7);
            res.set_content("error\n", "text/plain");
        } else if (o.fault == "not-ok") {
            // Keeps everything after the first line, so only "ok" turns into "error"; a body
            // without a newline becomes "error\n".
            size_t eol = reply.body.find('\n');
            res.set_content("error" + (eol == std::string::npos ? std::string("\n") : reply.body.substr(eol)),
                            "text/plain");
        } else if (o.fault == "empty") {
            res.set_content("", "text/plain");
        } else if (o.fault == "empty-bird") {
            // Only bird replies lose their file; other operations answer normally.
            res.set_content(reply.op == "bird" ? std::string("ok\n") : reply.body, "text/plain");
        } else if (o.fault == "bad-base64") {
            // Same length, so only the alphabet check can catch it.
            if (reply.op == "bird" && reply.body.size() > 8) reply.body[reply.body.size() / 2] = '*';
            res.set_content(std::move(reply.body), "text/plain");
        } else if (o.fault == "garbage" || o.fault == "short" || o.fault == "wrong-build") {
            // Only successful bird replies are rewritten; other replies, refusals included, pass
            // through with their own status.
            if (reply.op == "bird" && reply.status == 200)
                reply.body = o.fault == "garbage" ? update_server::garbage_bird(reply.body)
                             : o.fault == "short" ? update_server::short_bird(reply.body)
                                                  : update_server::wrong_build_bird(reply.body);
            res.status = reply.status;
            res.set_content(std::move(reply.body), "text/plain");
        } else if (o.fault == "endless") {
            // The catalog's reply is ignored altogether.
            serve_endless(res);
        } else if (o.fault == "drip") {
            serve_drip(res, std::move(reply.body), o.dripRate);
        } else {
            // The remaining faults are truncate, stall and die, passed to serve_partial as flags.
            serve_partial(res, std::move(reply.body), o.fault == "stall", o.stallSeconds, o.fault == "die");
        }
    };
    // A request is logged once its answer is ready, before it is sent: a client
    // that sends its next request on receiving the answer finds the first one in
    // the log ahead of it (a log written after sending, on the server's own
    // thread for that connection, could come second).
    server.Get("/cgi/u", [&](const httplib::Request& req, httplib::Response& res) {
        respond(req, res);
        log_request(req, res);
    });
    // httplib calls the logger for every request once it is done, including those that match no
    // route; those the handler above did not log are logged here, so none is missed and none
    // appears twice.
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        const bool answered = req.path == "/cgi/u" && (req.method == "GET" || req.method == "HEAD");
        if (!answered) log_request(req, res); // the answered ones logged themselves
    });

    // Port 0 lets the system choose and bind_to_any_port returns the chosen port; a failure of
    // either call leaves a port of 0 or below.
    int port = o.port;
    if (port == 0) {
        port = server.bind_to_any_port(o.host);
    } else if (!server.bind_to_port(o.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        std::fprintf(stderr, "update_server: cannot bind %s:%d\n", o.host.c_str(), o.port);
        return 1;
    }
    // The port printed is the bound one, so a caller that asked for port 0 reads the real port
    // from this line.
    std::printf("listening on %s://%s:%d/cgi/u\n", o.tlsCert.empty() ? "http" : "https", o.host.c_str(), port);
    // Flushed because standard output into a pipe is buffered, and a waiting test would not see
    // the line.
    std::fflush(stdout);

    // Waits for SIGINT or SIGTERM; setting stopping first lets the slow-answer loops end, and
    // stop() makes listen_after_bind return.
    std::thread signals([&] {
        int sig = 0;
        sigwait(&set, &sig);
        stopping = true;
        server.stop();
    });
    // Detached, so main returns after listen_after_bind without joining it.
    signals.detach();
    // Blocks, serving requests, until stop() is called.
    server.listen_after_bind();
    return 0;
}
