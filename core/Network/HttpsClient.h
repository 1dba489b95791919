#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Support/Error.h"

namespace zr {

class IoPool;

// One HTTPS GET. The server's certificate is always verified against the system's trust
// store and must name `host` (by subjectAltName); SNI is sent for host names.
struct HttpsRequest {
    std::string host; // a name or an address (an IPv6 address without brackets)
    std::string port = "443";
    std::string target = "/";
    std::uint64_t maxBodyBytes = std::uint64_t{64} * 1024; // a longer reply body fails the request
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(60); // resolution to the last byte
    int minimumTlsVersion = 0; // an OpenSSL constant such as TLS1_2_VERSION; 0 means TLS 1.2
};

struct HttpsReply {
    unsigned status = 0;
    std::string body;
};

// `error` is set when no whole reply arrived (resolution, connection, TLS, time-out, size).
using HttpsCompletion = std::function<void(const std::optional<Error>& error, HttpsReply reply)>;

// Sends the request on the pool; the completion runs exactly once, on a thread of the pool.
// The connection is then closed with a TLS close_notify, waiting at most tlsShutdownTimeout
// for the server's.
void httpsGet(IoPool& pool, HttpsRequest request, HttpsCompletion completion);

} // namespace zr
