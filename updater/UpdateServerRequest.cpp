/*
 * Turns each update-server operation into one GET with a small set of query parameters and parses
 * the text reply. exchange does the transport and the status check and records any failure reason
 * in a mutex-guarded string that LastFailure reads. ok_lines splits the body into
 * newline-separated views and requires the first to start with "ok", and each Parse function then
 * reads the lines after it. The streaming GetBuild passes body pieces to a BuildReplyReader
 * instead, and SortBuildsByVersion orders a build list by its dotted version text.
 */
#include "updater/UpdateServerRequest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "updater/ui/Log.h"
#include "build_config.h"
#include "lib/common/aVersion.h"
#include "updater/BuildReply.h"
#include "updater/HTTPRequest.h"

namespace {

// Lines are views into the response body, which outlives them in every operation.
using Lines = std::vector<std::string_view>;

// Eight uppercase hex digits, zero-padded: 0x1A2B gives "00001A2B"; the 16-byte buffer holds the 8
// digits and the terminator.
std::string serial_text(uint32_t serialNumber) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", serialNumber);
    return text;
}

// Empty pieces are dropped, so "ok\n\n42\n" gives "ok" and "42". A blank line in a reply therefore
// shifts the later lines up. Looping while start <= size keeps a last piece with no newline; after
// the final '\n', start passes size and the loop ends.
Lines split_lines(const std::string& body) {
    Lines lines;
    std::string_view all(body);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        if (end > start) lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Cuts at the first CR or LF, so "1.2.3\r" gives "1.2.3"; with neither present, find gives npos
// and the whole text is kept.
std::string drop_cr(std::string_view text) {
    size_t cut = text.find_first_of("\r\n");
    return std::string(text.substr(0, cut));
}

// Shared by every thread that makes requests; each access to lastFailure takes this lock.
std::mutex failureLock;
std::string lastFailure;

void set_failure(std::string text) {
    std::lock_guard<std::mutex> lock(failureLock);
    lastFailure = std::move(text);
}

// The transport half of every operation: GET and status 200.
bool exchange(const char* name, const char* url, const HTTPRequest::Parameters& parameters, HTTPResponse& response,
              bool isPing = false, const HTTPRequest::BodySink& body = {}) {
    // A null url selects the built-in default server.
    const std::string target = url != nullptr ? url : UPDATER_DEFAULT_SERVER_URL;
    // Cleared before each request, so a request that gets through every check leaves LastFailure
    // empty.
    set_failure({});
    try {
        // Errors are reported as exceptions. Both handlers log and store a reason; the transport
        // error stores its reason() text rather than what().
        response = HTTPRequest::GET(target, parameters, body);
    } catch (const HTTPTransportError& e) {
        Log::log(Log::DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        set_failure(e.reason());
        return false;
    } catch (const std::runtime_error& e) {
        Log::log(Log::DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        set_failure(e.what());
        return false;
    }
    // Any status other than 200 fails, other 2xx codes included, and the reply body is only
    // logged.
    if (response.get_status() != 200) {
        set_failure("the server answered with HTTP status " + std::to_string(response.get_status()));
        // isPing changes only the log label.
        if (isPing)
            Log::log(Log::DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.get_status()),
                     response.get_response().c_str());
        else
            Log::log(Log::DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, static_cast<int>(response.get_status()),
                     response.get_response().c_str());
        return false;
    }
    return true;
}

// The common start of every reply: its lines, the first of them "ok".
bool ok_lines(const char* name, const HTTPResponse& response, Lines& lines) {
    lines = split_lines(response.get_response());
    // Only the first two characters are compared, so "okay" also passes. A refusal quotes at most
    // 80 characters of the first line, cut at any CR.
    if (lines.empty() || lines[0].substr(0, 2) != "ok") {
        set_failure(lines.empty() ? "the server's reply was empty"
                                  : "the server refused the request: " + drop_cr(lines[0].substr(0, 80)));
        Log::log(Log::DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request().c_str());
        return false;
    }
    return true;
}

// Returns true when a's version is newer than b's, because it asks whether b is not at least a, so
// the sort puts the newest first. Each part is kept to its low 8 bits before comparing.
bool sortVersion(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) {
    auto va = UpdateServerRequest::SplitVelmarineVersion(a.second);
    auto vb = UpdateServerRequest::SplitVelmarineVersion(b.second);
    // Two unsplittable versions compare equal without a log line.
    if (va.empty() && vb.empty()) return false;
    try {
        // One unsplittable side goes to the handler, which logs it and reports the pair as equal.
        // An empty or non-numeric part, where stoi throws, ends the same way.
        if (va.empty() || vb.empty()) throw std::invalid_argument("stoi");
        uint8_t pa[3], pb[3];
        for (int i = 0; i < 3; ++i) {
            pa[i] = static_cast<uint8_t>(std::stoi(va[i]) & 0xFF);
            pb[i] = static_cast<uint8_t>(std::stoi(vb[i]) & 0xFF);
        }
        return !aVersion_IsAtLeastCompare(pb[0], pb[1], pb[2], pa[0], pa[1], pa[2]);
    } catch (const std::exception& e) {
        Log::log(Log::DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
        return false;
    }
}

} // namespace

// Returns a copy taken under the lock, so a reader never sees a half-written string.
std::string UpdateServerRequest::LastFailure() {
    std::lock_guard<std::mutex> lock(failureLock);
    return lastFailure;
}

bool UpdateServerRequest::ping(const char* url) {
    HTTPResponse response;
    Lines lines;
    // Success needs status 200 and an "ok" first line; the rest of the reply is ignored.
    return exchange("ping", url, {{"op", "hi"}, {"rv", "2"}}, response, true) && ok_lines("ping", response, lines);
}

bool UpdateServerRequest::QueryBuild(uint32_t serialNumber, std::string& build, std::string& firmware,
                                     const char* url) {
    HTTPResponse response;
    if (!exchange("QueryBuild", url, {{"op", "qu"}, {"sn", serial_text(serialNumber)}}, response)) return false;
    return ParseQueryBuild(response, build, firmware);
}

bool UpdateServerRequest::ParseQueryBuild(const HTTPResponse& response, std::string& build, std::string& firmware) {
    Lines lines;
    if (!ok_lines("QueryBuild", response, lines)) return false;
    // The build is the second non-empty line and the firmware the third.
    if (lines.size() > 1) build = drop_cr(lines[1]);
    if (lines.size() > 2) firmware = drop_cr(lines[2]);
    return true;
}

namespace {

// The query of a build download, whether its answer is taken whole or as it arrives.
HTTPRequest::Parameters build_parameters(uint32_t serialNumber, const std::string& firmware, const std::string& build,
                                         bool noCal) {
    // noCal travels as the text "true" or "false".
    return {{"bld", build},
            {"fw", firmware},
            {"no_cal", noCal ? "true" : "false"},
            {"op", "bird"},
            {"sn", serial_text(serialNumber)}};
}

} // namespace

bool UpdateServerRequest::GetBuild(uint32_t serialNumber, const std::string& firmware, const std::string& build,
                                   std::string& bird, const char* url, bool noCal) {
    // Cleared before the request, so any failure leaves bird empty.
    bird.clear();
    HTTPResponse response;
    const HTTPRequest::Parameters parameters = build_parameters(serialNumber, firmware, build, noCal);
    if (!exchange("GetBuild", url, parameters, response)) return false;
    return ParseBuild(response, bird);
}

bool UpdateServerRequest::GetBuild(uint32_t serialNumber, const std::string& firmware, const std::string& build,
                                   const std::function<void(const char*, size_t)>& bird, const char* url, bool noCal) {
    HTTPResponse response;
    const HTTPRequest::Parameters parameters = build_parameters(serialNumber, firmware, build, noCal);
    // The reader sees the raw body pieces through the transport's body sink as they arrive.
    BuildReplyReader reader(bird);
    if (!exchange("GetBuild", url, parameters, response, false,
                  [&reader](const char* data, size_t length) { reader.Feed(data, length); }))
        return false;
    // A transport success is not enough. exchange cleared the failure text, so this refusal must
    // set its own.
    if (!reader.Ok()) {
        set_failure("the server refused the request or sent no BIRD text");
        Log::log(Log::DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", "GetBuild",
                 response.get_request().c_str());
        return false;
    }
    return true;
}

bool UpdateServerRequest::ParseBuild(HTTPResponse& response, std::string& bird) {
    bird.clear();
    Lines lines;
    if (!ok_lines("GetBuild", response, lines)) return false;
    if (lines.size() > 1) {
        // The file is most of the body: cut the body down to it in place and hand the
        // buffer over, so a large file is never held twice.
        std::string& body = response.get_response();
        const size_t start = static_cast<size_t>(lines[1].data() - body.data());
        const size_t length = lines[1].size();
        // Trimming the tail first means the erase shifts only the kept text.
        body.resize(start + length);
        body.erase(0, start);
        // The body is taken over; the response's own text is left in a valid but unspecified
        // state.
        bird = std::move(body);
    }
    return true;
}

bool UpdateServerRequest::GetBuildList(uint32_t serialNumber, Builds& builds, const char* url) {
    // Emptied before the request, so a failed request also leaves no builds.
    builds.clear();
    HTTPResponse response;
    if (!exchange("GetBuildList", url, {{"op", "builds"}, {"sn", serial_text(serialNumber)}}, response)) return false;
    return ParseBuildList(response, builds);
}

bool UpdateServerRequest::ParseBuildList(const HTTPResponse& response, Builds& builds) {
    const char* name = "GetBuildList";
    builds.clear();
    Lines lines;
    if (!ok_lines(name, response, lines)) return false;
    // Each line is "build;version": the build runs to the first ';', CR or LF, and the version is
    // what follows the ';' with its CR cut. "1234;1.2.3\r" gives 1234 -> "1.2.3", and "1234" alone
    // gives an empty version.
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string line(lines[i]);
        if (line.size() < 3) continue;
        Log::log(Log::DEBUG_ServerComm, "%s processing entry: [%s]\n", name, line.c_str());
        size_t cut = line.find_first_of(";\r\n");
        std::string build = line.substr(0, cut);
        std::string version;
        if (cut != std::string::npos && line[cut] == ';') version = drop_cr(line.substr(cut + 1));
        // emplace ignores a repeated build, so its first line wins.
        if (!build.empty()) builds.emplace(build, version);
        Log::log(Log::DEBUG_ServerComm, "%s [%.10s][%.10s]\n", name, build.c_str(), version.c_str());
    }
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const Fingerprint& fingerprint, uint32_t& serialNumber, uint32_t& build,
                                          const char* url) {
    const char* name = "GetRecoveryInfo";
    char fp[64];
    // Four words as eight hex digits each, joined by the literal text "%20" ("%%" prints one '%');
    // the 41 characters fit the 64-byte buffer.
    std::snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint.words[0], fingerprint.words[1],
                  fingerprint.words[2], fingerprint.words[3]);
    HTTPResponse response;
    if (!exchange(name, url, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}}, response)) return false;
    return ParseRecoveryInfo(response, serialNumber, build);
}

bool UpdateServerRequest::ParseRecoveryInfo(const HTTPResponse& response, uint32_t& serialNumber, uint32_t& build) {
    const char* name = "GetRecoveryInfo";
    Lines lines;
    if (!ok_lines(name, response, lines)) return false;
    // The first line is kept only for the log.
    const std::string line1(lines[0]), line2(lines.size() > 1 ? lines[1] : ""), line3(lines.size() > 2 ? lines[2] : "");
    // The serial number is read as hex. The build uses base 0: a "0x" prefix means hex, a leading
    // "0" octal, otherwise decimal. Unparsable text gives 0, and a missing line leaves the output
    // unchanged.
    if (lines.size() > 1) serialNumber = static_cast<uint32_t>(std::strtoul(line2.c_str(), nullptr, 16));
    if (lines.size() > 2) build = static_cast<uint32_t>(std::strtoul(line3.c_str(), nullptr, 0));
    Log::log(Log::DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", name, line1.c_str(), line2.c_str(), line3.c_str());
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serialNumber, std::string& token, const char* url) {
    const char* name = "GetDeviceJWT";
    HTTPResponse response;
    if (!exchange(name, url, {{"json", "false"}, {"op", "ent_jwt"}, {"sn", serial_text(serialNumber)}}, response))
        return false;
    return ParseDeviceJWT(response, token);
}

bool UpdateServerRequest::ParseDeviceJWT(const HTTPResponse& response, std::string& token) {
    const char* name = "GetDeviceJWT";
    Lines lines;
    if (!ok_lines(name, response, lines)) return false;
    // The token needs a second line of at least 3 characters. Any false return leaves token
    // untouched.
    if (lines.size() < 2 || lines[1].size() < 3) return false;
    const std::string line(lines[1]);
    Log::log(Log::DEBUG_ServerComm, "%s processing entry: [%s]\n", name, line.c_str());
    size_t first = line.find('.');
    if (first == std::string::npos) return false;
    // Only the first two dots split the line, so further dots stay inside the signature.
    size_t second = line.find('.', first + 1);
    if (second == std::string::npos) return false;
    std::string header = line.substr(0, first);
    std::string payload = line.substr(first + 1, second - first - 1);
    std::string signature = drop_cr(line.substr(second + 1));
    // Each of the three parts must have at least 2 characters.
    if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) return false;
    token = header + "." + payload + "." + signature;
    return true;
}

std::vector<std::string> UpdateServerRequest::SplitVelmarineVersion(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        // Empty parts are kept, so "1..2" gives three parts, one of them empty, while "1.2" gives
        // two and is cleared below.
        parts.emplace_back(text, start, dot == std::string::npos ? std::string::npos : dot - start);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) parts.clear();
    return parts;
}

UpdateServerRequest::SortedBuilds UpdateServerRequest::SortBuildsByVersion(const Builds& builds) {
    // The copy is in the map's key-text order, and the stable sort keeps that order among versions
    // that compare equal.
    SortedBuilds sorted(builds.begin(), builds.end());
    // Versions that are not three numbers compare equal to everything, so the order is
    // not a strict weak one; a merge sort copes with that where an introsort may run
    // past the ends of the range.
    std::stable_sort(sorted.begin(), sorted.end(), sortVersion);
    return sorted;
}
