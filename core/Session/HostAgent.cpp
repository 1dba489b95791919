/*
 * Opens the host to incoming connections and brings each one, from the TCP listener or through the
 * relay, as far as a running handshake. start() replaces the listener under a new generation
 * number; the listener's reports are posted to the main queue and count only while that number is
 * current. Both ways in meet in handleIncomingHostTransport(), which applies the setting, the
 * penalties and the handshake places before it builds a HostConnection. Refusals are counted under
 * a lock of their own and logged in batches.
 */
#include "Session/HostAgent.h"

#include <utility>

#include "Network/FrameTransport.h"
#include "Support/Log.h"

namespace zr {

namespace {

const Log hostAgentLog("session.host");

using Severity = SecurityAuditEvent::Severity;

} // namespace

std::shared_ptr<HostAgent> HostAgent::create(Environment environment)
{
    // The constructor is private, so std::make_shared cannot reach it. The agent must be owned by
    // a shared_ptr, since its callbacks rely on weak_from_this().
    return std::shared_ptr<HostAgent>(new HostAgent(std::move(environment)));
}

HostAgent::HostAgent(Environment environment) : environment_(std::move(environment))
{
}

// Writes out the refusals still waiting for their interval to pass, which would otherwise be lost
// with the agent.
HostAgent::~HostAgent()
{
    {
        MutexLock lock(refusedLock_);
        logRefused(refusedCounts_);
    }
    if (listener_) {
        listener_->cancel();
    }
    if (publisher_) {
        publisher_->withdraw();
    }
}

std::uint16_t HostAgent::listeningPort() const
{
    MutexLock lock(portLock_);
    return listeningPort_;
}

// Runs `task` on the main queue, or drops it when the agent is gone by then. Since the agent is
// held while the task runs, tasks may capture a plain `this`.
void HostAgent::onMain(Task task)
{
    environment_.mainQueue->post([weak = weak_from_this(), task = std::move(task)] {
        if (const auto self = weak.lock()) { // kept alive while the task runs
            task();
        }
    });
}

// Can be called again to apply changed settings: the old listener goes first, then every setting
// used here is read afresh. The relay client follows its own setting, even when incoming
// connections are off.
void HostAgent::start()
{
    const std::uint64_t generation = withdrawListener();
    if (environment_.settings->relayEnabled.get()) {
        environment_.relayClient->start();
    } else {
        environment_.relayClient->stop();
    }
    if (!environment_.settings->allowIncomingConnections.get()) {
        onMain([this] { environment_.onListening(false, std::nullopt); });
        return;
    }

    const std::uint16_t settingPort = environment_.settings->directListenPort.get();
    // A setting of 0 means the default: the listener then binds 49810, while the advertisement's
    // "port" entry and the audit log still show 0.
    const std::uint16_t port = settingPort != 0 ? settingPort : defaultListenPort;
    listener_ = TcpListener::create(port, environment_.listenerQueue, *environment_.pool, environment_.scheduler);
    if (environment_.servicePublisher) {
        // Published once the port is bound: a listener that cannot start is never advertised.
        advertisement_ = makeAdvertisement(port, settingPort);
    }
    startListening(generation, settingPort);
}

std::uint64_t HostAgent::withdrawListener()
{
    if (listener_) {
        listener_->cancel();
        listener_.reset();
    }
    if (publisher_) {
        publisher_->withdraw();
        publisher_.reset();
    }
    advertisement_.reset();
    // Raised before the port is cleared. A late ready report checks the generation under
    // portLock_: if it wrote the old port before this, the 0 below overwrites it; if it comes
    // after, it no longer matches. In the reverse order it could put the old port back after the
    // clearing.
    const std::uint64_t generation = ++listenerGeneration_;
    {
        MutexLock lock(portLock_);
        listeningPort_ = 0;
    }
    return generation;
}

ServiceAdvertisement HostAgent::makeAdvertisement(std::uint16_t port, std::uint16_t settingPort) const
{
    const std::string name = environment_.settings->deviceDisplayName.get();
    ServiceAdvertisement advertisement;
    advertisement.name = name;
    advertisement.type = std::string(serviceType);
    advertisement.port = port;
    advertisement.txt.add("id", environment_.identity->deviceID());
    advertisement.txt.add("name", name);
    advertisement.txt.add("os", environment_.osVersion);
    advertisement.txt.add("port", std::to_string(settingPort));
    // The entry is there even when no local address is known, and is then empty.
    advertisement.txt.add("ip", environment_.localIPv4Address().value_or(""));
    return advertisement;
}

// Both callbacks hold the agent weakly, and the second one the listener too: the agent owns the
// listener, so strong references would keep both alive in a circle.
void HostAgent::startListening(std::uint64_t generation, std::uint16_t settingPort)
{
    std::weak_ptr<HostAgent> weak = weak_from_this();
    std::weak_ptr<TcpListener> weakListener = listener_;
    listener_->start(
        [weak](boost::asio::ip::tcp::socket socket) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            auto transport = FrameTransport::create(
                std::move(socket), self->environment_.connectionQueueLabel, *self->environment_.pool);
            const std::string source = sourceKeyOfAddress(transport->host());
            // Not started yet: handleIncomingHostTransport() starts the transport itself once its
            // handlers are set.
            self->handleIncomingHostTransport(transport, ConnectionMode::directLAN, false, source);
        },
        [weak, weakListener, generation, settingPort](TcpListener::State state, const std::optional<Error>& error) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            if (state == TcpListener::State::ready) {
                if (auto listener = weakListener.lock()) {
                    const auto bound = listener->port();
                    MutexLock lock(self->portLock_);
                    if (generation == self->listenerGeneration_.load()) {
                        self->listeningPort_ = bound;
                    }
                }
            }
            std::optional<std::string> failure;
            if (state == TcpListener::State::failed) {
                failure = error ? error->description() : std::string("unknown error");
            }
            // The plain pointer is enough because onMain() holds the agent while the task runs.
            // The failure goes along as a string of its own, as `error` is only a reference passed
            // to this callback.
            self->onMain([self = self.get(), generation, settingPort, state, failure] {
                self->listenerStateChanged(generation, settingPort, state, failure);
            });
        });
}

void HostAgent::listenerStateChanged(std::uint64_t generation, std::uint16_t settingPort, TcpListener::State state,
    const std::optional<std::string>& failure)
{
    // A start() or stop() may have run between the posting of this report and now. For example,
    // start() gives generation 1 and stop() makes it 2; a ready report still queued for 1 ends
    // here and cannot show the host as listening again.
    if (generation != listenerGeneration_) {
        return; // a replaced listener's report changes nothing
    }
    environment_.onListening(state == TcpListener::State::ready, failure);
    if (state == TcpListener::State::ready) {
        // Written once the port is really bound and listening, never for a listener that fails.
        environment_.auditLogger->log(
            Severity::info, "agent", "Host agent listening on port " + std::to_string(settingPort));
        // The check on publisher_ keeps a second ready report from publishing twice.
        if (advertisement_ && !publisher_ && environment_.servicePublisher) {
            publisher_ = environment_.servicePublisher();
            if (publisher_) {
                publisher_->publish(*advertisement_, [](const std::string&) {});
            }
        }
        return;
    }
    // Advertised only while listening.
    if (publisher_) {
        // advertisement_ is kept, so the same listener is advertised again if it reports ready
        // once more.
        publisher_->withdraw();
        publisher_.reset();
    }
    if (failure) {
        environment_.auditLogger->log(Severity::warning, "agent", "Direct listener start failed: " + *failure);
    }
}

void HostAgent::stop()
{
    // Comes before the report below, so that a ready report still in the queue is already outdated
    // and cannot follow it with `true`.
    withdrawListener();
    environment_.relayClient->stop();
    onMain([this] { environment_.onListening(false, std::nullopt); });
}

void HostAgent::handleIncomingRelayTunnel(const std::string& tunnelID, const std::string& token)
{
    // Saves joining a tunnel that would be refused. The setting is read again once the tunnel is
    // open, as it may have changed meanwhile.
    if (!environment_.settings->allowIncomingConnections.get()) {
        return;
    }
    environment_.relayClient->openRelayTunnel(tunnelID, token, RelayControlPacket::hostRole,
        [weak = weak_from_this(), source = sourceKeyOfTunnel(tunnelID)](const RelayClient::OpenTunnelResult& result) {
            auto self = weak.lock();
            if (!self) {
                // The tunnel was joined for an agent that has since gone; nothing here would take
                // the transport over, so it is closed.
                if (auto* transport = std::get_if<std::shared_ptr<SessionTransport>>(&result)) {
                    (*transport)->close();
                }
                return;
            }
            if (auto* transport = std::get_if<std::shared_ptr<SessionTransport>>(&result)) {
                self->handleIncomingHostTransport(*transport, ConnectionMode::relayWAN, true, source);
            } else {
                // Counted per minute as coming from the relay, which may announce tunnels without end.
                self->environment_.auditLogger->log(Severity::warning, "relay",
                    "Failed to join incoming relay tunnel: " + std::get<Error>(result).description(), std::nullopt,
                    std::string("relay"));
            }
        });
}

namespace {

// Closes a connection that is refused before its first frame: nothing is owed to it, so a
// listener connection's descriptor goes at once.
void closeAtOnce(const std::shared_ptr<SessionTransport>& transport)
{
    transport->closeNow();
}

} // namespace

// The checks run in a fixed order: a penalised source is turned away before it can take a place or
// displace anyone, and the connection object is built only for a party that holds a place.
void HostAgent::handleIncomingHostTransport(const std::shared_ptr<SessionTransport>& transport, ConnectionMode mode,
    bool alreadyStarted, const std::string& source)
{
    if (!environment_.settings->allowIncomingConnections.get()) {
        transport->close();
        return;
    }
    const auto now = environment_.clock->monotonicNow();
    if (penalties_->isRefused(source, now)) {
        countRefused(Refused::penalised);
        closeAtOnce(transport);
        return;
    }
    // The table gets only a weak reference, so a held place does not keep a finished transport
    // alive. The question about strikes is asked under the table's lock, so penalties_ must not
    // call back into handshakeSlots_ from there.
    auto taken = handshakeSlots_->take(
        source, now,
        [weak = std::weak_ptr<SessionTransport>(transport)] {
            if (auto displaced = weak.lock()) {
                closeAtOnce(displaced);
            }
        },
        [this, now](const std::string& party) { return penalties_->hasStrikes(party, now); });
    if (taken.displacedSource) {
        penalties_->penalise(*taken.displacedSource, SourcePenalties::Misdeed::crowding, now);
    }
    if (!taken.slot) {
        // Only a full table costs the newcomer a strike; the other refusals are just counted.
        // `none` is listed to cover the whole enum.
        switch (taken.refusal) {
        case HandshakeSlots::Refusal::full:
            // Coming to a full table is a strike: those who keep the places taken lose their claim.
            penalties_->penalise(source, SourcePenalties::Misdeed::refusedFull, now);
            countRefused(Refused::full);
            break;
        case HandshakeSlots::Refusal::earlyDrop:
            countRefused(Refused::earlyDrop);
            break;
        case HandshakeSlots::Refusal::ownLimit:
        case HandshakeSlots::Refusal::none:
            countRefused(Refused::ownLimit);
            break;
        }
        closeAtOnce(transport);
        return;
    }
    const auto connections = environment_.connections.lock();
    if (!connections) {
        // Returning here destroys `taken`, and with it the slot, which gives the place back.
        transport->close();
        return;
    }
    std::weak_ptr<HostAgent> weak = weak_from_this();
    auto connection = HostConnection::create(connections, transport, mode, handshakeEnvironment(source));
    transport->setOnFrame(
        [connection](WireFrameKind kind, const Bytes& payload) { connection->handleFrame(kind, payload); });
    transport->setOnClose([connection](const std::optional<Error>& error) { connection->handleClose(error); });

    // Set before start() below, so that a listener connection's first frame already falls under
    // the handshake's limit.
    transport->setMaxIncomingFrameBytes(HostHandshake::maxHandshakeFrameBytes);
    auto deadline = environment_.scheduler->schedule(environment_.handshakeTimeLimit, environment_.timerQueue,
        [weak, weakConnection = std::weak_ptr<HostConnection>(connection)] {
            if (auto self = weak.lock()) {
                self->handshakeDeadline(weakConnection);
            }
        });
    // Holds the penalties weakly and not the agent. The clock is read when this runs, so the
    // strike is dated then and not when the connection came in.
    auto unfinished = [penalties = std::weak_ptr<SourcePenalties>(penalties_), clock = environment_.clock, source] {
        if (auto held = penalties.lock()) {
            held->penalise(source, SourcePenalties::Misdeed::noAuth, clock->monotonicNow());
        }
    };
    connection->holdHandshakeSlot(std::move(taken.slot), std::move(deadline), std::move(unfinished));
    if (mode == ConnectionMode::relayWAN) {
        // A relayed party has no network to answer for it: a tunnel that says nothing stalls,
        // and takes a strike, so that newcomers may have its place.
        environment_.scheduler->schedule(relayedSilenceLimit, environment_.timerQueue,
            [weak, weakConnection = std::weak_ptr<HostConnection>(connection), source] {
                const auto self = weak.lock();
                const auto silent = weakConnection.lock();
                // Still in the first phase means no hello was taken in. The strike does not close
                // the connection; the time limit above goes on running.
                if (self && silent && silent->handshake().phase() == HostHandshake::Phase::new_) {
                    self->penalties_->penalise(
                        source, SourcePenalties::Misdeed::noAuth, self->environment_.clock->monotonicNow());
                }
            });
    }
    // Comes last, because frames may arrive from here on and need the handlers, the frame limit
    // and the slot in place. A relayed transport is already running.
    if (!alreadyStarted) {
        transport->start();
    }
}

// Every handshake shares the same limiters and histories, so opening more connections gives a
// party no new budget. The callbacks capture the stores they need and not the agent, and read
// trust and the device name when asked.
HostHandshakeEnvironment HostAgent::handshakeEnvironment(const std::string& source) const
{
    HostHandshakeEnvironment environment;
    environment.identity = environment_.identity;
    environment.limiter = environment_.rateLimiter;
    environment.proofsBySource = proofsBySource_;
    environment.proofChecks = proofChecks_;
    environment.source = source;
    environment.approvalsBySource = approvalsBySource_;
    environment.approvalHistory = approvalHistory_;
    environment.clock = environment_.clock;
    // A source marks a refusal of a party not yet admitted, which the log folds with its kind:
    // a guesser may announce a new identity and come from a new address each time.
    environment.audit = [logger = environment_.auditLogger, source](Severity severity, std::string category,
                            std::string message, std::optional<std::string> peerID) {
        logger->log(severity, std::move(category), std::move(message), std::move(peerID), source);
    };
    environment.isTrusted = [store = environment_.deviceStore](const std::string& deviceID, const std::string& key) {
        return store->isTrusted(deviceID, key);
    };
    environment.hostDeviceName = [settings = environment_.settings] { return settings->deviceDisplayName.get(); };
    environment.hostOSVersion = environment_.osVersion;
    return environment;
}

void HostAgent::handshakeDeadline(const std::weak_ptr<HostConnection>& weakConnection)
{
    auto connection = weakConnection.lock();
    if (!connection) {
        return;
    }
    const auto phase = connection->handshake().phase();
    // A handshake in any later phase is left alone: the limit covers only the time up to the
    // answer to the challenge.
    if (phase == HostHandshake::Phase::new_ || phase == HostHandshake::Phase::challenged) {
        countRefused(Refused::timedOut);
        connection->closeConnection();
    }
}

// No timer writes the counts: a batch goes out with the first refusal at least ten seconds after
// the batch began. With refusals of one kind at 0, 4 and 11 seconds, the first two only count; the
// third logs 3 and starts the next interval at 11.
void HostAgent::countRefused(Refused kind)
{
    const auto now = environment_.clock->monotonicNow();
    std::array<std::uint64_t, refusedKinds> due{};
    {
        MutexLock lock(refusedLock_);
        ++refusedCounts_.at(static_cast<std::size_t>(kind));
        if (!refusedSince_) {
            refusedSince_ = now;
        }
        if (now - *refusedSince_ < refusedLogInterval) {
            return;
        }
        // Taken and zeroed under one lock, so that a refusal on another thread falls into exactly
        // one batch. The log is written after the lock is released, so other refusals need not
        // wait for it.
        due = std::exchange(refusedCounts_, {});
        refusedSince_ = now;
    }
    logRefused(due);
}

void HostAgent::logRefused(const std::array<std::uint64_t, refusedKinds>& counts)
{
    // Indexed by the value of Refused, so the texts must stay in the enum's order; a new kind
    // needs a text here and a higher refusedKinds.
    static constexpr std::array<std::string_view, refusedKinds> what{
        "from sources serving a penalty",
        "while every handshake place was taken",
        "from sources at their own limit of handshakes",
        "dropped early while the handshake places filled",
        "that did not finish their handshake in time",
    };
    for (std::size_t index = 0; index < refusedKinds; ++index) {
        if (counts.at(index) > 0) {
            hostAgentLog.info("refused ", counts.at(index), " connections ", what.at(index), " lately");
        }
    }
}

} // namespace zr
