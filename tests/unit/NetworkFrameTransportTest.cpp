/*
 * Runs FrameTransport over real TCP sockets and checks how frames, errors and completions come out
 * of it. A fixture holds the transport and the raw other end; handlers push what they are given
 * into event queues, which the test thread pops with a time limit. In this way the tests follow a
 * transport from start() through its states to the single close report, with sends, held frames,
 * resets and refused input along the way. A derived fixture does the same over TLS with test
 * certificates.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <iostream>
#include <numeric>
#include <thread>

#include "Network/FrameTransport.h"
#include "Network/TlsClient.h"
#include "Network/TransportError.h"
#include "support/Loopback.h"
#include "support/Sync.h"
#include "support/TestTls.h"
#include "support/TransportChecks.h"

namespace zr {
namespace {

using test::transportCode;

using boost::asio::ip::tcp;

struct Received {
    WireFrameKind kind;
    Bytes payload;
};

using test::frameBytes;

class FrameTransportTest : public ::testing::Test {
protected:
    // Closes before the members go, as the handlers capture this and push into frames and closes.
    ~FrameTransportTest() override
    {
        if (transport) {
            transport->close();
        }
    }

    FrameHandler recorder()
    {
        return [this](WireFrameKind kind, Bytes payload) { frames.push({kind, std::move(payload)}); };
    }

    // A started transport over an accepted socket; `peer` holds the other end.
    void connectRaw(bool withHandler = true)
    {
        // A second call replaces peer and transport, so a test can connect once per case; closes
        // and frames are shared and have to be drained by the test.
        auto sockets = test::socketPair(pool);
        peer.emplace(std::move(sockets.first));
        transport = FrameTransport::create(std::move(sockets.second), "com.aldermoor.zrremote.test", pool);
        if (withHandler) {
            transport->setOnFrame(recorder());
        }
        transport->setOnClose([this](const std::optional<Error>& error) { closes.push(error); });
        transport->start();
    }

    std::optional<Error> awaitClose()
    {
        // Two levels of optional: the outer one is empty if no close came in time, the inner one
        // if the transport closed without error. A missing close fails the test here and is then
        // returned as no error.
        auto close = closes.pop();
        EXPECT_TRUE(close.has_value()) << "the transport did not close";
        return close.value_or(std::nullopt);
    }

    // Declared first and so destroyed last: the sockets and transports below run on it. The event
    // queues likewise outlive the transport, whose handlers push into them.
    IoPool pool{2};
    test::EventQueue<Received> frames;
    test::EventQueue<std::optional<Error>> closes;
    std::optional<test::RawPeer> peer;
    std::shared_ptr<FrameTransport> transport;
};

TEST_F(FrameTransportTest, FramesSplitIntoSingleBytesArriveWholeAndCounted)
{
    connectRaw();
    Bytes payload(1000);
    std::iota(payload.begin(), payload.end(), std::uint8_t{0});
    peer->writeBytewise(frameBytes(0x30, 1, Bytes{0x01}));
    peer->writeBytewise(frameBytes(0x10, 1000, payload));
    peer->writeBytewise(frameBytes(0x31, 0));

    const auto first = frames.pop();
    const auto second = frames.pop();
    const auto third = frames.pop();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->kind, WireFrameKind::ping);
    EXPECT_EQ(first->payload, Bytes{0x01});
    EXPECT_EQ(second->kind, WireFrameKind::encryptedPacket);
    EXPECT_EQ(second->payload, payload);
    EXPECT_EQ(third->kind, WireFrameKind::pong);
    EXPECT_TRUE(third->payload.empty());
    // Each frame counts with its five header bytes: 1 + 5, 1000 + 5 and 0 + 5.
    EXPECT_EQ(transport->stats().received, 6U + 1005U + 5U);
}

TEST_F(FrameTransportTest, ReceivesAPayloadOfExactlyTheLimit)
{
    connectRaw();
    const Bytes payload(FrameTransport::maxFrameBytes, 0x5A);
    // The payload is far larger than usual socket buffers, so write() can block until the
    // transport has read most of it; a thread of its own leaves this one free to wait for the
    // frame.
    std::thread writer([&] { peer->write(frameBytes(0x10, 16'777'216, payload)); });
    const auto frame = frames.pop();
    // Joined before the assertion, which may leave the function: destroying a thread that is still
    // joinable ends the program.
    writer.join();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload.size(), 16'777'216U);
    EXPECT_EQ(frame->payload, payload);
}

TEST_F(FrameTransportTest, AnnouncedLengthAboveTheLimitClosesBeforeAnyPayload)
{
    connectRaw();
    // Just the five header bytes, announcing one byte over the limit; the close must not wait for
    // payload.
    peer->write(frameBytes(0x10, 16'777'217));
    const auto error = awaitClose();
    ASSERT_EQ(transportCode(error), TransportError::Code::frameTooLarge);
    EXPECT_EQ(error->as<TransportError>()->length(), 16'777'217);
    EXPECT_TRUE(error->description().ends_with("(16777217 bytes)."));
    EXPECT_EQ(frames.size(), 0U);
}

TEST_F(FrameTransportTest, UnknownKindByteClosesWithInvalidHeader)
{
    connectRaw();
    peer->write(frameBytes(0x05, 0));
    EXPECT_EQ(transportCode(awaitClose()), TransportError::Code::invalidHeader);
}

TEST_F(FrameTransportTest, SendsAtTheLimitAndRefusesOneByteMore)
{
    connectRaw();
    std::promise<std::optional<Error>> tooLarge;
    transport->send(WireFrameKind::encryptedPacket, Bytes(16'777'217),
        [&](const std::optional<Error>& error) { tooLarge.set_value(error); });
    // Blocks until the completion has run, which also keeps the promise alive for it.
    const auto refused = tooLarge.get_future().get();
    ASSERT_EQ(transportCode(refused), TransportError::Code::frameTooLarge);
    EXPECT_EQ(refused->as<TransportError>()->length(), 16'777'217);
    EXPECT_EQ(transport->stats().sent, 0U);

    transport->send(WireFrameKind::encryptedPacket, Bytes(16'777'216, 0x11));
    // The refused frame never reached the wire: the first bytes are the accepted frame's.
    const Bytes header = peer->read(5);
    EXPECT_EQ(header, frameBytes(0x10, 16'777'216));
    const Bytes payload = peer->read(16'777'216);
    EXPECT_EQ(payload.back(), 0x11);
    EXPECT_EQ(transport->stats().sent, 16'777'221U);
}

TEST_F(FrameTransportTest, SendCompletionsRunOnTheQueueNeverInsideTheCall)
{
    connectRaw();
    // A transport closed without ever being started, for the row whose send must fail because of
    // that. The pair keeps its other end open until the test is over.
    auto sockets = test::socketPair(pool);
    auto closed = FrameTransport::create(std::move(sockets.second), "closed", pool);
    closed->close();

    struct Case {
        const char* name;
        std::shared_ptr<FrameTransport> target;
        std::function<void(FrameTransport&, SendCompletion)> send;
        bool fails;
    };
    // One send that is written and three that fail at different points: on the size, on encoding,
    // as JSON has no NaN, and on the closed state.
    const Case cases[] = {
        {"written", transport,
            [](FrameTransport& t, SendCompletion c) { t.send(WireFrameKind::ping, {1}, std::move(c)); }, false},
        {"too large", transport,
            [](FrameTransport& t, SendCompletion c) {
                t.send(WireFrameKind::encryptedPacket, Bytes(SessionTransport::maxFrameBytes + 1), std::move(c));
            },
            true},
        {"not encodable", transport,
            [](FrameTransport& t, SendCompletion c) {
                t.sendJSON(
                    WireFrameKind::handshakeResult, HandshakeResult{.tokenExpiresAt = std::nan("")}, std::move(c));
            },
            true},
        {"closed", closed, [](FrameTransport& t, SendCompletion c) { t.send(WireFrameKind::ping, {1}, std::move(c)); },
            true},
    };
    struct Seen {
        bool afterTheCall;
        bool onTheQueue;
        bool failed;
    };
    for (const auto& c : cases) {
        for (const bool fromTheQueue : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (fromTheQueue ? ", called on the queue" : ", called elsewhere"));
            std::atomic<bool> returned = false;
            test::EventQueue<Seen> seen;
            // Records whether it runs on the queue and whether the call had returned by then. The
            // queue is captured by value, the rest by reference to locals that live until the pop
            // below.
            const SendCompletion completion = [&, queue = c.target->queue()](const std::optional<Error>& error) {
                seen.push({returned.load(), queue->isCurrent(), error.has_value()});
            };
            if (fromTheQueue) {
                // The queue is busy with this call, so a completion posted to it runs after it.
                runSync(*c.target->queue(), [&] {
                    c.send(*c.target, completion);
                    returned = true;
                });
            } else {
                c.send(*c.target, completion);
                returned = true;
            }
            const auto result = seen.pop();
            ASSERT_TRUE(result.has_value()) << "no completion";
            EXPECT_TRUE(result->onTheQueue);
            // Called from elsewhere, the queue may run the completion before this thread gets to
            // set returned, so the order is checked for calls on the queue alone.
            EXPECT_TRUE(result->afterTheCall || !fromTheQueue);
            EXPECT_EQ(result->failed, c.fails);
        }
    }
}

TEST_F(FrameTransportTest, APeerResetWhileFramesAreQueuedFailsEachCompletionOnceWithTheError)
{
    // Small socket buffers keep every frame below from reaching the peer whole.
    auto sockets = test::socketPair(pool);
    tcp::socket& other = sockets.first;
    const int small = 4096;
    ::setsockopt(sockets.second.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(other.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    transport = FrameTransport::create(std::move(sockets.second), "reset", pool);
    test::EventQueue<ConnectionState> states;
    test::EventQueue<std::optional<Error>> failures;
    transport->setOnStateChange([&](ConnectionState state, const std::optional<Error>& error) {
        states.push(state);
        if (state == ConnectionState::failed) {
            failures.push(error);
        }
    });
    transport->setOnClose([this](const std::optional<Error>& error) { closes.push(error); });
    transport->start();
    // An accepted socket is connected already, so the first state is ready, with no preparing
    // before it.
    ASSERT_EQ(states.pop(), ConnectionState::ready);

    constexpr std::size_t frameCount = 6;
    // One counter per frame, raised before the error is pushed, so a popped completion has been
    // counted.
    std::array<std::atomic<int>, frameCount> calls{};
    test::EventQueue<std::optional<Error>> completions;
    for (std::size_t i = 0; i < frameCount; ++i) {
        transport->send(WireFrameKind::encryptedPacket, Bytes(1024 * 1024), [&, i](const std::optional<Error>& error) {
            ++calls[i];
            completions.push(error);
        });
    }
    // Once the first bytes arrive, the rest are queued behind a write the peer does not read.
    ASSERT_TRUE(test::eventually([&] {
        int available = 0;
        ::ioctl(other.native_handle(), FIONREAD, &available);
        return available > 0;
    }));
    // With a linger time of zero, closing drops unsent data and sends a reset in place of the
    // normal end of stream.
    const ::linger resetOnClose{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(other.native_handle(), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
    other.close();

    // The states go from failed to cancelled; the failed state, the close report and the
    // completions must all carry the same code.
    EXPECT_EQ(states.pop(), ConnectionState::failed);
    const auto failed = failures.pop();
    ASSERT_TRUE(failed.has_value() && failed->has_value());
    const std::error_code code = (*failed)->code();
    // A reset shows as either code, depending on whether the transport meets it while reading or
    // on a later write.
    EXPECT_TRUE(code == std::errc::connection_reset || code == std::errc::broken_pipe) << code.message();
    const auto closeError = awaitClose();
    ASSERT_TRUE(closeError.has_value());
    EXPECT_EQ(closeError->code(), code);
    EXPECT_EQ(states.pop(), ConnectionState::cancelled);

    for (std::size_t i = 0; i < frameCount; ++i) {
        const auto error = completions.pop();
        ASSERT_TRUE(error.has_value()) << "completion " << i << " never ran";
        ASSERT_TRUE(error->has_value()) << "a frame reported as written";
        EXPECT_EQ((*error)->code(), code);
    }
    // An empty task run through the queue: what was posted before it has finished, so a second
    // call of a completion would be in the counts by now.
    runSync(*transport->queue(), [] {});
    for (const auto& count : calls) {
        EXPECT_EQ(count, 1);
    }
    EXPECT_EQ(completions.size(), 0U);
}

TEST_F(FrameTransportTest, AHostThatDoesNotResolveFailsNamingIt)
{
    // The top-level domain invalid is reserved and never resolves, so no real host can answer.
    transport = FrameTransport::create("relay.zorvane.invalid", 443, TcpParameters{}, "unresolvable", pool);
    test::EventQueue<ConnectionState> states;
    test::EventQueue<std::optional<Error>> failures;
    transport->setOnStateChange([&](ConnectionState state, const std::optional<Error>& error) {
        states.push(state);
        if (state == ConnectionState::failed) {
            failures.push(error);
        }
    });
    transport->setOnClose([this](const std::optional<Error>& error) { closes.push(error); });
    transport->start();
    // Unlike an accepted socket, an outgoing connection reports preparing first, here while the
    // name is looked up.
    EXPECT_EQ(states.pop(), ConnectionState::preparing);
    EXPECT_EQ(states.pop(), ConnectionState::failed);
    const auto failed = failures.pop();
    ASSERT_TRUE(failed.has_value());
    ASSERT_EQ(transportCode(*failed), TransportError::Code::connectionFailed);
    const std::string description = (*failed)->description();
    EXPECT_TRUE(description.starts_with("Connection failed: cannot resolve relay.zorvane.invalid: ")) << description;
    EXPECT_EQ(transportCode(awaitClose()), TransportError::Code::connectionFailed);
    EXPECT_EQ(states.pop(), ConnectionState::cancelled);
}

TEST_F(FrameTransportTest, HowTheStreamEndsDecidesTheCloseError)
{
    struct Case {
        const char* name;
        Bytes before;
        std::optional<TransportError::Code> expected; // nothing: a clean close without error
        bool cleanEnd;
    };
    // Among these ends only a begun payload is an error: 3 of 10 announced bytes give closed,
    // while 3 of the 5 header bytes still count as a clean end.
    const std::vector<Case> cases{
        {"nothing sent", {}, std::nullopt, true},
        {"after a whole frame", frameBytes(0x30, 1, Bytes{1}), std::nullopt, true},
        {"inside a header", Bytes{0x30, 0x00, 0x00}, std::nullopt, true},
        {"inside a payload", frameBytes(0x10, 10, Bytes{1, 2, 3}), TransportError::Code::closed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connectRaw();
        peer->write(c.before);
        peer->shutdownSend();
        const auto error = awaitClose();
        if (c.cleanEnd) {
            EXPECT_FALSE(error.has_value());
        } else {
            EXPECT_EQ(transportCode(error), c.expected);
        }
        transport.reset();
    }
}

TEST_F(FrameTransportTest, ClosesOnceWithTheFirstErrorAndRefusesLaterSends)
{
    test::EventQueue<ConnectionState> states;
    connectRaw();
    transport->setOnStateChange([&](ConnectionState state, const std::optional<Error>&) { states.push(state); });

    std::promise<std::optional<Error>> sent;
    transport->send(WireFrameKind::ping, Bytes(10), [&](const std::optional<Error>& error) { sent.set_value(error); });
    EXPECT_FALSE(sent.get_future().get().has_value());
    // 10 payload bytes and the header; the later checks show that the refused send adds nothing to
    // it.
    EXPECT_EQ(transport->stats().sent, 15U);

    // Two closes in a row: the first error is the one reported, the second is ignored.
    transport->close(TransportError::invalidHeader());
    transport->close(TransportError::closed());
    EXPECT_EQ(transportCode(awaitClose()), TransportError::Code::invalidHeader);
    // The cancel shows as a state (after `ready`, if the handler was in time for it), but
    // closes nothing again.
    auto state = states.pop();
    if (state == ConnectionState::ready) {
        state = states.pop();
    }
    EXPECT_EQ(state, ConnectionState::cancelled);
    // That nothing more comes can only be seen by waiting; 200 ms bounds the wait.
    EXPECT_FALSE(closes.pop(std::chrono::milliseconds(200)).has_value());

    std::promise<std::optional<Error>> late;
    transport->send(WireFrameKind::ping, Bytes(10), [&](const std::optional<Error>& error) { late.set_value(error); });
    EXPECT_EQ(transportCode(late.get_future().get()), TransportError::Code::closed);
    EXPECT_EQ(transport->stats().sent, 15U);
    // The peer sees the connection end.
    EXPECT_EQ(peer->readToEnd().size(), 15U);
}

TEST_F(FrameTransportTest, APeerThatDoesNotReadMeetsTheSendBudget)
{
    // Whatever the frames are (many small ones, or a few large ones), no more than the budget
    // waits for a peer that never reads: the send past it fails and the transport closes.
    struct Case {
        const char* name;
        WireFrameKind kind;
        std::size_t payloadBytes;
    };
    const std::vector<Case> cases = {
        {"pongs", WireFrameKind::pong, 1'000},
        {"sealed packets", WireFrameKind::encryptedPacket, 1'000'000},
    };
    constexpr std::uint64_t budget = 4'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connectRaw();
        transport->setSendBudget(budget);
        std::vector<std::future<std::optional<Error>>> outcomes;
        // Counts headers too and caps the loop at 16 times the budget, 64,000,000 bytes, so a
        // transport that never refused would end the loop and fail below instead of looping on.
        std::uint64_t handedOver = 0;
        // More than the budget and every socket buffer on the way can hold together.
        while (!transport->isClosed() && handedOver < 16 * budget) {
            // A promise cannot be copied, so the completion holds it through a shared pointer;
            // that also keeps it alive until the callback is gone.
            auto sent = std::make_shared<std::promise<std::optional<Error>>>();
            outcomes.push_back(sent->get_future());
            transport->send(c.kind, Bytes(c.payloadBytes, 7),
                [sent](const std::optional<Error>& error) { sent->set_value(error); });
            handedOver += c.payloadBytes + 5;
            // Checked after each send, so the bound holds while the queue fills and not just at
            // the end.
            EXPECT_LE(transport->queuedSendBytes(), budget);
        }
        std::optional<Error> refused;
        for (auto& outcome : outcomes) {
            // Whether written, refused or dropped by the close, each send has to complete; a
            // missing completion fails here instead of blocking get() for ever.
            ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            auto error = outcome.get();
            // Sends cut off by the close may carry an error too, so the outcomes are searched for
            // the first refusal by the budget.
            if (!refused && transportCode(error) == TransportError::Code::sendBudgetExceeded) {
                refused = error;
            }
        }
        ASSERT_TRUE(refused.has_value()) << "the transport took everything";
        EXPECT_EQ(transportCode(refused), TransportError::Code::sendBudgetExceeded);
        EXPECT_EQ(transportCode(awaitClose()), TransportError::Code::sendBudgetExceeded);
        transport.reset();
        peer.reset();
    }
}

TEST_F(FrameTransportTest, HeldFramesReachALateHandlerFirstAndInOrder)
{
    connectRaw(/*withHandler=*/false);
    for (std::uint8_t i = 1; i <= 3; ++i) {
        peer->write(frameBytes(0x10, 1, Bytes{i}));
    }
    // Three frames of 6 bytes: they are read and counted although no handler is there to take
    // them.
    ASSERT_TRUE(test::eventually([&] { return transport->stats().received == 18; }));

    // Hold the transport's queue while the handler is set and another frame arrives, so the
    // new frame competes with the hand-over of the held ones.
    std::promise<void> release;
    std::promise<void> blocked;
    transport->queue()->post([&] {
        blocked.set_value();
        release.get_future().wait();
    });
    // Without this wait setOnFrame() could reach the queue before the blocking task did, and there
    // would be nothing to compete with.
    blocked.get_future().wait();
    peer->write(frameBytes(0x10, 1, Bytes{4}));
    transport->setOnFrame(recorder());
    release.set_value();

    for (std::uint8_t i = 1; i <= 4; ++i) {
        const auto frame = frames.pop();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, Bytes{i});
    }

    // Removing the handler holds frames again; a new handler gets them in order.
    transport->setOnFrame(nullptr);
    peer->write(frameBytes(0x10, 1, Bytes{5}));
    peer->write(frameBytes(0x10, 1, Bytes{6}));
    // Six frames of 6 bytes by now. The count proves that frames 5 and 6 were read, so the empty
    // queue below means held and not late.
    ASSERT_TRUE(test::eventually([&] { return transport->stats().received == 36; }));
    EXPECT_EQ(frames.size(), 0U);
    transport->setOnFrame(recorder());
    EXPECT_EQ(frames.pop()->payload, Bytes{5});
    EXPECT_EQ(frames.pop()->payload, Bytes{6});
}

TEST_F(FrameTransportTest, FramesHeldBeforeACloseAreStillHandedOver)
{
    connectRaw(/*withHandler=*/false);
    peer->write(frameBytes(0x30, 1, Bytes{1}));
    peer->shutdownSend();
    // The close comes first and without error; setting the handler afterwards must still hand over
    // the frame read before it.
    EXPECT_FALSE(awaitClose().has_value());
    transport->setOnFrame(recorder());
    const auto frame = frames.pop();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, WireFrameKind::ping);
}

TEST_F(FrameTransportTest, ManySendsFromSeveralThreadsKeepEachThreadsOrder)
{
    auto sockets = test::socketPair(pool);
    auto sender = FrameTransport::create(std::move(sockets.first), "sender", pool);
    auto receiver = FrameTransport::create(std::move(sockets.second), "receiver", pool);
    // Indexed by the thread number in the first payload byte, so each sender's numbers can be
    // checked apart from the other's.
    std::vector<std::vector<std::uint32_t>> seen(2);
    std::mutex mutex;
    std::promise<void> all;
    constexpr std::uint32_t perThread = 3000;
    std::size_t count = 0;
    receiver->setOnFrame([&](WireFrameKind, Bytes payload) {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            seen[payload[0]].push_back(readBigEndian<std::uint32_t>(ByteView(payload).subspan(1)));
            // True for the 6000th frame and no other, so the promise is set once; setting it twice
            // would throw.
            last = ++count == 2 * perThread;
        }
        // Outside the lock: once the promise is kept the test may end and destroy the mutex.
        if (last) {
            all.set_value();
        }
    });
    receiver->start();
    sender->start();
    std::vector<std::thread> threads;
    for (std::uint8_t thread = 0; thread < 2; ++thread) {
        threads.emplace_back([&, thread] {
            for (std::uint32_t i = 0; i < perThread; ++i) {
                Bytes payload{thread};
                appendBigEndian(payload, i);
                // The first five bytes are the thread number and i; the size runs from 5 to 18,005
                // bytes, so resizing adds zeros and never cuts them.
                payload.resize(5 + (i % 7) * 3000); // mixes tiny frames with larger ones
                sender->send(WireFrameKind::encryptedPacket, std::move(payload));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // All frames were stored before the promise was kept, so seen can be read below without the
    // lock.
    ASSERT_EQ(all.get_future().wait_for(test::eventTimeout), std::future_status::ready);
    for (const auto& sequence : seen) {
        ASSERT_EQ(sequence.size(), perThread);
        // How the two threads interleave is left open; within one thread the numbers must not go
        // back.
        EXPECT_TRUE(std::is_sorted(sequence.begin(), sequence.end()));
    }
    EXPECT_EQ(sender->stats().sent, receiver->stats().received);
    sender->close();
    receiver->close();
}

TEST_F(FrameTransportTest, OutgoingConnectionBecomesReadyAndCarriesJson)
{
    test::LoopbackAcceptor acceptor(pool);
    auto client = FrameTransport::create(
        "127.0.0.1", acceptor.port(), TcpParameters::makeParameters(false), "com.aldermoor.zrremote.ctrl.direct", pool);
    test::EventQueue<ConnectionState> states;
    client->setOnStateChange([&](ConnectionState state, const std::optional<Error>&) { states.push(state); });
    client->start();
    auto server = FrameTransport::create(acceptor.accept(), "com.aldermoor.zrremote.host.conn", pool);
    server->setOnFrame(recorder());
    server->start();
    EXPECT_EQ(states.pop(), ConnectionState::preparing);
    EXPECT_EQ(states.pop(), ConnectionState::ready);
    client->setOnStateChange(nullptr); // `states` ends with this test; the cancel comes later

    const HandshakeResult result{.accepted = false, .reason = "Denied by host user", .sessionID = "S"};
    client->sendJSON(WireFrameKind::handshakeResult, result);
    const auto frame = frames.pop();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, WireFrameKind::handshakeResult);
    EXPECT_EQ(json::decode<HandshakeResult>(frame->payload), result);

    std::promise<std::optional<Error>> encoded;
    // NaN has no JSON form. The failure has to reach the completion as a JsonError, not be thrown
    // to the caller.
    client->sendJSON(WireFrameKind::handshakeResult, HandshakeResult{.tokenExpiresAt = std::nan("")},
        [&](const std::optional<Error>& error) { encoded.set_value(error); });
    const auto encodeError = encoded.get_future().get();
    ASSERT_TRUE(encodeError.has_value());
    EXPECT_NE(encodeError->as<json::JsonError>(), nullptr);
    client->close();
    server->close();
}

TEST_F(FrameTransportTest, RefusedConnectionFailsAndCloses)
{
    std::uint16_t port = 0;
    {
        // Takes a port and frees it at the end of the block, which leaves a number where a
        // connection is refused.
        test::LoopbackAcceptor unused(pool);
        port = unused.port();
    }
    auto client = FrameTransport::create("127.0.0.1", port, TcpParameters{}, "refused", pool);
    test::EventQueue<std::optional<Error>> failures;
    client->setOnStateChange([&](ConnectionState state, const std::optional<Error>& error) {
        if (state == ConnectionState::failed) {
            failures.push(error);
        }
    });
    client->setOnClose([this](const std::optional<Error>& error) { closes.push(error); });
    client->start();
    const auto failure = failures.pop();
    // The state handler refers to failures, a local; removing it keeps the later cancelled state
    // from calling it.
    client->setOnStateChange(nullptr);
    ASSERT_TRUE(failure && failure->has_value());
    EXPECT_EQ((*failure)->code(), std::errc::connection_refused);
    const auto closeError = awaitClose();
    ASSERT_TRUE(closeError.has_value());
    EXPECT_EQ(closeError->code(), std::errc::connection_refused);
}

TEST(FrameTransportOptions, NoDelayKeepAliveAndTheBackoffCapAreSet)
{
    IoPool pool(1);
    auto sockets = test::socketPair(pool);
    tcp::socket& server = sockets.second;
    FrameTransport::applySocketOptions(server);
    const auto option = [&](int level, int name) {
        // Stays -1 if getsockopt() fails, which matches none of the expected values.
        int value = -1;
        socklen_t size = sizeof value;
        ::getsockopt(server.native_handle(), level, name, &value, &size);
        return value;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    // Probing starts after 15 idle seconds and gives up after 3 probes 5 seconds apart, so a
    // silent dead peer is noticed in about 15 + 3 * 5 = 30 seconds.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    // Kernels before 6.15 have no cap (the option is refused there).
    constexpr int rtoMaxOption = 44;
    // A separate socket finds out whether the kernel knows the option, so the attempt leaves the
    // socket under test unchanged.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    const int anyLimit = 2000;
    const bool kernelCaps = ::setsockopt(probe, IPPROTO_TCP, rtoMaxOption, &anyLimit, sizeof anyLimit) == 0;
    ::close(probe);
    if (kernelCaps) {
        EXPECT_EQ(option(IPPROTO_TCP, rtoMaxOption), 1000);
    }
}

// TLS: the client trusts only what the system trust store (here: a test CA) vouches for,
// and the certificate must name the host it dialled.
class FrameTransportTlsTest : public FrameTransportTest {
protected:
    // Connects with TLS to a server presenting the given certificate. Returns the close error,
    // or nothing when the server's greeting frame arrived.
    std::optional<Error> connectTls(
        const std::string& host, const std::filesystem::path& cert, const std::filesystem::path& key)
    {
        // Local to the call, so the server lives until the close has been reported.
        test::TlsTestServer server(pool, cert, key, frameBytes(0x30, 2, Bytes{'h', 'i'}));
        transport = FrameTransport::create(host, server.port(), TcpParameters::makeParameters(true), "tls", pool);
        // Closing here makes an arrived greeting end as a close without error; a failed handshake
        // closes with one before this handler is reached.
        transport->setOnFrame([this](WireFrameKind, Bytes payload) {
            EXPECT_EQ(payload, (Bytes{'h', 'i'}));
            transport->close();
        });
        transport->setOnClose([this](const std::optional<Error>& error) { closes.push(error); });
        transport->start();
        return awaitClose();
    }
};

TEST_F(FrameTransportTlsTest, RefusesASelfSignedServer)
{
    const test::TestCertificates certs("DNS:localhost,IP:127.0.0.1");
    const auto error = connectTls("127.0.0.1", certs.selfSignedCertFile(), certs.selfSignedKeyFile());
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->description().find("certificate verify failed"), std::string::npos) << error->description();
}

TEST_F(FrameTransportTlsTest, AcceptsATrustedServerForTheNameItDialled)
{
    const test::TestCertificates certs("DNS:localhost,IP:127.0.0.1");
    // In place before the transport is created and kept to the end of the test, so both
    // connections find the CA trusted.
    const test::ScopedTrustStore trust(certs.caFile());
    EXPECT_FALSE(connectTls("127.0.0.1", certs.serverCertFile(), certs.serverKeyFile()).has_value());
    transport.reset();
    // A host name goes through SNI and the DNS-name check; it needs "localhost" to resolve,
    // which a bare chroot without /etc/hosts does not offer.
    if (!test::localhostResolves()) {
        GTEST_SKIP() << "\"localhost\" does not resolve here; the address case above ran";
    }
    EXPECT_FALSE(connectTls("localhost", certs.serverCertFile(), certs.serverKeyFile()).has_value());
}

TEST_F(FrameTransportTlsTest, RefusesATrustedCertificateThatDoesNotNameTheHostInSubjectAltName)
{
    struct Case {
        const char* name;
        std::string altNames;
        std::string commonName;
        std::string host;
    };
    // The first certificate names a host other than the one dialled. The second has the right
    // common name but no alternative name, which must not be enough.
    const Case cases[] = {
        {"another name", "DNS:relay.other.test", "test server", "127.0.0.1"},
        {"the host as common name only", "", "localhost", "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves out this one case; GTEST_SKIP() would leave the whole test.
        if (c.host == "localhost" && !test::localhostResolves()) {
            std::cout << "skipped \"" << c.name << "\": localhost does not resolve here\n";
            continue;
        }
        const test::TestCertificates certs(c.altNames, c.commonName);
        // The CA is trusted here, so the name is what is left to refuse.
        const test::ScopedTrustStore trust(certs.caFile());
        const auto error = connectTls(c.host, certs.serverCertFile(), certs.serverKeyFile());
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->description().find("certificate verify failed"), std::string::npos) << error->description();
        transport.reset();
    }
}

TEST_F(FrameTransportTlsTest, ClosingSendsCloseNotifyAndWaitsForTheAnswerOnlyBriefly)
{
    const test::TestCertificates certs("IP:127.0.0.1");
    const test::ScopedTrustStore trust(certs.caFile());
    struct Case {
        const char* name;
        test::TlsTestServer::Peer peer;
        const char* serverSees;
    };
    const Case cases[] = {
        {"a peer that answers", test::TlsTestServer::Peer::answers, test::closedWithCloseNotify},
        {"a peer that never answers", test::TlsTestServer::Peer::neverAnswers, test::socketClosed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Time stands still until the test advances it, so the shutdown deadline never fires by
        // itself on a slow machine.
        const auto scheduler = std::make_shared<FakeScheduler>(std::make_shared<FakeClock>());
        test::TlsTestServer server(
            pool, certs.serverCertFile(), certs.serverKeyFile(), frameBytes(0x30, 2, Bytes{'h', 'i'}), c.peer);
        transport
            = FrameTransport::create("127.0.0.1", server.port(), TcpParameters::makeParameters(true), "tls", pool);
        transport->setScheduler(scheduler);
        transport->setOnFrame(recorder());
        transport->start();
        // The greeting proves that the handshake is complete, so close() has a TLS session to shut
        // down.
        ASSERT_TRUE(frames.pop().has_value()) << "no greeting";
        transport->close();
        if (c.peer == test::TlsTestServer::Peer::neverAnswers) {
            // The deadline may be set only after close() has returned, so the test waits until it
            // is pending; advancing the clock too early would not reach it.
            ASSERT_TRUE(test::eventually([&] { return scheduler->pendingCount() == 1; })) << "no deadline";
            EXPECT_EQ(server.ends.size(), 0U) << "closed before the deadline";
            scheduler->advance(tlsShutdownTimeout);
        }
        EXPECT_EQ(server.ends.pop(), c.serverSees);
        // In the answered case the deadline has to be cancelled, in the other it has fired;
        // neither may leave an entry.
        EXPECT_TRUE(test::eventually([&] { return scheduler->pendingCount() == 0; })) << "the deadline is left behind";
        transport.reset();
    }
}

} // namespace
} // namespace zr
