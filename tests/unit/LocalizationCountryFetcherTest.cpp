/*
 * Runs the HTTPS country fetcher against a local TLS server and against a port with no listener.
 * Completions go through a queue to the test, which tells a fetch that never completed from one
 * that completed without a body.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "Localization/CountryLookup.h"
#include "Support/SerialQueue.h"
#include "support/Sync.h"
#include "support/TestTls.h"

namespace zr {
namespace {

namespace asio = boost::asio;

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
        // A status other than 200 does not matter: the body alone is the answer.
        test::HttpsTestServer server(c.cert, c.key, 404, R"({"country":"VN"})");
        HttpsCountryFetcher fetcher("127.0.0.1", server.port(), IoPool::shared());
        test::EventQueue<std::optional<std::string>> replies;
        fetcher.fetch([&](std::optional<std::string> body) { replies.push(std::move(body)); });
        // Two optionals are nested: an empty outer one means no completion came, an empty inner
        // one means the fetch failed.
        const auto reply = replies.pop();
        ASSERT_TRUE(reply.has_value()) << "no completion";
        EXPECT_EQ(*reply, c.body);
        // The server's own record shows that with the self-signed certificate the exchange ended
        // in the handshake, before a request was sent.
        EXPECT_EQ(server.requests.pop(), c.body ? "GET /api/geo 127.0.0.1" : "handshake failed");
    }
}

TEST(HttpsCountryFetcher, NothingListeningGivesNoBody)
{
    std::string port;
    {
        // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
        // so the number is known but a connection to it is refused.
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
