/*
 * Runs HTTPS GET requests against a local TLS test server and checks both ends: the reply or error
 * the client gets, and what the server saw. The asynchronous call is turned into a blocking one by
 * waiting on a queue for its completion. Where a server is used, certificates come first, then the
 * trust store made from their CA, then the server that presents them.
 */
#include <gtest/gtest.h>

#include <iostream>

#include "Network/HttpsClient.h"
#include "Support/SerialQueue.h"
#include "support/Sync.h"
#include "support/TestTls.h"

namespace zr {
namespace {

struct FetchOutcome {
    std::optional<Error> error;
    HttpsReply reply;
};

// An empty result means that no completion came before the wait gave up, which the tests keep
// apart from a request that completed with an error.
std::optional<FetchOutcome> get(HttpsRequest request)
{
    test::EventQueue<FetchOutcome> outcomes;
    httpsGet(IoPool::shared(), std::move(request), [&](const std::optional<Error>& error, HttpsReply reply) {
        outcomes.push({error, std::move(reply)});
    });
    return outcomes.pop();
}

TEST(HttpsClient, GetsStatusAndBodyThenClosesWithCloseNotify)
{
    const test::TestCertificates certs("IP:127.0.0.1");
    const test::ScopedTrustStore trust(certs.caFile());
    test::HttpsTestServer server(certs.serverCertFile(), certs.serverKeyFile(), 404, "not here");
    const auto outcome = get({.host = "127.0.0.1", .port = server.port(), .target = "/a?b=1"});
    ASSERT_TRUE(outcome.has_value()) << "no completion";
    // A 404 is still a complete reply, so it arrives as a status and not as an error.
    ASSERT_FALSE(outcome->error.has_value()) << outcome->error->description();
    EXPECT_EQ(outcome->reply.status, 404U);
    EXPECT_EQ(outcome->reply.body, "not here");
    EXPECT_EQ(server.requests.pop(), "GET /a?b=1 127.0.0.1");
    // The server learns that the connection ended on purpose, not that it was cut off.
    EXPECT_EQ(server.ends.pop(), test::closedWithCloseNotify);
}

TEST(HttpsClient, FailsUnlessAServerThatNamesTheHostSendsAReplyWithinTheLimit)
{
    struct Case {
        const char* name;
        std::string altNames;
        std::string commonName;
        std::string host;
        bool selfSigned;
        std::size_t bodyBytes;
        // "handshake failed" shows that the client gave up before sending a request. In the last
        // row the request does go out, and the 17-byte body then exceeds the limit of 16.
        const char* serverSees;
    };
    const Case cases[] = {
        {"self-signed", "IP:127.0.0.1", "test server", "127.0.0.1", true, 8, "handshake failed"},
        {"another name", "DNS:relay.other.test", "test server", "127.0.0.1", false, 8, "handshake failed"},
        // Only subjectAltName names a host; a common name alone does not.
        {"common name only", "", "localhost", "localhost", false, 8, "handshake failed"},
        {"body one byte over the limit", "IP:127.0.0.1", "test server", "127.0.0.1", false, 17, "GET / 127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without an address the request would fail before reaching the server, and the row would
        // prove nothing about names in certificates.
        if (c.host == "localhost" && !test::localhostResolves()) {
            std::cout << "skipped \"" << c.name << "\": localhost does not resolve here\n";
            continue;
        }
        const test::TestCertificates certs(c.altNames, c.commonName);
        // The CA is trusted in every row, so the two rows with a wrong name cannot fail for an
        // unknown issuer.
        const test::ScopedTrustStore trust(certs.caFile());
        test::HttpsTestServer server(c.selfSigned ? certs.selfSignedCertFile() : certs.serverCertFile(),
            c.selfSigned ? certs.selfSignedKeyFile() : certs.serverKeyFile(), 200, std::string(c.bodyBytes, 'x'));
        const auto outcome = get({.host = c.host, .port = server.port(), .target = "/", .maxBodyBytes = 16});
        ASSERT_TRUE(outcome.has_value()) << "no completion";
        EXPECT_TRUE(outcome->error.has_value());
        // No partial body is handed over along with an error.
        EXPECT_EQ(outcome->reply.body, "");
        EXPECT_EQ(server.requests.pop(), c.serverSees);
    }
}

TEST(HttpsClient, AHostThatDoesNotResolveFails)
{
    // Names under .invalid are reserved never to resolve, so no server is needed.
    const auto outcome = get({.host = "geo.zorvane.invalid", .port = "443"});
    ASSERT_TRUE(outcome.has_value()) << "no completion";
    ASSERT_TRUE(outcome->error.has_value());
}

} // namespace
} // namespace zr
