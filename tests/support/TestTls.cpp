/*
 * Gives TLS tests a throwaway certificate authority, loopback servers and a way to make OpenSSL's
 * default store trust that authority. TestCertificates writes the PEM files the servers load, and
 * ScopedTrustStore points SSL_CERT_FILE at a CA file for as long as it lives. Each server binds
 * port 0 to get a free port, then serves one connection with blocking calls on its own thread and
 * queues what it saw for the test. The destructors shut the sockets down to unblock that thread
 * before joining it.
 */
#include "support/TestTls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zr::test {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Turns a failed step into an exception, so a test does not go on with a half-made certificate.
void check(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

KeyPtr makeKey()
{
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    check(key != nullptr, "keygen");
    return key;
}

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores
// a copy, so the local extension is freed afterwards; -1 appends it.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Signs with issuerKey; a null issuer makes the certificate self-signed.
CertPtr makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCA,
    const std::string& altNames, long serial)
{
    CertPtr cert(X509_new(), X509_free);
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until a day from now, so slight clock differences do no harm but the
    // files cannot be kept for later runs.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // `name` points into the certificate and is not owned. Without an issuer it serves as the
    // issuer name too, as a self-signed certificate needs.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    addExtension(cert.get(), signer, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "CA:FALSE");
    if (isCA) {
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    if (!altNames.empty()) {
        addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    }
    // Signing comes last because the signature covers every field and extension set above; a later
    // change would invalidate it.
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

// Either pointer may be null and is then skipped. The key is written unencrypted, as no cipher or
// passphrase is given.
void writePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key)
{
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "w"), std::fclose);
    check(file != nullptr, "open");
    if (cert != nullptr) {
        check(PEM_write_X509(file.get(), cert) == 1, "write cert");
    }
    if (key != nullptr) {
        check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    }
}

// How a server's TLS stream ended once it had nothing more to say: it reads until the
// client goes away, and answers a close_notify with its own.
void readToEnd(boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>& stream, EventQueue<std::string>& ends)
{
    boost::system::error_code error;
    std::uint8_t buffer[4096];
    while (!error) {
        stream.read_some(boost::asio::buffer(buffer), error);
    }
    // On an SSL stream, eof means the client sent close_notify, while stream_truncated means the
    // TCP connection ended without one.
    if (error == boost::asio::error::eof) {
        ends.push(closedWithCloseNotify);
        stream.shutdown(error);
    } else if (error == boost::asio::ssl::error::stream_truncated) {
        ends.push(closedWithoutCloseNotify);
    } else {
        ends.push(error.message());
    }
}

} // namespace

TestCertificates::TestCertificates(const std::string& altNames, const std::string& serverCommonName)
{
    const KeyPtr caKey = makeKey();
    const CertPtr ca = makeCert(caKey.get(), "Zorvane Test CA", nullptr, nullptr, true, "", 1);
    writePem(caFile(), ca.get(), nullptr);

    const KeyPtr serverKey = makeKey();
    const CertPtr server = makeCert(serverKey.get(), serverCommonName, ca.get(), caKey.get(), false, altNames, 2);
    writePem(serverCertFile(), server.get(), nullptr);
    writePem(serverKeyFile(), nullptr, serverKey.get());

    const KeyPtr selfKey = makeKey();
    // Shares its alternative names with the server certificate, so what sets it apart for a client
    // is the missing CA signature rather than those names.
    const CertPtr self = makeCert(selfKey.get(), "self-signed", nullptr, nullptr, false, altNames, 3);
    writePem(selfSignedCertFile(), self.get(), nullptr);
    writePem(selfSignedKeyFile(), nullptr, selfKey.get());
}

TlsTestServer::TlsTestServer(IoPool& /*pool*/, const std::filesystem::path& certFile,
    const std::filesystem::path& keyFile, Bytes greeting, Peer peer)
    : tls_(boost::asio::ssl::context::tls_server)
    , acceptor_(context_, {boost::asio::ip::address_v4::loopback(), 0})
    , socket_(context_)
    , port_(acceptor_.local_endpoint().port())
{
    // A client limited to TLS 1.2 or older fails the handshake.
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_3_VERSION);
    tls_.use_certificate_chain_file(certFile.string());
    tls_.use_private_key_file(keyFile.string(), boost::asio::ssl::context::pem);
    // Started last, once the context is configured. The acceptor is already listening, so a client
    // may connect before the thread reaches accept().
    thread_ = std::thread([this, greeting = std::move(greeting), peer] {
        boost::system::error_code error;
        acceptor_.accept(socket_, error);
        if (error) {
            return;
        }
        // The stream only refers to socket_, which stays a member so that the destructor can shut
        // it down from another thread.
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket_, tls_);
        stream.handshake(boost::asio::ssl::stream_base::server, error);
        if (error) {
            return; // the client refused us, as some tests expect
        }
        boost::asio::write(stream, boost::asio::buffer(greeting), error);
        std::uint8_t buffer[4096];
        // Reads the raw socket beneath TLS, so a close_notify is swallowed as plain bytes and goes
        // unanswered. The loop ends when the client closes the TCP connection or an error occurs.
        if (peer == Peer::neverAnswers) {
            while (!error) {
                socket_.read_some(boost::asio::buffer(buffer), error);
            }
            ends.push(error == boost::asio::error::eof ? socketClosed : error.message());
            return;
        }
        readToEnd(stream, ends);
    });
}

TlsTestServer::~TlsTestServer()
{
    // shutdown() wakes a thread blocked in accept() or read(); close() alone would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    // The thread uses this object's members, so it must finish before they are destroyed.
    thread_.join();
}

HttpsTestServer::HttpsTestServer(
    const std::filesystem::path& certFile, const std::filesystem::path& keyFile, unsigned status, std::string body)
    : tls_(boost::asio::ssl::context::tls_server)
    , acceptor_(context_, {boost::asio::ip::address_v4::loopback(), 0})
    , socket_(context_)
    , port_(acceptor_.local_endpoint().port())
{
    tls_.use_certificate_chain_file(certFile.string());
    tls_.use_private_key_file(keyFile.string(), boost::asio::ssl::context::pem);
    thread_ = std::thread([this, status, body = std::move(body)] { serve(status, body); });
}

HttpsTestServer::~HttpsTestServer()
{
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    thread_.join();
}

void HttpsTestServer::serve(unsigned status, const std::string& body)
{
    namespace http = boost::beast::http;
    boost::system::error_code error;
    acceptor_.accept(socket_, error);
    if (error) {
        return;
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket_, tls_);
    stream.handshake(boost::asio::ssl::stream_base::server, error);
    if (error) {
        // Queued like a request, so a test waiting for one learns of the refusal without running
        // into its time-out.
        requests.push("handshake failed");
        return;
    }
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, error);
    if (error) {
        return;
    }
    // A GET for /a with the Host header localhost:8443 is queued as "GET /a localhost:8443".
    requests.push(std::string(request.method_string()) + " " + std::string(request.target()) + " "
        + std::string(request[http::field::host]));
    // 11 is Beast's notation for HTTP/1.1.
    http::response<http::string_body> response(static_cast<http::status>(status), 11);
    response.body() = body;
    // Derives Content-Length from the body, so it has to follow the assignment.
    response.prepare_payload();
    http::write(stream, response, error);
    if (!error) {
        readToEnd(stream, ends);
    }
}

bool localhostResolves()
{
    // Asks the system resolver; the error_code overload makes a failed lookup return false instead
    // of throwing.
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    boost::system::error_code error;
    const auto results = resolver.resolve("localhost", "0", error);
    return !error && !results.empty();
}

ScopedTrustStore::ScopedTrustStore(const std::filesystem::path& caFile)
{
    // The value is copied before setenv() runs, since that call may invalidate the pointer. The
    // variable is process-wide, so clients on other threads are affected as well.
    const char* previous = std::getenv("SSL_CERT_FILE"); // NOLINT(concurrency-mt-unsafe)
    // Kept apart from the value because a variable set to an empty string must be restored as
    // such, not unset.
    hadPrevious_ = previous != nullptr;
    previous_ = hadPrevious_ ? previous : "";
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
}

ScopedTrustStore::~ScopedTrustStore()
{
    if (hadPrevious_) {
        ::setenv("SSL_CERT_FILE", previous_.c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
}

} // namespace zr::test
