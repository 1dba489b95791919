#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Localization/CountryLookup.h"
#include "Support/SerialQueue.h"
#include "support/Sync.h"
#include "support/TestTls.h"

namespace zr {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// An HTTPS server on 127.0.0.1 that answers one request with a fixed body and reports
// what it was asked.
class GeoServer {
public:
    GeoServer(const std::filesystem::path& certFile, const std::filesystem::path& keyFile, std::string body)
        : tls_(asio::ssl::context::tls_server)
        , acceptor_(context_, {asio::ip::address_v4::loopback(), 0})
    {
        tls_.use_certificate_chain_file(certFile.string());
        tls_.use_private_key_file(keyFile.string(), asio::ssl::context::pem);
        thread_ = std::thread([this, body = std::move(body)] { serve(body); });
    }
    ~GeoServer()
    {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        thread_.join();
    }

    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
    test::EventQueue<std::string> requests; // "METHOD target host"

private:
    void serve(const std::string& body)
    {
        boost::system::error_code error;
        asio::ip::tcp::socket socket(context_);
        acceptor_.accept(socket, error);
        if (error) {
            return;
        }
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
        stream.handshake(asio::ssl::stream_base::server, error);
        if (error) {
            requests.push("handshake failed");
            return;
        }
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(stream, buffer, request, error);
        if (error) {
            return;
        }
        requests.push(std::string(request.method_string()) + " " + std::string(request.target()) + " "
            + std::string(request[http::field::host]));
        // A status other than 200 does not matter: the body alone is the answer.
        http::response<http::string_body> response(http::status::not_found, 11);
        response.body() = body;
        response.prepare_payload();
        http::write(stream, response, error);
        stream.shutdown(error);
    }

    asio::io_context context_;
    asio::ssl::context tls_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

TEST(HttpsCountryFetcher, GetsTheBodyOnlyFromAServerItCanVerify)
{
    test::TestCertificates certificates("DNS:localhost,IP:127.0.0.1");
    test::ScopedTrustStore trust(certificates.caFile());
    struct Case {
        const char* name;
        std::filesystem::path cert, key;
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {"trusted", certificates.serverCertFile(), certificates.serverKeyFile(), R"({"country":"VN"})"},
        {"self-signed", certificates.selfSignedCertFile(), certificates.selfSignedKeyFile(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GeoServer server(c.cert, c.key, R"({"country":"VN"})");
        HttpsCountryFetcher fetcher("127.0.0.1", server.port(), IoPool::shared());
        test::EventQueue<std::optional<std::string>> replies;
        fetcher.fetch([&](std::optional<std::string> body) { replies.push(std::move(body)); });
        const auto reply = replies.pop();
        ASSERT_TRUE(reply.has_value()) << "no completion";
        EXPECT_EQ(*reply, c.body);
        EXPECT_EQ(server.requests.pop(), c.body ? "GET /api/geo 127.0.0.1" : "handshake failed");
    }
}

TEST(HttpsCountryFetcher, NothingListeningGivesNoBody)
{
    std::string port;
    {
        asio::io_context context;
        asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
        port = std::to_string(acceptor.local_endpoint().port());
    }
    HttpsCountryFetcher fetcher("127.0.0.1", port, IoPool::shared());
    test::EventQueue<std::optional<std::string>> replies;
    fetcher.fetch([&](std::optional<std::string> body) { replies.push(std::move(body)); });
    const auto reply = replies.pop();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, std::nullopt);
}

} // namespace
} // namespace zr
