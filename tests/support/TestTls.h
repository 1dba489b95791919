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
#include "support/TempDir.h"

namespace zr::test {

// Certificates made for one test: a private CA, a server certificate it signed for the
// given names, and an unrelated self-signed certificate. Files are PEM in a temp folder.
class TestCertificates {
public:
    // `altNames` as for subjectAltName, e.g. "DNS:localhost,IP:127.0.0.1".
    explicit TestCertificates(const std::string& altNames);

    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
    std::filesystem::path serverCertFile() const { return dir_ / "server.pem"; }
    std::filesystem::path serverKeyFile() const { return dir_ / "server.key"; }
    std::filesystem::path selfSignedCertFile() const { return dir_ / "self.pem"; }
    std::filesystem::path selfSignedKeyFile() const { return dir_ / "self.key"; }

private:
    TempDir dir_;
};

// A TLS 1.3 server on 127.0.0.1 that accepts one connection, completes the handshake,
// writes `greeting` and then reads until the client goes away.
class TlsTestServer {
public:
    TlsTestServer(
        IoPool& pool, const std::filesystem::path& certFile, const std::filesystem::path& keyFile, Bytes greeting);
    ~TlsTestServer();

    std::uint16_t port() const { return port_; }

private:
    boost::asio::io_context context_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket socket_;
    std::uint16_t port_;
    std::thread thread_;
};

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
