#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/ssl/context.hpp>

namespace zr {

// How long closing a TLS connection waits for the peer's close_notify before the socket
// closes anyway.
inline constexpr std::chrono::seconds tlsShutdownTimeout{2};

// A client context that always verifies the server against the system's trust store
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured, as everywhere in OpenSSL).
// `minimumVersion` is an OpenSSL protocol constant such as TLS1_3_VERSION.
std::shared_ptr<boost::asio::ssl::context> makeTlsClientContext(int minimumVersion);

// Sets SNI (for host names, not addresses) and the check that the certificate names
// `host` in its subjectAltName (never by common name alone), before the handshake. Returns an error when OpenSSL
// refuses either.
std::error_code prepareTlsClient(SSL* ssl, const std::string& host);

} // namespace zr
