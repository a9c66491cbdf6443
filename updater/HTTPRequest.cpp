#include "updater/HTTPRequest.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "updater/ui/Log.h"
#include "lib/unix/aInterrupt.h"

namespace {

struct Transfer {
    HTTPResponse* response;
    CURL* curl;
    const HTTPRequest::BodySink* sink; // takes a 200 body, when set
    bool started;                      // the first piece has been seen
    bool streaming;                    // the body goes to the sink
    size_t received;                   // body bytes so far, kept or handed on
    size_t ceiling;                    // largest body taken
    bool tooLarge;                     // the body went past it and the transfer was ended
};

size_t rcv_data(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    HTTPResponse* response = transfer->response;
    const size_t total = size * count;
    if (!transfer->started) {
        transfer->started = true;
        // The status line is in by the time the body starts.
        long code = 0;
        transfer->streaming = transfer->sink != nullptr && *transfer->sink &&
                              curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
                              code == 200;
        curl_off_t announced = -1;
        if (!transfer->streaming &&
            curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<unsigned long long>(announced) <= transfer->ceiling)
            response->reserve(static_cast<size_t>(announced));
    }
    // Refused as it arrives: a body that never ends would otherwise grow until the
    // machine runs out of memory (or fill the disk). Returning less than was offered
    // ends the transfer.
    if (total > transfer->ceiling - transfer->received) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->received += total;
    Log::log(Log::DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)),
             std::string(data, total < 100 ? total : 100).c_str());
    if (transfer->streaming)
        (*transfer->sink)(data, total);
    else
        response->process(data, total);
    Log::log(Log::DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(total));
    return total;
}

// Called by libcurl several times a second whatever the traffic: a Ctrl-C ends the
// transfer here, and the caller's temporary file goes with its writer.
int sInterruptCheck(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return aInterrupt_Requested() ? 1 : 0;
}

long seconds_from_environment(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0) return fallback;
    return value;
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

} // namespace

long HTTPRequest::ConnectTimeoutSeconds() {
    return seconds_from_environment("UPDATER_HTTP_CONNECT_TIMEOUT", DEFAULT_CONNECT_TIMEOUT_SECONDS);
}

long HTTPRequest::StallTimeSeconds() {
    return seconds_from_environment("UPDATER_HTTP_STALL_TIME", DEFAULT_STALL_TIME_SECONDS);
}

long HTTPRequest::TimeoutSeconds() {
    return seconds_from_environment("UPDATER_HTTP_TIMEOUT", DEFAULT_TIMEOUT_SECONDS);
}

long long HTTPRequest::MaxBodyBytes() {
    const char* text = std::getenv("UPDATER_HTTP_MAX_BODY");
    if (text == nullptr || *text == '\0') return DEFAULT_MAX_BODY_BYTES;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (*end != '\0' || value <= 0 || errno == ERANGE) return DEFAULT_MAX_BODY_BYTES;
    return value;
}

std::string HTTPRequest::BuildURL(const std::string& url, const Parameters& parameters) {
    std::string full = url;
    if (!parameters.empty()) {
        full += "?";
        for (const auto& [key, value] : parameters) full += key + "=" + value + "&";
    }
    return full;
}

HTTPResponse HTTPRequest::GET(const std::string& url, const Parameters& parameters) {
    return GET(url, parameters, BodySink());
}

HTTPResponse HTTPRequest::GET(const std::string& url, const Parameters& parameters, const BodySink& body) {
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    const std::string full = BuildURL(url, parameters);
    HTTPResponse response(full);
    if (!curl) throw std::runtime_error("Could not create curl instance");

    CURL* h = curl.get();
    char detail[CURL_ERROR_SIZE] = {0};
    Transfer transfer{&response, h, &body, false, false, 0, static_cast<size_t>(MaxBodyBytes()), false};
    CURLcode rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, rcv_data);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, full.c_str());
    // Peer and host verification stay on: firmware must come from the server it
    // claims to come from. Plain HTTP URLs are unaffected.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // Without limits a server that stops answering would leave the user watching
    // the spinner forever.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, ConnectTimeoutSeconds());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, MIN_BYTES_PER_SECOND);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, StallTimeSeconds());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT, TimeoutSeconds());
    // A worker thread performs downloads; signals must not be used for time-outs.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, sInterruptCheck);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (rc == CURLE_OK) {
        Log::log(Log::DEBUG_ServerComm, "GET(%s)\n", full.c_str());
        rc = curl_easy_perform(h);
    }
    long code = 0;
    if (rc == CURLE_OK) rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (transfer.tooLarge)
        throw std::runtime_error("Response body larger than " + std::to_string(transfer.ceiling) + " bytes");
    if (rc != CURLE_OK) throw HTTPTransportError(rc, curl_easy_strerror(rc), detail);
    response.set_status(code);
    return response;
}

std::string HTTPTransportError::reason() const {
    // libcurl's own sentence names the host, port or certificate; the words around it
    // say which of the usual causes it is and where to look.
    const std::string said = detail_.empty() ? std::string(what()) : detail_;
    switch (code_) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "name not resolved (" + said + "); check the host name of the server URL (-u) and this machine's DNS";
    case CURLE_COULDNT_CONNECT:
        return "connection refused or no route (" + said +
               "); check that the update server runs at that address and port";
    case CURLE_OPERATION_TIMEDOUT:
        return "timed out (" + said +
               "); the server did not answer in time (limits: UPDATER_HTTP_CONNECT_TIMEOUT, UPDATER_HTTP_STALL_TIME, "
               "UPDATER_HTTP_TIMEOUT)";
    case CURLE_PEER_FAILED_VERIFICATION:
#if LIBCURL_VERSION_NUM < 0x073e00
    case CURLE_SSL_CACERT:
#endif
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return "TLS certificate problem (" + said +
               "); the server's certificate is not trusted here: check the host name, or install the certificate "
               "of the authority that signed it";
    case CURLE_ABORTED_BY_CALLBACK:
        return "interrupted";
    case CURLE_SSL_CONNECT_ERROR:
        return "TLS connection failed (" + said + ")";
    default:
        return said;
    }
}
