#pragma once
// One HTTP GET with query parameters, returning status and whole body.
#include <cstddef>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "updater/HTTPResponse.h"

// A transport failure of one request. what() is libcurl's text for the error code;
// detail() is what libcurl said about this very request (the host that was not
// resolved, the port that refused, the certificate's problem), and reason() puts
// both into words a user can act on.
class HTTPTransportError : public std::runtime_error {
public:
    HTTPTransportError(int code, const std::string& text, std::string detail)
        : std::runtime_error(text), code_(code), detail_(std::move(detail)) {}
    int code() const { return code_; }
    const std::string& detail() const { return detail_; }
    std::string reason() const;

private:
    int code_;
    std::string detail_;
};

class HTTPRequest {
public:
    using Parameters = std::map<std::string, std::string>;

    // Throws std::runtime_error on any transport failure (no handle, host not found,
    // refused, TLS failure, connect time-out, stalled transfer); libcurl's failures
    // as HTTPTransportError. Every HTTP status,
    // 200 or not, is a normal return.
    static HTTPResponse GET(const std::string& url, const Parameters& parameters);

    // Same, with the body of a status-200 reply handed to `body` piece by piece as
    // it arrives instead of being kept in the response, so a large download is never
    // held whole. Any other status keeps its body in the response as above. The
    // limits below apply the same way.
    using BodySink = std::function<void(const char* data, size_t length)>;
    static HTTPResponse GET(const std::string& url, const Parameters& parameters, const BodySink& body);

    // The URL as sent: url, then "?key=value&" for each parameter in key order; no
    // escaping, the trailing "&" stays.
    static std::string BuildURL(const std::string& url, const Parameters& parameters);

    // Transport limits; every wait of a request ends. A transport failure is:
    //  - a connection that is not up within the connect time-out;
    //  - a transfer slower than MIN_BYTES_PER_SECOND for the whole stall time (a
    //    server that stops, or drips a few bytes now and then);
    //  - a request not finished within the overall time-out;
    //  - a body larger than the body ceiling, refused as it arrives so that memory
    //    stays bounded (the largest BIRD file, in Base64, is far below it).
    // UPDATER_HTTP_CONNECT_TIMEOUT, UPDATER_HTTP_STALL_TIME, UPDATER_HTTP_TIMEOUT
    // (seconds) and UPDATER_HTTP_MAX_BODY (bytes), positive integers, override the
    // defaults.
    static constexpr long DEFAULT_CONNECT_TIMEOUT_SECONDS = 30;
    static constexpr long DEFAULT_STALL_TIME_SECONDS = 60;
    static constexpr long MIN_BYTES_PER_SECOND = 100;
    static constexpr long DEFAULT_TIMEOUT_SECONDS = 3600;
    static constexpr long long DEFAULT_MAX_BODY_BYTES = 256LL << 20;
    static long ConnectTimeoutSeconds();
    static long StallTimeSeconds();
    static long TimeoutSeconds();
    static long long MaxBodyBytes();
};
