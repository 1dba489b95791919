#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "Support/Bytes.h"
#include "Support/SerialQueue.h"
#include "support/Sync.h"
#include "support/TempDir.h"

namespace zr::test {

// Certificates made for one test: a private CA, a server certificate it signed for the
// given names, and an unrelated self-signed certificate. Files are PEM in a temp folder.
class TestCertificates {
public:
    // `altNames` as for subjectAltName, e.g. "DNS:localhost,IP:127.0.0.1"; empty leaves the
    // extension out, so the server certificate names a host by its common name alone.
    explicit TestCertificates(const std::string& altNames, const std::string& serverCommonName = "test server");

    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
    std::filesystem::path serverCertFile() const { return dir_ / "server.pem"; }
    std::filesystem::path serverKeyFile() const { return dir_ / "server.key"; }
    std::filesystem::path selfSignedCertFile() const { return dir_ / "self.pem"; }
    std::filesystem::path selfSignedKeyFile() const { return dir_ / "self.key"; }

private:
    TempDir dir_;
};

// How a test server's TLS connection ended, as the server saw it.
inline constexpr const char* closedWithCloseNotify = "close_notify";
inline constexpr const char* closedWithoutCloseNotify = "no close_notify";
inline constexpr const char* socketClosed = "socket closed"; // seen by a server that never answers

// A TLS 1.3 server on 127.0.0.1 that accepts one connection, completes the handshake,
// writes `greeting` and then reads until the client goes away, reporting how it went.
class TlsTestServer {
public:
    enum class Peer {
        answers, // answers a close_notify with its own
        neverAnswers, // after the greeting reads the raw socket and never answers anything
    };

    TlsTestServer(IoPool& pool, const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
        Bytes greeting, Peer peer = Peer::answers);
    ~TlsTestServer();

    std::uint16_t port() const { return port_; }

    // One of the texts above, or the read error's message.
    EventQueue<std::string> ends;

private:
    boost::asio::io_context context_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket socket_;
    std::uint16_t port_;
    std::thread thread_;
};

// An HTTPS server on 127.0.0.1 that answers one GET with a fixed status and body, reports
// what it was asked ("METHOD target host", or "handshake failed"), then reads until the
// client goes away and reports how (`ends`, as TlsTestServer does).
class HttpsTestServer {
public:
    HttpsTestServer(
        const std::filesystem::path& certFile, const std::filesystem::path& keyFile, unsigned status, std::string body);
    ~HttpsTestServer();

    std::string port() const { return std::to_string(port_); }

    EventQueue<std::string> requests;
    EventQueue<std::string> ends;

private:
    void serve(unsigned status, const std::string& body);

    boost::asio::io_context context_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket socket_;
    std::uint16_t port_;
    std::thread thread_;
};

// Whether "localhost" resolves here (a bare chroot without /etc/hosts has no answer), for
// the cases that need a host name rather than an address.
bool localhostResolves();

// Points OpenSSL's default trust store at one file while alive.
class ScopedTrustStore {
public:
    explicit ScopedTrustStore(const std::filesystem::path& caFile);
    ~ScopedTrustStore();
    ScopedTrustStore(const ScopedTrustStore&) = delete;
    ScopedTrustStore& operator=(const ScopedTrustStore&) = delete;

private:
    std::string previous_;
    bool hadPrevious_;
};

} // namespace zr::test
