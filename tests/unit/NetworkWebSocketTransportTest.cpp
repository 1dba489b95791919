#include <gtest/gtest.h>

#include <future>
#include <numeric>

#include "Models/RelayControlPacket.h"
#include "Network/TransportError.h"
#include "Network/WebSocketTransport.h"
#include "support/Sync.h"
#include "support/TestTls.h"
#include "support/TransportChecks.h"
#include "support/WebSocketTestServer.h"

namespace zr {
namespace {

using test::transportCode;

using test::WebSocketTestServer;

struct ReceivedMessage {
    WireFrameKind kind;
    Bytes payload;
};

using test::frameBytes;

Bytes frameBytes(WireFrameKind kind, ByteView payload)
{
    return frameBytes(rawValue(kind), static_cast<std::uint32_t>(payload.size()), payload);
}

using test::pattern;

class WebSocketTransportTest : public ::testing::Test {
protected:
    ~WebSocketTransportTest() override
    {
        if (transport) {
            // The recorders go with the test: no handler may run after this, and one already
            // running on the transport's queue (a close the server caused) finishes first.
            transport->setOnStateChange(nullptr);
            transport->setOnFrame(nullptr);
            transport->setOnClose(nullptr);
            transport->close();
            runSync(*transport->queue(), [] {});
        }
    }

    // Creates and starts a client that records its opening, frames and closes.
    void startClient(const WebSocketUrl& url)
    {
        transport = WebSocketTransport::create(url, "com.aldermoor.zrremote.relay.ws.ctrl", pool);
        transport->setOnStateChange([this](ConnectionState state, const std::optional<Error>&) {
            if (state == ConnectionState::ready) {
                events.push("open");
            }
        });
        transport->setOnFrame([this](WireFrameKind kind, Bytes payload) {
            events.push("frame");
            frames.push({kind, std::move(payload)});
        });
        transport->setOnClose([this](const std::optional<Error>& error) { closes.push(error); });
        transport->start();
    }

    // Starts a client against `server` and waits until it is open.
    std::shared_ptr<WebSocketTestServer::Session> connect(
        WebSocketTestServer& server, const std::string& host = "127.0.0.1")
    {
        startClient(server.url(host));
        auto session = server.accept();
        EXPECT_TRUE(session) << "no upgrade reached the server";
        EXPECT_EQ(events.pop(), "open");
        return session;
    }

    std::optional<Error> awaitClose()
    {
        auto close = closes.pop();
        EXPECT_TRUE(close.has_value()) << "the transport did not close";
        return close.value_or(std::nullopt);
    }

    std::optional<Error> sendAndWait(WireFrameKind kind, Bytes payload)
    {
        std::promise<std::optional<Error>> done;
        transport->send(kind, std::move(payload), [&](const std::optional<Error>& error) { done.set_value(error); });
        return done.get_future().get();
    }

    IoPool pool{2};
    test::EventQueue<std::string> events; // "open" and "frame", in the order they happened
    test::EventQueue<ReceivedMessage> frames;
    test::EventQueue<std::optional<Error>> closes;
    std::shared_ptr<WebSocketTransport> transport;
};

TEST_F(WebSocketTransportTest, CarriesFramesBothWaysInOrderAsOneBinaryMessageEach)
{
    WebSocketTestServer server;
    const auto session = connect(server);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->target(), "/ws");
    EXPECT_EQ(session->host(), "127.0.0.1:" + std::to_string(server.port()));

    std::vector<Bytes> expected;
    std::uint64_t total = 0;
    const auto kinds = allCases<WireFrameKind>();
    for (std::size_t i = 0; i < 120; ++i) {
        const auto kind = kinds[i % kinds.size()];
        Bytes payload = pattern((i * 997) % 70'000, static_cast<std::uint8_t>(i)); // includes empty payloads
        expected.push_back(frameBytes(kind, payload));
        total += expected.back().size();
        transport->send(kind, std::move(payload));
    }
    const auto heartbeat = RelayControlPacket::heartbeat("ZR-ABCD-1234");
    transport->sendJSON(WireFrameKind::relayControl, heartbeat);
    expected.push_back(frameBytes(WireFrameKind::relayControl, json::encode(heartbeat)));
    total += expected.back().size();

    for (const auto& bytes : expected) {
        const auto message = session->messages.pop();
        ASSERT_TRUE(message);
        EXPECT_FALSE(message->text);
        ASSERT_EQ(message->bytes, bytes);
        ASSERT_EQ(session->sendBinary(message->bytes), "");
    }
    for (const auto& bytes : expected) {
        const auto frame = frames.pop();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frameBytes(frame->kind, frame->payload), bytes);
    }
    EXPECT_EQ(transport->stats(), (TransportStats{.sent = total, .received = total}));
    EXPECT_EQ(closes.size(), 0U);
}

TEST_F(WebSocketTransportTest, MessagesBeforeThePongWaitUntilTheTransportIsReady)
{
    WebSocketTestServer server({.readAtOnce = false}); // the ping stays unanswered for now
    startClient(server.url());
    const auto session = server.accept();
    ASSERT_TRUE(session);
    for (std::uint8_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(session->sendBinary(frameBytes(WireFrameKind::relayControl, Bytes{i})), "");
    }
    ASSERT_TRUE(test::eventually([&] { return transport->stats().received == 18; }));
    EXPECT_EQ(events.size(), 0U);

    session->startReading(); // answers the ping
    EXPECT_EQ(events.pop(), "open");
    for (std::uint8_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(events.pop(), "frame");
        EXPECT_EQ(frames.pop()->payload, Bytes{i});
    }
    ASSERT_EQ(session->sendBinary(frameBytes(WireFrameKind::relayControl, Bytes{4})), "");
    EXPECT_EQ(frames.pop()->payload, Bytes{4});
}

TEST_F(WebSocketTransportTest, CarriesTheLargestFrameAndRefusesLargerOnes)
{
    WebSocketTestServer server;
    const auto session = connect(server);
    ASSERT_TRUE(session);

    const Bytes payload = pattern(SessionTransport::maxFrameBytes, 7);
    EXPECT_FALSE(sendAndWait(WireFrameKind::encryptedPacket, payload).has_value());
    const auto message = session->messages.pop();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->bytes.size(), 16'777'221U);
    ASSERT_EQ(session->sendBinary(message->bytes), "");
    const auto frame = frames.pop();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, payload);

    const auto refused = sendAndWait(WireFrameKind::encryptedPacket, Bytes(16'777'217));
    ASSERT_EQ(transportCode(refused), TransportError::Code::frameTooLarge);
    EXPECT_EQ(refused->as<TransportError>()->length(), 16'777'217);
    EXPECT_EQ(transport->stats().sent, 16'777'221U);
    EXPECT_EQ(closes.size(), 0U);

    // A message of exactly the receive limit still gets through.
    const Bytes atLimit = frameBytes(0x10, 16'777'227, Bytes(16'777'227, 0x42));
    ASSERT_EQ(atLimit.size(), WebSocketTransport::maxMessageBytes);
    ASSERT_EQ(session->sendBinary(atLimit), "");
    const auto large = frames.pop();
    ASSERT_TRUE(large);
    EXPECT_EQ(large->payload.size(), 16'777'227U);
}

TEST_F(WebSocketTransportTest, AMessageAboveTheReceiveLimitClosesTheTransport)
{
    WebSocketTestServer server;
    const auto session = connect(server);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->sendBinary(frameBytes(0x10, 16'777'228, Bytes(16'777'228))), "");
    const auto error = awaitClose();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(session->ends.pop(), "close 1009"); // "message too big"
    EXPECT_EQ(frames.size(), 0U);
    EXPECT_EQ(transport->stats().received, 0U);
}

TEST_F(WebSocketTransportTest, AFrameAboveTheIncomingLimitClosesTheTransport)
{
    WebSocketTestServer server;
    const auto session = connect(server);
    ASSERT_TRUE(session);
    transport->setMaxIncomingFrameBytes(100);
    ASSERT_EQ(session->sendBinary(frameBytes(WireFrameKind::handshakeHello, Bytes(100, 1))), "");
    const auto atLimit = frames.pop();
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->payload.size(), 100U);
    ASSERT_EQ(session->sendBinary(frameBytes(WireFrameKind::handshakeHello, Bytes(101, 1))), "");
    const auto error = awaitClose();
    ASSERT_TRUE(error.has_value());
    const auto* transportError = error->as<TransportError>();
    ASSERT_NE(transportError, nullptr);
    EXPECT_EQ(transportError->code(), TransportError::Code::frameTooLarge);
    EXPECT_EQ(transportError->length(), 101);
    EXPECT_EQ(frames.size(), 0U);
}

TEST_F(WebSocketTransportTest, AConnectionThatCannotBeMadeReportsFailedThenCancelled)
{
    std::uint16_t closedPort = 0;
    {
        WebSocketTestServer gone;
        closedPort = gone.port();
    }
    // Outlives the test should an assertion end it early.
    auto states = std::make_shared<test::EventQueue<std::pair<ConnectionState, std::optional<Error>>>>();
    transport = WebSocketTransport::create(
        WebSocketUrl::parse("ws://127.0.0.1:" + std::to_string(closedPort) + "/ws"), "test.ws.failing", pool);
    transport->setOnStateChange([states](ConnectionState state, const std::optional<Error>& error) {
        states->push({state, error});
    });
    transport->setOnClose([this](const std::optional<Error>& error) { closes.push(error); });
    transport->start();
    const auto failed = states->pop();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->first, ConnectionState::failed);
    ASSERT_TRUE(failed->second.has_value());
    const auto error = awaitClose();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description(), failed->second->description());
    const auto cancelled = states->pop();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->first, ConnectionState::cancelled);
}

TEST_F(WebSocketTransportTest, MessagesThatAreNotOneFrameAreDroppedAndReadingGoesOn)
{
    WebSocketTestServer server;
    const auto session = connect(server);
    ASSERT_TRUE(session);
    struct Case {
        const char* name;
        Bytes message;
        bool text;
        bool delivered;
    };
    const std::string json = R"({"action":"tunnel_ready","ok":true})";
    const std::vector<Case> cases{
        {"empty", {}, false, false},
        {"four bytes", {0x30, 0x00, 0x00, 0x00}, false, false},
        {"unknown kind 0x05", frameBytes(0x05, 1, Bytes{1}), false, false},
        {"unknown kind 0xFF", frameBytes(0xFF, 0), false, false},
        {"length one more than the payload", frameBytes(0x10, 3, Bytes{1, 2}), false, false},
        {"length one less than the payload", frameBytes(0x10, 1, Bytes{1, 2}), false, false},
        {"two frames in one message",
            [] {
                Bytes two = frameBytes(0x30, 0);
                const Bytes second = frameBytes(0x31, 0);
                two.insert(two.end(), second.begin(), second.end());
                return two;
            }(),
            false, false},
        {"a frame as text", frameBytes(WireFrameKind::relayControl, asBytes(json)), true, true},
        {"a frame of length 0", frameBytes(0x30, 0), false, true},
        {"a frame as binary", frameBytes(WireFrameKind::relayControl, asBytes(json)), false, true},
        {"garbage as text", toBytes("hello"), true, false},
    };
    std::uint64_t accepted = 0;
    for (const auto& c : cases) {
        const std::string error = c.text ? session->sendText(asText(c.message)) : session->sendBinary(c.message);
        ASSERT_EQ(error, "") << c.name;
        if (c.delivered) {
            accepted += c.message.size();
        }
    }
    ASSERT_EQ(session->sendBinary(frameBytes(0x31, 1, Bytes{9})), "");
    accepted += 6;

    for (const auto& c : cases) {
        if (!c.delivered) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const auto frame = frames.pop();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frameBytes(frame->kind, frame->payload), c.message);
    }
    const auto last = frames.pop();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->payload, Bytes{9});
    EXPECT_EQ(transport->stats().received, accepted);
    EXPECT_EQ(closes.size(), 0U);
}

TEST_F(WebSocketTransportTest, BytesThatBreakTheWebSocketProtocolCloseTheTransport)
{
    struct Case {
        const char* name;
        Bytes raw; // written past the server's WebSocket layer
        std::optional<std::string> serverEnd; // the close code the client answers with, if it can
    };
    const std::vector<Case> cases{
        {"text that is not UTF-8", Bytes{0x81, 0x02, 0xC3, 0x28}, "close 1007"},
        {"a reserved opcode", Bytes{0x83, 0x00}, "close 1002"},
        {"a masked frame from the server", Bytes{0x82, 0x81, 1, 2, 3, 4, 0x30}, "close 1002"},
        {"an HTTP response", toBytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketTestServer server;
        const auto session = connect(server);
        ASSERT_TRUE(session);
        ASSERT_EQ(session->sendRaw(c.raw), "");
        const auto error = awaitClose();
        EXPECT_TRUE(error.has_value());
        if (c.serverEnd) {
            EXPECT_EQ(session->ends.pop(), *c.serverEnd);
        }
        EXPECT_EQ(frames.size(), 0U);
        transport.reset();
    }
}

TEST_F(WebSocketTransportTest, ThePeerMayEndTheConnectionAtAnyMoment)
{
    using Behaviour = WebSocketTestServer::Behaviour;
    struct Case {
        const char* name;
        Behaviour behaviour;
        std::function<void(WebSocketTestServer::Session&)> end; // after the transport opened
    };
    const std::vector<Case> cases{
        {"drops the TCP connection at once", Behaviour::dropOnConnect, nullptr},
        {"refuses the upgrade", Behaviour::refuseUpgrade, nullptr},
        {"closes normally", Behaviour::upgrade, [](auto& session) { session.close(1000); }},
        {"closes going away", Behaviour::upgrade, [](auto& session) { session.close(1001); }},
        {"drops the TCP connection", Behaviour::upgrade, [](auto& session) { session.drop(); }},
        {"drops it inside a message", Behaviour::upgrade,
            [](auto& session) {
                Bytes partial{0x82, 0x7E, 0x00, 0x64}; // a binary message of 100 bytes...
                const Bytes start = frameBytes(0x10, 95, Bytes(10));
                partial.insert(partial.end(), start.begin(), start.end()); // ...of which 15 arrive
                ASSERT_EQ(session.sendRaw(partial), "");
                session.drop();
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketTestServer server({.behaviour = c.behaviour});
        startClient(server.url());
        if (c.end) {
            const auto session = server.accept();
            ASSERT_TRUE(session);
            EXPECT_EQ(events.pop(), "open");
            c.end(*session);
        } else {
            EXPECT_TRUE(server.failures.pop().has_value());
        }
        const auto error = awaitClose();
        EXPECT_TRUE(error.has_value());
        EXPECT_FALSE(closes.pop(std::chrono::milliseconds(100)).has_value()) << "closed twice";
        EXPECT_EQ(frames.size(), 0U);
        EXPECT_EQ(events.size(), 0U);
        // Nothing is sent any more, and the owner hears so.
        EXPECT_EQ(transportCode(sendAndWait(WireFrameKind::ping, {})), TransportError::Code::closed);
        transport.reset();
    }
}

TEST_F(WebSocketTransportTest, ASendThatFailsClosesTheTransportBeforeItsCompletion)
{
    WebSocketTestServer server({.readAtOnce = false});
    startClient(server.url());
    const auto session = server.accept();
    ASSERT_TRUE(session);
    session->startReading(1); // answers the ping, reads one message, then nothing more
    ASSERT_EQ(events.pop(), "open");
    transport->send(WireFrameKind::ping, {});
    ASSERT_TRUE(session->messages.pop());

    // More than the socket buffers hold, so the write is still going when the server drops.
    std::promise<void> closedFirst;
    std::promise<std::optional<Error>> completed;
    transport->setOnClose([&](const std::optional<Error>&) { closedFirst.set_value(); });
    auto closedFuture = closedFirst.get_future();
    transport->send(
        WireFrameKind::encryptedPacket, Bytes(SessionTransport::maxFrameBytes), [&](const std::optional<Error>& error) {
            EXPECT_EQ(closedFuture.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            completed.set_value(error);
        });
    session->drop();
    const auto error = completed.get_future().get();
    EXPECT_TRUE(error.has_value());
    EXPECT_EQ(transportCode(error), std::nullopt) << "a network error, not a refusal";
}

TEST_F(WebSocketTransportTest, ClosingSendsNormalClosureOnceAndCompletionsNeverRunInline)
{
    // Before start() nothing is sent.
    transport = WebSocketTransport::create(WebSocketUrl::parse("ws://127.0.0.1:9/ws"), "unstarted", pool);
    EXPECT_EQ(transportCode(sendAndWait(WireFrameKind::ping, {})), TransportError::Code::closed);
    EXPECT_EQ(transport->stats().sent, 0U);

    WebSocketTestServer server;
    const auto session = connect(server);
    ASSERT_TRUE(session);

    // Every completion runs later on the transport's queue, whether the frame was written,
    // refused or sent after the close; the queue never runs on this thread, so never inside send().
    const auto completesOnQueue = [&](Bytes payload) {
        std::promise<bool> done;
        transport->send(WireFrameKind::ping, std::move(payload),
            [&](const std::optional<Error>&) { done.set_value(transport->queue()->isCurrent()); });
        return done.get_future().get();
    };
    EXPECT_TRUE(completesOnQueue(Bytes(10)));
    EXPECT_TRUE(completesOnQueue(Bytes(SessionTransport::maxFrameBytes + 1)));
    EXPECT_EQ(transport->stats().sent, 15U);

    transport->close(TransportError::invalidHeader());
    transport->close(TransportError::closed());
    EXPECT_EQ(transportCode(awaitClose()), TransportError::Code::invalidHeader);
    EXPECT_FALSE(closes.pop(std::chrono::milliseconds(100)).has_value());
    EXPECT_EQ(session->ends.pop(), "close 1000");

    EXPECT_TRUE(completesOnQueue(Bytes(10)));
    EXPECT_EQ(transportCode(sendAndWait(WireFrameKind::ping, Bytes(10))), TransportError::Code::closed);
    EXPECT_EQ(transport->stats().sent, 15U);
}

TEST_F(WebSocketTransportTest, ACloseFromTheFrameHandlerStillEndsNormally)
{
    WebSocketTestServer server;
    const auto session = connect(server);
    ASSERT_TRUE(session);
    transport->setOnFrame([this](WireFrameKind, Bytes) { transport->close(); });
    ASSERT_EQ(session->sendBinary(frameBytes(0x30, 0)), "");
    EXPECT_FALSE(awaitClose().has_value());
    EXPECT_EQ(session->ends.pop(), "close 1000");
}

// wss: the client trusts only what the system trust store (here a test CA) vouches for,
// and the certificate must name the host it dialled.
class WebSocketTransportTlsTest : public WebSocketTransportTest {
protected:
    void expectExchange(const std::string& host, const std::filesystem::path& cert, const std::filesystem::path& key)
    {
        WebSocketTestServer server({.certFile = cert, .keyFile = key});
        const auto session = connect(server, host);
        ASSERT_TRUE(session);
        transport->send(WireFrameKind::relayControl, toBytes("hi"));
        const auto message = session->messages.pop();
        ASSERT_TRUE(message);
        ASSERT_EQ(session->sendBinary(message->bytes), "");
        EXPECT_EQ(events.pop(), "frame");
        const auto frame = frames.pop();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, toBytes("hi"));
        transport->close();
        EXPECT_FALSE(awaitClose().has_value());
        EXPECT_EQ(session->ends.pop(), "close 1000");
        transport.reset();
    }

    // The client's close error, and what the server saw.
    std::pair<std::optional<Error>, std::string> expectRefusal(
        const std::string& host, const std::filesystem::path& cert, const std::filesystem::path& key)
    {
        WebSocketTestServer server({.certFile = cert, .keyFile = key});
        startClient(server.url(host));
        auto serverSaw = server.failures.pop().value_or("nothing");
        auto error = awaitClose();
        EXPECT_EQ(events.size(), 0U);
        transport.reset();
        return {std::move(error), std::move(serverSaw)};
    }
};

TEST_F(WebSocketTransportTlsTest, OpensToATrustedServerForTheNameItDialled)
{
    const test::TestCertificates certs("DNS:localhost,IP:127.0.0.1");
    const test::ScopedTrustStore trust(certs.caFile());
    expectExchange("127.0.0.1", certs.serverCertFile(), certs.serverKeyFile());
    boost::system::error_code error;
    boost::asio::ip::tcp::resolver resolver(pool.context());
    if (resolver.resolve("localhost", "0", error).empty() || error) {
        GTEST_SKIP() << "\"localhost\" does not resolve here; the address case above ran";
    }
    expectExchange("localhost", certs.serverCertFile(), certs.serverKeyFile());
}

TEST_F(WebSocketTransportTlsTest, RefusesAServerItCannotVerify)
{
    const test::TestCertificates trusted("DNS:relay.other.test");
    const test::TestCertificates untrusted("DNS:localhost,IP:127.0.0.1");
    const test::ScopedTrustStore trust(trusted.caFile());
    struct Case {
        const char* name;
        std::filesystem::path cert;
        std::filesystem::path key;
        bool saysVerifyFailed; // OpenSSL words a bad signature its own way
    };
    const std::vector<Case> cases{
        {"a trusted certificate for another name", trusted.serverCertFile(), trusted.serverKeyFile(), true},
        {"a self-signed certificate", untrusted.selfSignedCertFile(), untrusted.selfSignedKeyFile(), true},
        {"a certificate from another CA of the trusted CA's name", untrusted.serverCertFile(),
            untrusted.serverKeyFile(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [error, serverSaw] = expectRefusal("127.0.0.1", c.cert, c.key);
        ASSERT_TRUE(error.has_value());
        if (c.saysVerifyFailed) {
            EXPECT_NE(error->description().find("certificate verify failed"), std::string::npos)
                << error->description();
        }
        EXPECT_TRUE(serverSaw.starts_with("tls: ")) << serverSaw;
    }
}

} // namespace
} // namespace zr
