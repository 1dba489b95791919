#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "Models/CaptureError.h"
#include "Support/Json.h"
#include "support/EngineHarness.h"
#include "support/EnginePair.h"
#include "support/ScriptedController.h"
#include "support/Sync.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;
using test::ScriptedController;

const std::string stalledEnd = "Session ended: Connection stalled (>10s silent) \u2014 auto-reconnecting";

std::unique_ptr<ScriptedController> admitTrusted(EngineHarness& host)
{
    auto controller = std::make_unique<ScriptedController>(host.pool, host.port());
    host.trust(controller->deviceID(), "Bounded", controller->identityPublicKeyBase64());
    const auto result = controller->handshake();
    EXPECT_TRUE(result && result->accepted);
    return controller;
}

TEST(SessionBounds, AnAdmittedPeerThatDoesNotReadIsEndedAsStalled)
{
    // Large pings, never reading the pongs: the host holds no more than its send budget for
    // them and then ends the session as a stalled one.
    EngineHarness::Options quiet;
    ScreenCaptureEngine::Environment capture;
    capture.sourceFactory = []() -> std::unique_ptr<CaptureSource> { throw CaptureError::permissionDenied(); };
    quiet.capture = capture;
    EngineHarness host(quiet);
    auto controller = admitTrusted(host);
    ASSERT_TRUE(host.until([&] { return host.engine->connectionState.value() == DeviceStatus::connected; }));
    const Bytes ping = ScriptedController::encodeFrame(WireFrameKind::ping, Bytes(1'000'000, 9));
    bool ended = false;
    // Four times the budget, whatever the socket buffers hold.
    for (int index = 0; index < 280 && !ended; ++index) {
        controller->sendRaw(ping); // fails quietly once the host has closed
        ended = host.engine->workingRole() == RemoteSessionEngine::Role::idle;
    }
    ASSERT_TRUE(host.until([&] { return host.audited(stalledEnd); }));
    EXPECT_EQ(host.engine->workingRole(), RemoteSessionEngine::Role::idle);
}

TEST(SessionBounds, PingsFromAConnectionInItsHandshakeDoNotHideAStall)
{
    // A controller whose host went quiet, while someone pings the controller's own listener
    // from a connection that never finishes its handshake.
    EngineHarness::Options quiet;
    ScreenCaptureEngine::Environment capture;
    capture.sourceFactory = []() -> std::unique_ptr<CaptureSource> { throw CaptureError::permissionDenied(); };
    quiet.capture = capture;
    EngineHarness host(quiet);
    EngineHarness::Options listening; // a controller that also takes incoming connections
    listening.systemEvents = std::make_shared<test::FakeSystemEvents>();
    listening.pathMonitor = std::make_shared<test::FakeNetworkPathMonitor>(test::EnginePair::wired());
    EngineHarness controller(listening);
    host.trust(controller.identity->deviceID(), "Controller", controller.identity->publicKeyBase64());
    controller.engine->connect("127.0.0.1:" + std::to_string(host.port()));
    ASSERT_TRUE(test::eventually([&] {
        host.runMain();
        controller.runMain();
        return controller.engine->connectionState.value() == DeviceStatus::connected;
    }));

    controller.clock->advance(11s);
    ScriptedController intruder(controller.pool, controller.port());
    intruder.sendFrame(WireFrameKind::ping, Bytes{1});
    intruder.sendHello(); // its challenge comes once the ping before it has been handled
    const auto pong = intruder.readFrame();
    ASSERT_TRUE(pong && pong->kind == WireFrameKind::pong) << "a ping in the handshake is answered";
    ASSERT_TRUE(intruder.readChallenge().has_value());
    controller.scheduler->advance(1ms);
    EXPECT_TRUE(controller.until([&] { return controller.audited(stalledEnd); }));
}

TEST(SessionBounds, ConnectionsInTheirHandshakeAreBoundedInTotalAndPerSource)
{
    EngineHarness host;
    const auto fromAddress = [](int last) { return "127.0.0." + std::to_string(last); };
    std::vector<std::unique_ptr<ScriptedController>> idle;
    // Eight silent connections from one address; the ninth from it is refused at once.
    for (int index = 0; index < 8; ++index) {
        idle.push_back(std::make_unique<ScriptedController>(host.pool, host.port(), fromAddress(2)));
    }
    ScriptedController ninth(host.pool, host.port(), fromAddress(2));
    EXPECT_TRUE(ninth.waitClosed(5s));
    // Other addresses still get in, up to 64 in all; then one more from anywhere is refused.
    for (int last = 3; last <= 9; ++last) {
        for (int index = 0; index < 8; ++index) {
            idle.push_back(std::make_unique<ScriptedController>(host.pool, host.port(), fromAddress(last)));
        }
    }
    // Every place is taken: a newcomer from an address that holds none takes the place of the
    // oldest handshake of an address that holds the most, instead of being shut out.
    ScriptedController newcomer(host.pool, host.port(), fromAddress(10));
    EXPECT_TRUE(idle.front()->waitClosed(5s)) << "the oldest handshake of the first address";
    newcomer.sendHello();
    EXPECT_TRUE(newcomer.readChallenge().has_value());
    idle.back()->sendHello();
    EXPECT_TRUE(idle.back()->readChallenge().has_value()) << "a waiting connection lost its handshake";
    // An address that holds seven gains nothing from one that holds eight: refused.
    ScriptedController crowded(host.pool, host.port(), fromAddress(2));
    EXPECT_TRUE(crowded.waitClosed(5s));

    // A handshake that ends gives its place back: a real controller then gets in.
    idle[1]->close();
    auto real = ScriptedController::onceAPlaceIsFree(host.pool, host.port(), fromAddress(2));
    ASSERT_TRUE(real);
    host.trust(real->deviceID(), "Real", real->identityPublicKeyBase64());
    real->sendAuth();
    const auto result = real->readResult();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->accepted);
}

TEST(SessionBounds, AHandshakeNotFinishedInRealTimeIsClosed)
{
    // The real scheduler: the limit fires although nothing but the connection refers to it.
    IoPool timers{1};
    EngineHarness::Options options;
    options.engineScheduler = std::make_shared<AsioScheduler>(timers);
    options.handshakeTimeLimit = 1s;
    EngineHarness host(options);
    std::vector<std::unique_ptr<ScriptedController>> silent;
    for (int index = 0; index < 8; ++index) {
        silent.push_back(
            std::make_unique<ScriptedController>(host.pool, host.port(), "127.0.0." + std::to_string(2 + index)));
    }
    for (auto& connection : silent) {
        EXPECT_TRUE(connection->waitClosed(20s));
    }
}

std::optional<std::string> refusal(const std::optional<HandshakeResult>& result)
{
    if (!result) {
        return "no answer";
    }
    return result->accepted ? std::nullopt : result->reason;
}

TEST(SessionBounds, PassphraseGuessingIsBoundedWhateverIdentitiesAreUsed)
{
    const std::string passphrase = "correct horse battery";
    const std::string rateLimited = "Rate limited \u2014 try again later";
    struct Guess {
        std::string source;
        ScriptedController::Options hello;
    };
    struct Case {
        std::string name;
        // Wrong guesses, each from a new identity unless its hello says otherwise.
        std::function<std::vector<Guess>(const std::string& victimID)> guesses;
        // Then someone with the right passphrase (from this address, or the victim itself).
        std::string rightFrom;
        bool victimKnowsIt;
        std::optional<std::string> expected; // its refusal, or nothing when admitted
        bool victimTrusted = false;
    };
    const auto from = [](int last) { return "127.0.0." + std::to_string(last); };
    // Enough to spend the host's budget of 30 a minute, from 127.0.0.3 to 127.0.0.7.
    const auto thirtyFromFiveAddresses = [&](const std::string&) {
        std::vector<Guess> guesses;
        for (int index = 0; index < 30; ++index) {
            guesses.push_back({from(3 + index % 5), {}});
        }
        return guesses;
    };
    const std::vector<Case> cases = {
        {"one address, a new identity for every guess",
            [&](const std::string&) {
                return std::vector<Guess>(10, Guess{from(2), {}});
            },
            from(2), false, rateLimited},
        // The host's budget is spent, but an address with no failure of its own still has its
        // passphrase checked; one that guessed wrong does not.
        {"many addresses, a new identity for every guess, then a fresh address", thirtyFromFiveAddresses, from(9),
            false, std::nullopt},
        {"many addresses, a new identity for every guess, then one of them", thirtyFromFiveAddresses, from(4), false,
            rateLimited},
        // Nor is a device the host trusts held back by what others spent, from wherever it comes.
        {"many addresses, a new identity for every guess, then the owner's trusted device", thirtyFromFiveAddresses,
            from(3), true, std::nullopt, true},
        {"protocol-2 hellos that carry a victim's device ID",
            [&](const std::string& victimID) {
                ScriptedController::Options forged;
                forged.protocolVersion = 2;
                forged.forgedDeviceID = victimID;
                return std::vector<Guess>(5, Guess{from(2), forged});
            },
            from(3), true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness host;
        host.setPassphrase(passphrase);
        ScriptedController victim(host.pool, host.port(), from(3));
        if (c.victimTrusted) {
            host.trust(victim.deviceID(), "Owner", victim.identityPublicKeyBase64());
        }
        for (const auto& guess : c.guesses(victim.deviceID())) {
            ScriptedController guesser(host.pool, host.port(), guess.source);
            ScriptedController::AuthOptions wrong;
            wrong.passphrase = "a wrong guess";
            const auto refused = refusal(guesser.handshake(guess.hello, wrong));
            ASSERT_TRUE(refused.has_value());
            EXPECT_NE(refused, "no answer");
        }
        ScriptedController::AuthOptions right;
        right.passphrase = passphrase;
        std::optional<std::string> outcome;
        if (c.victimKnowsIt) {
            outcome = refusal(victim.handshake({}, right));
            EXPECT_TRUE(host.limiter->isAllowed(victim.deviceID(), host.clock->now()));
        } else {
            ScriptedController newcomer(host.pool, host.port(), c.rightFrom);
            outcome = refusal(newcomer.handshake({}, right));
        }
        EXPECT_EQ(outcome, c.expected);
    }
}

// Requests for the host user from controllers at given addresses, and what the user sees.
struct Requests {
    EngineHarness& host;

    std::unique_ptr<ScriptedController> ask(const std::string& address) const
    {
        auto controller = std::make_unique<ScriptedController>(host.pool, host.port(), address);
        controller->sendHello();
        EXPECT_TRUE(controller->readChallenge());
        controller->sendAuth();
        return controller;
    }
    // The request shown once it is `controller`'s (fails the test on time-out).
    std::optional<IncomingConnectionRequest> shownFor(const ScriptedController& controller) const
    {
        if (!host.until([&] {
                const auto& request = host.engine->pendingIncomingRequest.value();
                return request && request->peerDeviceID == controller.deviceID();
            })) {
            return std::nullopt;
        }
        return host.engine->pendingIncomingRequest.value();
    }
    // Once `controller`'s request waits next in line (fails the test on time-out).
    bool nextInLine(const ScriptedController& controller) const
    {
        return host.until([&] { return host.engine->nextIncomingRequestPeerID() == controller.deviceID(); });
    }
    bool stillShown(const IncomingConnectionRequest& request) const
    {
        host.runMain();
        const auto& shown = host.engine->pendingIncomingRequest.value();
        return shown && shown->id == request.id;
    }
};

const std::string rateLimited = "Rate limited \u2014 try again later";
const std::string denied = "Denied by host user";

// A request shown stays ten seconds for its user whoever else asks; only its own party's newer
// request takes its place. One other request waits next, the rest are turned away. A click
// answers only the request it was meant for, and a request that took another's place cannot be
// approved in its first second.
TEST(SessionBounds, ARequestShownStaysForItsUserAndAClickAnswersOnlyIt)
{
    EngineHarness host;
    const Requests requests{host};
    auto first = requests.ask("127.0.1.1");
    const auto firstShown = requests.shownFor(*first);
    ASSERT_TRUE(firstShown);
    EXPECT_FALSE(firstShown->followsAnother);

    auto next = requests.ask("127.0.2.1");
    ASSERT_TRUE(requests.nextInLine(*next));
    auto third = requests.ask("127.0.3.1"); // the first of equals keeps that place
    EXPECT_EQ(refusal(third->readResult()), rateLimited);
    host.advanceSettled(9s);
    EXPECT_TRUE(requests.stillShown(*firstShown));
    EXPECT_TRUE(next->stillOpen(100ms));

    // Its own party asks anew: the newer takes its place at once, held for a second.
    auto again = requests.ask("127.0.1.1");
    EXPECT_EQ(refusal(first->readResult()), denied);
    const auto againShown = requests.shownFor(*again);
    ASSERT_TRUE(againShown);
    EXPECT_TRUE(againShown->followsAnother);
    EXPECT_FALSE(host.engine->respondToIncomingRequest(firstShown->id, true, false)) << "an answer for a gone request";
    EXPECT_FALSE(host.engine->respondToIncomingRequest(againShown->id, true, false)) << "approved in its first second";
    host.runMain();
    EXPECT_TRUE(requests.stillShown(*againShown));

    // Ten seconds on, the request next in line takes its place, held for its first second too.
    host.advanceSettled(10s);
    EXPECT_EQ(refusal(again->readResult()), denied);
    const auto nextShown = requests.shownFor(*next);
    ASSERT_TRUE(nextShown);
    EXPECT_TRUE(nextShown->followsAnother);
    EXPECT_FALSE(host.engine->respondToIncomingRequest(againShown->id, true, false)) << "the click meant for another";
    EXPECT_TRUE(next->stillOpen(100ms));
    host.advanceSettled(1s);
    EXPECT_TRUE(host.engine->respondToIncomingRequest(nextShown->id, true, false));
    const auto result = next->readResult();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->accepted);
}

// While a request is shown, the place next in line goes to whoever stands best: a network that
// keeps asking (each address new) stands last, and a person who was turned away and asks again
// stands before those who were not. A denial shows the next at once.
TEST(SessionBounds, TheNextPlaceGoesToWhoStandsBest)
{
    EngineHarness host;
    const Requests requests{host};
    auto shown = requests.ask("127.0.1.1");
    const auto shownRequest = requests.shownFor(*shown);
    ASSERT_TRUE(shownRequest);
    // A flood from one /24, each address new: the first waits next, the network then stands
    // lower for every later one.
    auto flood = requests.ask("127.0.5.1");
    ASSERT_TRUE(requests.nextInLine(*flood));
    for (int index = 2; index <= 4; ++index) {
        EXPECT_EQ(refusal(requests.ask("127.0.5." + std::to_string(index))->readResult()), rateLimited) << index;
    }
    // A person from elsewhere, of equal standing with the one next in line, is turned away;
    // asking again, it stands before it.
    auto person = requests.ask("127.0.6.1");
    EXPECT_EQ(refusal(person->readResult()), rateLimited);
    auto personAgain = requests.ask("127.0.6.1");
    ASSERT_TRUE(requests.nextInLine(*personAgain));
    EXPECT_EQ(refusal(flood->readResult()), rateLimited);
    // A newcomer does not take the person's place, nor does it asking again: the first of
    // equals keeps it.
    auto newcomer = requests.ask("127.0.7.1");
    EXPECT_EQ(refusal(newcomer->readResult()), rateLimited);
    auto newcomerAgain = requests.ask("127.0.7.1");
    EXPECT_EQ(refusal(newcomerAgain->readResult()), rateLimited);
    // The user denies what they saw: the one next in line is shown at once, held a second.
    EXPECT_TRUE(host.engine->respondToIncomingRequest(shownRequest->id, false, false));
    EXPECT_EQ(refusal(shown->readResult()), denied);
    const auto nextShown = requests.shownFor(*personAgain);
    ASSERT_TRUE(nextShown);
    EXPECT_TRUE(nextShown->followsAnother);
    // Deny needs no wait.
    EXPECT_TRUE(host.engine->respondToIncomingRequest(nextShown->id, false, false));
    EXPECT_EQ(refusal(personAgain->readResult()), denied);
}

// The same on the real clock and scheduler: the next request is shown when ten seconds have
// really passed, and its Approve is taken only after its first real second.
TEST(SessionBounds, TheShownRequestIsKeptAndHeldInRealTime)
{
    EngineHarness::Options options;
    options.engineScheduler = AsioScheduler::shared();
    options.engineClock = SystemClock::shared();
    EngineHarness host(options);
    const Requests requests{host};
    auto first = requests.ask("127.0.1.1");
    const auto firstShown = requests.shownFor(*first);
    ASSERT_TRUE(firstShown);
    const auto shownAt = std::chrono::steady_clock::now();
    auto next = requests.ask("127.0.2.1");
    ASSERT_TRUE(requests.nextInLine(*next));
    const auto until = shownAt + 15s;
    std::optional<IncomingConnectionRequest> nextShown;
    while (!nextShown && std::chrono::steady_clock::now() < until) {
        host.runMain();
        const auto& request = host.engine->pendingIncomingRequest.value();
        if (request && request->peerDeviceID == next->deviceID()) {
            nextShown = request;
        } else {
            std::this_thread::sleep_for(20ms); // a polling period, not a wait for an event
        }
    }
    ASSERT_TRUE(nextShown);
    EXPECT_GE(std::chrono::steady_clock::now() - shownAt, RemoteSessionEngine::requestKeptFor);
    EXPECT_EQ(refusal(first->readResult()), denied);
    const auto heldFrom = std::chrono::steady_clock::now();
    EXPECT_FALSE(host.engine->respondToIncomingRequest(nextShown->id, true, false));
    EXPECT_FALSE(host.engine->respondToIncomingRequest(firstShown->id, true, false));
    bool taken = false;
    while (!taken && std::chrono::steady_clock::now() - heldFrom < 3s) {
        taken = host.engine->respondToIncomingRequest(nextShown->id, true, false);
        if (!taken) {
            std::this_thread::sleep_for(50ms); // a person clicking again, not a wait for an event
        }
    }
    ASSERT_TRUE(taken);
    EXPECT_GE(std::chrono::steady_clock::now() - heldFrom, RemoteSessionEngine::approvalHeldFor - 100ms);
    const auto result = next->readResult();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->accepted);
}

std::size_t partialFiles(const std::filesystem::path& folder)
{
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        count += entry.path().filename().string().starts_with(".zrpart_") ? 1 : 0;
    }
    return count;
}

std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(SessionBounds, IncomingTransfersAreBoundedAndEndWithTheirSession)
{
    // A peer that offers without end and sends nothing: a few transfers are open, a bounded
    // number of offers wait their turn (holding no file), and the rest are refused.
    constexpr std::size_t open = FileTransferManager::maxIncomingInProgress;
    constexpr std::size_t waiting = FileTransferManager::maxQueuedOffers;
    constexpr std::size_t beyond = 40;
    EngineHarness host;
    const auto folder = host.engine->fileTransfer()->destinationDirectory();
    const auto offer = [](ScriptedController& controller, std::size_t index, Uuid id = Uuid::random()) {
        FileOfferMessage message{.transferID = id,
            .fileName = "offer " + std::to_string(index) + ".txt",
            .fileSize = 1000,
            .sha256Hex = std::string(64, 'a'),
            .mimeType = "text/plain"};
        controller.sendSealed(SessionPayloadKind::fileOffer, json::encode(message));
    };
    // The reasons of the next `count` answers, "" for an acceptance; with `until`, of those
    // before the first with that reason.
    const auto answers = [](ScriptedController& controller, std::size_t count, const std::string& until = {}) {
        std::map<std::string, std::size_t> seen;
        for (std::size_t index = 0; index < count; ++index) {
            std::optional<OpenedPayload> opened;
            do {
                opened = controller.readSealed();
            } while (opened && opened->kind != SessionPayloadKind::fileAccept);
            if (!opened) {
                break;
            }
            const auto answer = json::decode<FileAcceptMessage>(opened->payload);
            const auto reason = answer.accepted ? "" : answer.reason.value_or("?");
            if (!until.empty() && reason == until) {
                break;
            }
            ++seen[reason];
        }
        return seen;
    };
    {
        auto controller = admitTrusted(host);
        const std::size_t descriptorsBefore = openDescriptors();
        const Uuid first = Uuid::random();
        offer(*controller, 0, first);
        for (std::size_t index = 1; index < open + waiting + beyond; ++index) {
            offer(*controller, index);
        }
        // Answered in order, after all the others: an offer that reuses an ID.
        offer(*controller, 0, first);
        // Those beyond the waiting ones are refused; the waiting ones are not answered.
        EXPECT_EQ(answers(*controller, open + waiting + beyond + 1, "Transfer ID already in use"),
            (std::map<std::string, std::size_t>{{"", open}, {"Too many transfers in progress", beyond}}));
        EXPECT_EQ(partialFiles(folder), open);
        EXPECT_LE(openDescriptors(), descriptorsBefore + 2 * open);
        controller->close();
    }
    ASSERT_TRUE(host.until([&] { return host.engine->workingRole() == RemoteSessionEngine::Role::idle; }));
    EXPECT_TRUE(host.until([&] { return partialFiles(folder) == 0; }));

    // The next session's offer is answered at once; none of the last session's waiting ones is
    // started for it.
    auto next = admitTrusted(host);
    offer(*next, 0);
    EXPECT_EQ(answers(*next, 1), (std::map<std::string, std::size_t>{{"", 1}}));
    EXPECT_EQ(partialFiles(folder), 1U);
}

} // namespace
} // namespace zr
