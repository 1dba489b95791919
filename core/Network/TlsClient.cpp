/*
 * Prepares OpenSSL for outgoing connections in two stages. The shared context sets the protocol
 * floor and the validation of the certificate chain; each connection then gets its own expected
 * host name or address, which must be in place before its handshake.
 */
#include "Network/TlsClient.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/x509v3.h>

namespace zr {

std::shared_ptr<boost::asio::ssl::context> makeTlsClientContext(int minimumVersion)
{
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), minimumVersion);
    context->set_default_verify_paths();
    // Makes a handshake fail when the server's chain does not verify; matching the host is left to
    // prepareTlsClient().
    context->set_verify_mode(boost::asio::ssl::verify_peer);
    return context;
}

std::error_code prepareTlsClient(SSL* ssl, const std::string& host)
{
    const auto failure = [] { return std::make_error_code(std::errc::invalid_argument); };
    boost::system::error_code parseError;
    const auto address = boost::asio::ip::make_address(host, parseError);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!parseError) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1) {
            return failure();
        }
        return {};
    }
    // Only subjectAltName names a host: a certificate without one is not accepted on its
    // common name.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (SSL_set1_host(ssl, host.c_str()) != 1
        || SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()))
            != 1) {
        return failure();
    }
    return {};
}

} // namespace zr
