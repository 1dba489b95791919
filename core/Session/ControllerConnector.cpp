/*
 * Finds where a controller should connect and carries each attempt from there to a running
 * session. A direct target gets a new transport; a relay target first waits for the control
 * channel, requests a tunnel and joins it. Both paths meet in performHandshake, which registers
 * the attempt with the owner, wires its handlers and starts it. resolve stores the passphrase and
 * connect the target, and reconnect later reads both from remembered_. Because the steps are
 * asynchronous, relay callbacks check the attempt's number with the owner before they go on.
 */
#include "Session/ControllerConnector.h"

#include <functional>
#include <utility>

#include "Network/FrameTransport.h"
#include "Support/Text.h"

namespace zr {

std::shared_ptr<ControllerConnector> ControllerConnector::create(Environment environment)
{
    // The connector must be owned by a shared_ptr from the start, since its callbacks use
    // weak_from_this() and performHandshake uses shared_from_this().
    return std::shared_ptr<ControllerConnector>(new ControllerConnector(std::move(environment)));
}

ControllerConnector::ControllerConnector(Environment environment) : environment_(std::move(environment))
{
}

std::shared_ptr<ControllerSessionOwner> ControllerConnector::owner() const
{
    return environment_.owner.lock();
}

ControllerConnector::Remembered ControllerConnector::remembered() const
{
    MutexLock lock(mutex_);
    return remembered_;
}

bool ControllerConnector::hasRememberedTarget() const
{
    // A remembered passphrase alone does not count, as it gives no place to connect to.
    MutexLock lock(mutex_);
    return remembered_.targetDeviceID || remembered_.directHost;
}

// --- Connecting.

std::optional<ControllerTarget> ControllerConnector::resolve(const std::string& targetInput,
    const std::optional<std::string>& directHost, std::optional<std::uint16_t> directPort,
    const std::optional<std::string>& passphrase)
{
    {
        // The passphrase is remembered here and not in connect, so a later reconnect uses the one
        // from the latest resolve, even if that resolve found no target.
        MutexLock lock(mutex_);
        remembered_.passphrase = passphrase;
    }
    ControllerTargetInput input;
    input.targetInput = targetInput;
    input.directHost = directHost;
    input.directPort = directPort;
    input.directListenPort = environment_.settings->directListenPort.get();
    input.relayEnabled = environment_.settings->relayEnabled.get();
    // The look-up is optional; without it foundAddresses keeps its default. The typed text is
    // trimmed and uppercased first, so " ab12 " is looked up as "AB12".
    if (environment_.localNetworkAddresses) {
        input.foundAddresses
            = environment_.localNetworkAddresses(asciiUppercased(trimmedWhitespaceAndNewlines(targetInput)));
    }
    return resolveControllerTarget(input, environment_.deviceStore->savedDevices());
}

void ControllerConnector::connect(const ControllerTarget& target, const std::optional<std::string>& passphrase)
{
    // Saved devices are read here, on the main thread; attempts on other threads use this copy.
    std::vector<std::pair<std::string, std::string>> pins;
    for (const auto& device : environment_.deviceStore->savedDevices()) {
        // Devices without a stored key get no pin, so looking them up later gives nullopt instead
        // of an empty key. Ids are uppercased here to match the comparison in
        // handshakeEnvironment.
        if (device.publicKeyBase64 && !device.publicKeyBase64->empty()) {
            pins.emplace_back(asciiUppercased(device.id), *device.publicKeyBase64);
        }
    }
    {
        MutexLock lock(mutex_);
        pinnedKeys_ = std::move(pins);
        remembered_.targetDeviceID = target.lastTargetDeviceID;
        remembered_.directHost = target.lastDirectHost;
        remembered_.directPort = target.lastDirectPort;
        remembered_.fallbackHosts = target.lastFallbackHosts;
    }
    if (const auto* direct = std::get_if<ControllerTarget::Direct>(&target.attempt)) {
        connectDirect(direct->host, direct->port, passphrase, direct->fallbackRelayTarget, direct->fallbackHosts);
    } else {
        connectViaRelay(std::get<ControllerTarget::Relay>(target.attempt).targetDeviceID, passphrase);
    }
}

void ControllerConnector::reconnect()
{
    // Works on a copy, so mutex_ is not held while connecting, which takes it again in
    // handshakeEnvironment.
    const Remembered target = remembered();
    // A direct address goes first and needs both host and port; the device ID then serves only as
    // the relay fall-back, and is left out while the relay is turned off. Without a full address
    // the device ID is used through the relay, and with neither nothing happens.
    if (target.directHost && target.directPort) {
        connectDirect(*target.directHost, *target.directPort, target.passphrase,
            environment_.settings->relayEnabled.get() ? target.targetDeviceID : std::nullopt, target.fallbackHosts);
    } else if (target.targetDeviceID) {
        connectViaRelay(*target.targetDeviceID, target.passphrase);
    }
}

void ControllerConnector::connectDirect(const std::string& host, std::uint16_t port,
    const std::optional<std::string>& passphrase, const std::optional<std::string>& fallbackRelayTarget,
    const std::vector<std::string>& fallbackHosts)
{
    const auto owner = this->owner();
    if (!owner) {
        return;
    }
    // The owner hears of the attempt before the port is checked, so a failure over the port
    // belongs to this attempt and not to the one before. Zero is the only 16-bit value refused.
    owner->directAttemptStarting(host, port);
    if (port == 0) {
        owner->failConnection("Invalid port " + std::to_string(port));
        return;
    }
    auto transport = FrameTransport::create(host, port, TcpParameters::makeParameters(false),
        environment_.directQueueLabel, *environment_.pool, environment_.resolver);
    ControllerAttempt::Setup setup;
    setup.fallbackRelayTarget = fallbackRelayTarget;
    setup.host = host;
    setup.port = port;
    setup.fallbackHosts = fallbackHosts;
    performHandshake(transport, ConnectionMode::directLAN, passphrase, std::move(setup));
}

// --- Through the relay.

void ControllerConnector::connectViaRelay(
    const std::string& targetDeviceID, const std::optional<std::string>& passphrase)
{
    const auto owner = this->owner();
    if (!owner) {
        return;
    }
    // The relay attempt is numbered from now: a tunnel that comes back after a newer attempt
    // or an end is closed unused.
    const std::uint64_t number = owner->relayAttemptStarting();
    whenRelayControlReady([weak = weak_from_this(), number, targetDeviceID, passphrase] {
        if (auto self = weak.lock()) {
            self->requestRelayTunnel(number, targetDeviceID, passphrase);
        }
    });
}

void ControllerConnector::whenRelayControlReady(Task request)
{
    // Wait for the relay's control channel when it is down, a bounded number of looks.
    const auto& relay = environment_.relayClient;
    // With the channel up there is nothing to wait for, and with the relay turned off waiting
    // would not bring it up. The request is posted either way, so it runs on the queue as it does
    // after a wait.
    if (relay->isControlConnected() || !environment_.settings->relayEnabled.get()) {
        environment_.queue->post(std::move(request));
        return;
    }
    relay->start();
    // The function refers to itself weakly, since a strong capture would be a cycle that is never
    // freed. Between looks it is kept alive by the posted task or the scheduled look, which hold
    // it strongly.
    auto wait = std::make_shared<std::function<void(int)>>();
    *wait = [weak = weak_from_this(), request = std::move(request),
                weakWait = std::weak_ptr<std::function<void(int)>>(wait)](int looks) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // Running out of looks does not drop the request; it runs even though the channel is still
        // down. If relayControlLooks were 3, looks 0, 1 and 2 would each schedule another and look
        // 3 would run it, after three intervals.
        if (looks >= relayControlLooks || self->environment_.relayClient->isControlConnected()) {
            request();
            return;
        }
        auto next = weakWait.lock();
        if (!next) {
            return;
        }
        // Kept here, so the look runs whoever else lets go of it.
        auto look = self->environment_.scheduler->schedule(
            relayControlLookInterval, self->environment_.queue, [next, looks] { (*next)(looks + 1); });
        {
            MutexLock lock(self->mutex_);
            std::swap(self->relayWaitTimer_, look);
        } // the previous look is let go of outside the lock
    };
    environment_.queue->post([wait] { (*wait)(0); });
}

void ControllerConnector::requestRelayTunnel(
    std::uint64_t number, const std::string& targetDeviceID, const std::optional<std::string>& passphrase)
{
    // The wait for the control channel may have outlasted the attempt, and then no tunnel is asked
    // for.
    if (!isCurrentNumber(number)) {
        return;
    }
    environment_.relayClient->requestTunnel(
        targetDeviceID, [weak = weak_from_this(), number, passphrase](RelayClient::TunnelResult result) {
            auto self = weak.lock();
            const auto owner = self ? self->owner() : nullptr;
            // Checked again when the answer arrives, so that a late error is not reported against
            // a newer attempt.
            if (!owner || !owner->isCurrentNumber(number)) {
                return;
            }
            if (auto* error = std::get_if<Error>(&result)) {
                owner->relayAttemptFailed(number, *error);
                return;
            }
            self->joinRelayTunnel(number, std::get<RelayClient::TunnelGrant>(result), passphrase);
        });
}

void ControllerConnector::joinRelayTunnel(
    std::uint64_t number, const RelayClient::TunnelGrant& grant, const std::optional<std::string>& passphrase)
{
    if (const auto owner = this->owner()) {
        owner->relayTunnelOpening();
    }
    environment_.relayClient->openRelayTunnel(grant.tunnelID, grant.sessionToken, RelayControlPacket::controllerRole,
        [weak = weak_from_this(), number, passphrase](const RelayClient::OpenTunnelResult& opened) {
            auto self = weak.lock();
            const auto owner = self ? self->owner() : nullptr;
            const auto* transport = std::get_if<std::shared_ptr<SessionTransport>>(&opened);
            if (!owner || !owner->isCurrentNumber(number)) {
                if (transport) {
                    (*transport)->close(); // a late tunnel of an attempt no longer current
                }
                return;
            }
            if (!transport) {
                owner->relayAttemptFailed(number, std::get<Error>(opened));
                return;
            }
            // The empty setup has no fall-back and no host: a relay attempt gets no readiness
            // limit, its failure goes straight to the owner, and startControllerSession leaves the
            // remembered address alone.
            self->performHandshake(*transport, ConnectionMode::relayWAN, passphrase, {}, number);
        });
}

// --- The attempt's handshake.

void ControllerConnector::performHandshake(const std::shared_ptr<SessionTransport>& transport, ConnectionMode mode,
    const std::optional<std::string>& passphrase, ControllerAttempt::Setup setup,
    std::optional<std::uint64_t> relayNumber)
{
    const auto owner = this->owner();
    if (!owner) {
        transport->close();
        return;
    }
    // Installing comes before the attempt is created, because its handlers compare this number and
    // transport with the owner's current ones. On 0 the owner has already closed the transport, so
    // returning is enough.
    setup.number = owner->installAttempt(transport, relayNumber);
    if (setup.number == 0) {
        return;
    }
    setup.mode = mode;
    setup.passphrase = passphrase;
    auto attempt = ControllerAttempt::create(
        shared_from_this(), owner, transport, std::move(setup), handshakeEnvironment(passphrase));
    // The handlers must be in place before the hello or start() below, or an early state change or
    // frame would find nobody listening.
    wireAttempt(attempt, transport);
    if (relayNumber) {
        // A relay tunnel is open already.
        scheduleAnswerLimit(attempt, ControllerHandshake::Phase::helloSent);
        attempt->handshake().sendHello();
    } else {
        // A direct connection sends its hello later, from handleState, once the transport reports
        // ready.
        transport->start();
    }
}

void ControllerConnector::wireAttempt(
    const std::shared_ptr<ControllerAttempt>& attempt, const std::shared_ptr<SessionTransport>& transport)
{
    // The three handlers hold the attempt strongly and keep it alive as long as the transport
    // keeps them. The attempt in turn holds the transport weakly, which avoids a cycle.
    transport->setOnStateChange(
        [attempt](ConnectionState state, const std::optional<Error>& error) { attempt->handleState(state, error); });
    // Only an attempt with somewhere else to go gets this limit; for others, missing it would lead
    // nowhere. The timer holds the attempt weakly and does nothing if it has ended.
    if (attempt->setup().fallsBack()) {
        environment_.scheduler->schedule(
            directReadinessLimit, environment_.queue, [weakAttempt = std::weak_ptr<ControllerAttempt>(attempt)] {
                if (auto later = weakAttempt.lock()) {
                    later->readinessLimitReached();
                }
            });
    }
    transport->setOnFrame([attempt](WireFrameKind kind, const Bytes& payload) { attempt->handleFrame(kind, payload); });
    transport->setOnClose([attempt](const std::optional<Error>& error) { attempt->handleClose(error); });
}

ControllerHandshakeEnvironment ControllerConnector::handshakeEnvironment(
    const std::optional<std::string>& passphrase) const
{
    ControllerHandshakeEnvironment environment;
    environment.identity = environment_.identity;
    environment.deviceName = environment_.settings->deviceDisplayName.get();
    environment.osVersion = environment_.osVersion;
    environment.passphrase = passphrase;
    environment.audit = [logger = environment_.auditLogger](SecurityAuditEvent::Severity severity, std::string category,
                            std::string message, std::optional<std::string> peerID) {
        logger->log(severity, std::move(category), std::move(message), std::move(peerID));
    };
    std::vector<std::pair<std::string, std::string>> pins;
    {
        // The pins are copied into the look-up below, so it needs no lock when the handshake calls
        // it, and a later connect that replaces pinnedKeys_ does not change the keys of an attempt
        // under way.
        MutexLock lock(mutex_);
        pins = pinnedKeys_;
        environment.targetDeviceID = remembered_.targetDeviceID;
    }
    environment.pinnedKey = [pins = std::move(pins)](const std::string& deviceID) -> std::optional<std::string> {
        const auto wanted = asciiUppercased(deviceID);
        // If two saved devices share an id, the first one's key is used.
        for (const auto& [id, key] : pins) {
            if (id == wanted) {
                return key;
            }
        }
        return std::nullopt;
    };
    return environment;
}

// --- What the attempts ask.

bool ControllerConnector::isCurrentNumber(std::uint64_t number) const
{
    const auto owner = this->owner();
    return owner && owner->isCurrentNumber(number);
}

void ControllerConnector::scheduleAnswerLimit(
    const std::shared_ptr<ControllerAttempt>& attempt, ControllerHandshake::Phase phase)
{
    // Nothing is cancelled when the host answers in time: the phase travels with the timer, and
    // answerLimitReached ignores it once the handshake has moved past that phase.
    environment_.scheduler->schedule(environment_.answerTimeLimit, environment_.queue,
        [weakAttempt = std::weak_ptr<ControllerAttempt>(attempt), phase] {
            if (auto later = weakAttempt.lock()) {
                later->answerLimitReached(phase);
            }
        });
}

std::shared_ptr<ActiveSession> ControllerConnector::startControllerSession(
    const std::shared_ptr<ControllerAttempt>& attempt, const std::shared_ptr<SessionCipherProtocol>& cipher,
    const VerifiedHost& host, const HandshakeResult& result)
{
    const auto owner = this->owner();
    if (!owner) {
        return nullptr;
    }
    Remembered target = remembered();
    const auto& setup = attempt->setup();
    // Only a direct attempt that reached an address other than the remembered one changes what is
    // remembered.
    if (setup.mode == ConnectionMode::directLAN && !setup.host.empty() && target.directHost != setup.host) {
        // The device was reached at one of its other addresses: that one is saved, and tried
        // first when reconnecting.
        std::vector<std::string> others;
        for (auto& other : target.fallbackHosts) {
            if (other != setup.host) {
                others.push_back(std::move(other));
            }
        }
        // The former first address is kept as the first fall-back. With A remembered and {B, C}
        // after it, an answer from B leaves {C}, then {A, C}, and B becomes the direct host.
        if (target.directHost) {
            others.insert(others.begin(), *target.directHost);
        }
        target.directHost = setup.host;
        target.directPort = setup.port;
        target.fallbackHosts = std::move(others);
        // Only the address fields are written back; the device ID and passphrase stay as they are.
        MutexLock lock(mutex_);
        remembered_.directHost = target.directHost;
        remembered_.directPort = target.directPort;
        remembered_.fallbackHosts = target.fallbackHosts;
    }
    ControllerSessionStart start;
    start.number = setup.number;
    start.transport = attempt->transport();
    start.mode = setup.mode;
    start.cipher = cipher;
    start.host = host;
    start.result = result;
    start.directHost = target.directHost;
    start.directPort = target.directPort;
    // The owner may return no session when the attempt is no longer current, and the attempt then
    // has none to pass frames to.
    return owner->startControllerSession(start);
}

} // namespace zr
