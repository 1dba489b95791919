#include "Session/RemoteSessionEngine.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

#include "Localization/L10n.h"
#include "Models/TxtRecord.h"
#include "Network/FrameTransport.h"
#include "Network/TransportError.h"
#include "Platform/LocalIPv4Address.h"
#include "Security/CryptoError.h"
#include "Session/ControllerAttempt.h"
#include "Session/ControllerTarget.h"
#include "Session/HostConnection.h"
#include "Session/HostVideoSender.h"
#include "Support/Base64.h"
#include "Support/Json.h"
#include "Support/Log.h"
#include "Support/OsVersion.h"
#include "Support/Text.h"
#include "Support/Uuid.h"
#include "Support/VideoPathProbe.h"

namespace zr {

namespace {

const Log log("session.engine");

using Severity = SecurityAuditEvent::Severity;

// A silent peer and one that does not read what it is sent end the same way.
constexpr std::string_view stalledReason = "Connection stalled (>10s silent) \u2014 auto-reconnecting";

// Until the application gives a clipboard, there is none to keep in step.
class NoPasteboard final : public Pasteboard {
public:
    std::int64_t changeCount() override { return 0; }
    std::optional<std::string> text() override { return std::nullopt; }
    void setText(const std::string&) override { }
};

std::string label(std::string_view suffix)
{
    return std::string(RemoteSessionEngine::queuePrefix) + std::string(suffix);
}

} // namespace

std::uint64_t RemoteSessionEngine::maxFileSizeBytes(std::int64_t maxFileSizeMB)
{
    constexpr std::uint64_t mebibyte = 1'048'576;
    const auto megabytes = static_cast<std::uint64_t>(std::max<std::int64_t>(maxFileSizeMB, 1));
    if (megabytes > std::numeric_limits<std::uint64_t>::max() / mebibyte) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return megabytes * mebibyte;
}

std::shared_ptr<RemoteSessionEngine> RemoteSessionEngine::create(std::shared_ptr<DeviceIdentityManager> identity,
    std::shared_ptr<SettingsStore> settings, std::shared_ptr<DeviceStore> deviceStore,
    std::shared_ptr<SecurityAuditLogger> auditLogger, std::shared_ptr<AnalyticsTracker> analytics,
    std::shared_ptr<AuthRateLimiter> rateLimiter, RemoteSessionPlatform platform)
{
    std::shared_ptr<RemoteSessionEngine> engine(
        new RemoteSessionEngine(std::move(identity), std::move(settings), std::move(deviceStore),
            std::move(auditLogger), std::move(analytics), std::move(rateLimiter), std::move(platform)));
    engine->construct();
    return engine;
}

RemoteSessionEngine::RemoteSessionEngine(std::shared_ptr<DeviceIdentityManager> identity,
    std::shared_ptr<SettingsStore> settings, std::shared_ptr<DeviceStore> deviceStore,
    std::shared_ptr<SecurityAuditLogger> auditLogger, std::shared_ptr<AnalyticsTracker> analytics,
    std::shared_ptr<AuthRateLimiter> rateLimiter, RemoteSessionPlatform platform)
    : identity_(std::move(identity))
    , settings_(std::move(settings))
    , deviceStore_(std::move(deviceStore))
    , auditLogger_(std::move(auditLogger))
    , analytics_(std::move(analytics))
    , rateLimiter_(std::move(rateLimiter))
    , platform_(std::move(platform))
    , pool_(platform_.pool != nullptr ? *platform_.pool : IoPool::shared())
{
    if (!platform_.clock) {
        platform_.clock = SystemClock::shared();
    }
    if (!platform_.scheduler) {
        platform_.scheduler = std::make_shared<AsioScheduler>(pool_);
    }
    if (!platform_.pasteboard) {
        platform_.pasteboard = std::make_shared<NoPasteboard>();
    }
    if (!platform_.localIPv4Address) {
        platform_.localIPv4Address = [] { return zr::localIPv4Address(); };
    }
    if (!platform_.translate) {
        platform_.translate = [](std::string_view key) {
            for (const auto& entry : englishStrings()) {
                if (entry.key == key) {
                    return std::string(entry.text);
                }
            }
            return std::string(key);
        };
    }
    if (platform_.osVersion.empty()) {
        platform_.osVersion = operatingSystemDescription(platform_.osRelease);
    }
    if (!platform_.mainDisplay) {
        platform_.mainDisplay = [factory = platform_.capture.sourceFactory]() -> std::optional<DisplayDescription> {
            if (!factory) {
                return std::nullopt;
            }
            try {
                auto source = factory();
                return source ? source->display() : std::nullopt;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
    }
}

void RemoteSessionEngine::construct()
{
    listenerQueue_ = SerialQueue::create(label("listener"), pool_);
    sessionQueue_ = SerialQueue::create(label("session"), pool_);
    inputInjector_ = std::make_unique<InputInjector>(platform_.inputDevice);
    videoSender_ = HostVideoSender::create(platform_.clock);
    // After a stall the peer is shown the present screen first, as a keyframe.
    videoSender_->setOnStallEnded([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (const auto capture = self ? self->readLocked(self->captureEngine_) : nullptr) {
            capture->requestFreshKeyframe();
        }
    });
    lastRemoteActivityAt_ = platform_.clock->monotonicNow();
    frameCountWindowStart_ = lastRemoteActivityAt_;

    currentQuality_ = settings_->defaultQuality.get();
    enableClipboardSync_ = settings_->clipboardSyncEnabled.get();

    std::weak_ptr<RemoteSessionEngine> weak = weak_from_this();
    FileTransferManager::Options transferOptions;
    transferOptions.mainQueue = platform_.mainQueue;
    transferOptions.destinationDirectory = platform_.downloadFolder;
    transferOptions.maxFileSizeBytesProvider
        = [settings = settings_] { return maxFileSizeBytes(settings->maxFileSizeMB.get()); };
    transferOptions.clock = platform_.clock;
    fileTransfer_ = FileTransferManager::create(std::move(transferOptions));
    clipboard_ = ClipboardManager::create(
        platform_.mainQueue, platform_.pasteboard, platform_.scheduler, SerialQueue::create(label("clipboard"), pool_));

    RelayClient::Options relayOptions;
    relayOptions.mainQueue = platform_.mainQueue;
    relayOptions.settings = [settings = settings_] {
        RelaySettings relay;
        relay.relayEnabled = settings->relayEnabled.get();
        relay.relayHost = settings->relayHost.get();
        relay.relayPort = settings->relayPort.get();
        relay.relayUseTLS = settings->relayUseTLS.get();
        relay.deviceDisplayName = settings->deviceDisplayName.get();
        relay.hostAlias = settings->hostAlias.get();
        return relay;
    };
    relayOptions.identity = [identity = identity_] {
        return RelayDeviceIdentity{identity->deviceID(), identity->publicKeyBase64()};
    };
    relayOptions.systemEvents = platform_.systemEvents;
    relayOptions.clock = platform_.clock;
    relayOptions.scheduler = platform_.scheduler;
    relayOptions.osRelease = platform_.osRelease;
    relayOptions.pool = &pool_;
    relayClient_ = RelayClient::create(std::move(relayOptions));

    fileTransfer_->setSendPayload([weak](SessionPayloadKind kind, Bytes payload, PayloadSent sent) {
        if (auto self = weak.lock()) {
            self->sendSealed(kind, payload, std::move(sent));
        } else if (sent) {
            sent(Error(TransportError::closed()));
        }
    });
    clipboard_->setOnLocalClipboardChanged([weak, clock = platform_.clock](const std::string& text) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            std::lock_guard lock(self->sessionLock_);
            if (!self->enableClipboardSync_ || self->stateCopy_ != DeviceStatus::connected) {
                return;
            }
        }
        try {
            self->sendEncrypted(SessionPayloadKind::clipboardText,
                json::encode(ClipboardMessage{text, clock->now().secondsSince1970()}));
        } catch (const json::JsonError&) {
            // dropped
        }
    });
    relayClient_->setOnIncomingRelayTunnel([weak](const std::string& tunnelID, const std::string& token) {
        if (auto self = weak.lock()) {
            self->handleIncomingRelayTunnel(tunnelID, token);
        }
    });

    installWakeAndNetworkObservers();
}

RemoteSessionEngine::~RemoteSessionEngine()
{
    if (wakeObserver_ && platform_.systemEvents) {
        platform_.systemEvents->removeWakeObserver(*wakeObserver_);
    }
    if (pathMonitorStarted_ && platform_.pathMonitor) {
        platform_.pathMonitor->cancel();
    }
    if (listener_) {
        listener_->cancel();
    }
    if (publisher_) {
        publisher_->withdraw();
    }
}

void RemoteSessionEngine::installWakeAndNetworkObservers()
{
    std::weak_ptr<RemoteSessionEngine> weak = weak_from_this();
    if (platform_.systemEvents) {
        wakeObserver_ = platform_.systemEvents->addWakeObserver([weak] {
            if (auto self = weak.lock()) {
                self->handleSystemWakeOrNetworkSwitch(std::chrono::milliseconds(2500));
            }
        });
    }
    if (platform_.pathMonitor) {
        platform_.pathMonitor->start(sessionQueue_, [weak](const NetworkPath& path) {
            if (auto self = weak.lock()) {
                self->networkPathChanged(path);
            }
        });
        pathMonitorStarted_ = true;
    }
}

void RemoteSessionEngine::onMain(Task task)
{
    platform_.mainQueue->post([weak = weak_from_this(), task = std::move(task)] {
        if (const auto self = weak.lock()) { // kept alive while the task runs
            task();
        }
    });
}

void RemoteSessionEngine::publishStatus(const ConnectionStatus& status)
{
    connectionStatus.set(status);
    connectionStatusDetail.set(connectionStatusFixedText(status));
}

ConnectionStatus RemoteSessionEngine::reconnectingStatus(int attempt)
{
    return {ConnectionStatusCode::reconnecting, {std::to_string(attempt), std::to_string(maxReconnectAttempts)}};
}

void RemoteSessionEngine::audit(
    Severity severity, std::string category, std::string message, std::optional<std::string> peerID)
{
    auditLogger_->log(severity, std::move(category), std::move(message), std::move(peerID));
}

// --- Public variables.

QualityPreset RemoteSessionEngine::currentQuality() const
{
    return readLocked(currentQuality_);
}

void RemoteSessionEngine::setCurrentQuality(QualityPreset preset)
{
    writeLocked(currentQuality_, preset);
}

bool RemoteSessionEngine::allowControlInput() const
{
    return readLocked(allowControlInput_);
}

void RemoteSessionEngine::setAllowControlInput(bool allow)
{
    writeLocked(allowControlInput_, allow);
}

bool RemoteSessionEngine::enableClipboardSync() const
{
    return readLocked(enableClipboardSync_);
}

void RemoteSessionEngine::setEnableClipboardSync(bool enable)
{
    writeLocked(enableClipboardSync_, enable);
}

std::uint16_t RemoteSessionEngine::listeningPort() const
{
    return readLocked(listeningPort_);
}

DeviceStatus RemoteSessionEngine::workingConnectionState() const
{
    return readLocked(stateCopy_);
}

RemoteSessionEngine::Role RemoteSessionEngine::workingRole() const
{
    return readLocked(roleCopy_);
}

int RemoteSessionEngine::videoFramesInFlight() const
{
    return videoSender_->inFlight();
}

// --- Host agent.

std::optional<std::string> RemoteSessionEngine::localIPv4Address()
{
    return zr::localIPv4Address();
}

void RemoteSessionEngine::startHostAgent()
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
    {
        std::lock_guard lock(sessionLock_);
        listeningPort_ = 0;
    }
    const std::uint64_t generation = ++listenerGeneration_;
    if (settings_->relayEnabled.get()) {
        relayClient_->start();
    } else {
        relayClient_->stop();
    }
    if (!settings_->allowIncomingConnections.get()) {
        onMain([this] { isHostListenerRunning.set(false); });
        return;
    }

    const std::uint16_t settingPort = settings_->directListenPort.get();
    const std::uint16_t port = settingPort != 0 ? settingPort : defaultListenPort;
    listener_ = TcpListener::create(port, listenerQueue_, pool_, platform_.scheduler);

    if (platform_.servicePublisher) {
        const std::string name = settings_->deviceDisplayName.get();
        ServiceAdvertisement advertisement;
        advertisement.name = name;
        advertisement.type = std::string(serviceType);
        advertisement.port = port;
        advertisement.txt.add("id", identity_->deviceID());
        advertisement.txt.add("name", name);
        advertisement.txt.add("os", platform_.osVersion);
        advertisement.txt.add("port", std::to_string(settingPort));
        advertisement.txt.add("ip", platform_.localIPv4Address().value_or(""));
        // Published once the port is bound: a listener that cannot start is never advertised.
        advertisement_ = std::move(advertisement);
    }

    std::weak_ptr<RemoteSessionEngine> weak = weak_from_this();
    std::weak_ptr<TcpListener> weakListener = listener_;
    listener_->start(
        [weak, pool = &pool_](boost::asio::ip::tcp::socket socket) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            auto transport = FrameTransport::create(std::move(socket), label("host.conn"), *pool);
            self->handleIncomingHostTransport(transport, ConnectionMode::directLAN, false);
        },
        [weak, weakListener, generation](TcpListener::State state, const std::optional<Error>& error) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            if (state == TcpListener::State::ready) {
                if (auto listener = weakListener.lock()) {
                    const auto bound = listener->port();
                    std::lock_guard lock(self->sessionLock_);
                    if (generation == self->listenerGeneration_.load()) {
                        self->listeningPort_ = bound;
                    }
                }
            }
            std::optional<std::string> failure;
            if (state == TcpListener::State::failed) {
                failure = error ? error->description() : std::string("unknown error");
            }
            self->onMain([self = self.get(), generation, state, failure] {
                self->listenerStateChanged(generation, state, failure);
            });
        });
    audit(Severity::info, "agent", "Host agent listening on port " + std::to_string(settingPort));
}

void RemoteSessionEngine::listenerStateChanged(
    std::uint64_t generation, TcpListener::State state, const std::optional<std::string>& failure)
{
    if (generation != listenerGeneration_) {
        return; // a replaced listener's report changes nothing
    }
    isHostListenerRunning.set(state == TcpListener::State::ready);
    if (state == TcpListener::State::ready) {
        if (advertisement_ && !publisher_ && platform_.servicePublisher) {
            publisher_ = platform_.servicePublisher();
            if (publisher_) {
                publisher_->publish(*advertisement_, [](const std::string&) {});
            }
        }
        return;
    }
    // Advertised only while listening.
    if (publisher_) {
        publisher_->withdraw();
        publisher_.reset();
    }
    if (failure) {
        audit(Severity::warning, "agent", "Direct listener start failed: " + *failure);
    }
}

void RemoteSessionEngine::stopHostAgent()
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
    ++listenerGeneration_;
    {
        std::lock_guard lock(sessionLock_);
        listeningPort_ = 0;
    }
    relayClient_->stop();
    onMain([this] { isHostListenerRunning.set(false); });
}

void RemoteSessionEngine::handleIncomingRelayTunnel(const std::string& tunnelID, const std::string& token)
{
    if (!settings_->allowIncomingConnections.get()) {
        return;
    }
    relayClient_->openRelayTunnel(tunnelID, token, RelayControlPacket::hostRole,
        [weak = weak_from_this()](const RelayClient::OpenTunnelResult& result) {
            auto self = weak.lock();
            if (!self) {
                if (auto* transport = std::get_if<std::shared_ptr<SessionTransport>>(&result)) {
                    (*transport)->close();
                }
                return;
            }
            if (auto* transport = std::get_if<std::shared_ptr<SessionTransport>>(&result)) {
                self->handleIncomingHostTransport(*transport, ConnectionMode::relayWAN, true);
            } else {
                // Counted per minute as coming from the relay, which may announce tunnels without end.
                self->auditLogger_->log(Severity::warning, "relay",
                    "Failed to join incoming relay tunnel: " + std::get<Error>(result).description(), std::nullopt,
                    std::string("relay"));
            }
        });
}

void RemoteSessionEngine::handleIncomingHostTransport(
    const std::shared_ptr<SessionTransport>& transport, ConnectionMode mode, bool alreadyStarted)
{
    if (!settings_->allowIncomingConnections.get()) {
        transport->close();
        return;
    }
    auto frames = std::dynamic_pointer_cast<FrameTransport>(transport);
    // A relay tunnel's peer is known only by its tunnel; they all come from the relay.
    const std::string source = frames && mode == ConnectionMode::directLAN ? frames->host() : "relay";
    auto slot = handshakeSlots_->take(source);
    if (!slot) {
        log.info("refusing a connection: too many handshakes in progress");
        if (frames) {
            frames->closeNow(); // nothing to deliver: the descriptor goes at once
        } else {
            transport->close();
        }
        return;
    }
    std::weak_ptr<RemoteSessionEngine> weak = weak_from_this();
    HostHandshakeEnvironment environment;
    environment.identity = identity_;
    environment.limiter = rateLimiter_;
    environment.proofsBySource = proofsBySource_;
    environment.proofsOfHost = proofsOfHost_;
    environment.source = source;
    environment.approvalsBySource = approvalsBySource_;
    environment.clock = platform_.clock;
    // Repeats are counted per source address: a guesser may announce a new identity each time.
    environment.audit = [logger = auditLogger_, source](Severity severity, std::string category, std::string message,
                            std::optional<std::string> peerID) {
        logger->log(severity, std::move(category), std::move(message), std::move(peerID), source);
    };
    environment.isTrusted = [store = deviceStore_](const std::string& deviceID, const std::string& key) {
        return store->isTrusted(deviceID, key);
    };
    environment.hostDeviceName = [settings = settings_] { return settings->deviceDisplayName.get(); };
    environment.hostOSVersion = platform_.osVersion;

    auto connection = HostConnection::create(shared_from_this(), transport, mode, std::move(environment));
    transport->setOnFrame(
        [connection](WireFrameKind kind, const Bytes& payload) { connection->handleFrame(kind, payload); });
    transport->setOnClose([connection](const std::optional<Error>& error) { connection->handleClose(error); });

    if (frames) {
        frames->setMaxIncomingFrameBytes(HostHandshake::maxHandshakeFrameBytes);
    }
    auto deadline = platform_.scheduler->schedule(platform_.handshakeTimeLimit, sessionQueue_,
        [weak, weakConnection = std::weak_ptr<HostConnection>(connection)] {
            if (auto self = weak.lock()) {
                self->handshakeDeadline(weakConnection);
            }
        });
    connection->holdHandshakeSlot(std::move(slot), std::move(deadline));
    if (!alreadyStarted && frames) {
        frames->start();
    }
}

void RemoteSessionEngine::handshakeDeadline(const std::weak_ptr<HostConnection>& weakConnection)
{
    auto connection = weakConnection.lock();
    if (!connection) {
        return;
    }
    const auto phase = connection->handshake().phase();
    if (phase == HostHandshake::Phase::new_ || phase == HostHandshake::Phase::challenged) {
        log.info("closing a connection that did not finish its handshake in time");
        connection->closeConnection();
    }
}

// --- Approval.

void RemoteSessionEngine::awaitApproval(
    const std::shared_ptr<HostConnection>& connection, const IncomingConnectionRequest& request)
{
    std::shared_ptr<HostConnection> displaced;
    {
        std::lock_guard lock(sessionLock_);
        displaced = std::exchange(pendingApproval_, connection);
    }
    if (displaced) {
        displaced->handshake().answerApproval(false, false);
    }
    onMain([this, request] { pendingIncomingRequest.set(request); });
}

void RemoteSessionEngine::respondToIncomingRequest(bool approved, bool rememberTrust)
{
    std::shared_ptr<HostConnection> waiting;
    {
        std::lock_guard lock(sessionLock_);
        waiting = std::exchange(pendingApproval_, nullptr);
    }
    onMain([this] { pendingIncomingRequest.set(std::nullopt); });
    if (waiting) {
        waiting->handshake().answerApproval(approved, rememberTrust);
    }
}

bool RemoteSessionEngine::closedForNotReading(const std::optional<Error>& error)
{
    const auto* transportError = error ? error->as<TransportError>() : nullptr;
    return transportError != nullptr && transportError->code() == TransportError::Code::sendBudgetExceeded;
}

void RemoteSessionEngine::connectionClosed(const std::shared_ptr<HostConnection>& connection, bool stalled)
{
    bool withdrawn = false;
    {
        std::lock_guard lock(sessionLock_);
        if (pendingApproval_ == connection) {
            pendingApproval_.reset();
            withdrawn = true;
        }
    }
    connection->handshake().withdraw();
    if (withdrawn) {
        const auto id = connection->requestID();
        onMain([this, id] {
            if (pendingIncomingRequest.value() && pendingIncomingRequest.value()->id == id) {
                pendingIncomingRequest.set(std::nullopt);
            }
        });
    }
    if (auto transport = connection->transport()) {
        if (const auto session = activeSessionOf(transport.get())) {
            cleanupActiveSession(stalled ? std::string(stalledReason) : "Peer disconnected", false, session);
        }
    }
}

bool RemoteSessionEngine::isActiveTransport(const SessionTransport* transport) const
{
    std::lock_guard lock(sessionLock_);
    return activeTransport_ && activeTransport_.get() == transport;
}

std::optional<std::uint64_t> RemoteSessionEngine::activeSessionOf(const SessionTransport* transport) const
{
    std::lock_guard lock(sessionLock_);
    if (activeTransport_ && activeTransport_.get() == transport) {
        return sessionNumber_;
    }
    return std::nullopt;
}

bool RemoteSessionEngine::touchRemoteActivity(const SessionTransport* transport)
{
    const auto now = platform_.clock->monotonicNow();
    std::lock_guard lock(sessionLock_);
    if (!activeTransport_ || activeTransport_.get() != transport) {
        return false;
    }
    lastRemoteActivityAt_ = now;
    return true;
}

// --- Session start and streaming.

CaptureSize RemoteSessionEngine::mainDisplaySize() const
{
    const auto display = platform_.mainDisplay();
    if (!display) {
        return {};
    }
    const auto fit = [](std::int64_t value) {
        return static_cast<int>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<int>::max()));
    };
    return {fit(display->width), fit(display->height)};
}

SessionRecord RemoteSessionEngine::startedSessionRecord(const std::string& peerID, const std::string& peerName,
    SessionRecord::SessionDirection direction, ConnectionMode mode) const
{
    SessionRecord record;
    record.id = Uuid::random();
    record.remoteDeviceID = peerID;
    record.remoteDeviceName = peerName;
    record.direction = direction;
    record.mode = mode;
    record.startedAt = platform_.clock->now();
    record.status = "active";
    return record;
}

void RemoteSessionEngine::acceptHostSession(const std::shared_ptr<SessionTransport>& transport,
    const std::shared_ptr<SessionCipherProtocol>& cipher, const HandshakeHello& hello, ConnectionMode mode,
    bool rememberTrust)
{
    bool replacing = false;
    {
        std::lock_guard lock(sessionLock_);
        replacing = activeTransport_ && activeTransport_ != transport;
    }
    if (replacing) {
        // The active session ends through the one teardown; its controller is told why, so
        // that it does not take the close for a dropped link and come back to replace this one.
        endSessionTellingPeer("Replaced by a new incoming session");
    }

    const CaptureSize screen = mainDisplaySize();
    const bool jpeg = hello.protocolVersion == 2;
    SessionRecord record
        = startedSessionRecord(hello.deviceID, hello.deviceName, SessionRecord::SessionDirection::incoming, mode);
    bool clipboardOn = false;
    {
        std::lock_guard lock(sessionLock_);
        beginSessionLocked();
        activeTransport_ = transport;
        activeCipher_ = cipher;
        activeUsesJPEG_ = jpeg;
        manualDisconnect_ = false;
        roleCopy_ = Role::host;
        peerIDCopy_ = hello.deviceID;
        peerNameCopy_ = hello.deviceName;
        activeSessionRecord_ = record;
        clipboardOn = enableClipboardSync_;
    }
    videoSender_->reset();
    inputInjector_->setEnabled(true);

    if (rememberTrust) {
        onMain([this, hello] {
            // The hello says what the controller runs, never its architecture.
            deviceStore_->markTrusted(hello.deviceID, hello.deviceName, base64::encode(hello.identityPublicKey),
                hello.osVersion.empty() ? std::string("macOS") : hello.osVersion, std::string());
        });
    }

    HandshakeResult result;
    result.accepted = true;
    result.screenWidth = screen.width;
    result.screenHeight = screen.height;
    result.sessionID = Uuid::random().string();
    result.tokenExpiresAt = platform_.clock->now().secondsSince1970() + 3600;
    std::weak_ptr<RemoteSessionEngine> weak = weak_from_this();
    std::weak_ptr<SessionTransport> weakTransport = transport;
    transport->sendJSON(WireFrameKind::handshakeResult, result, [weak, weakTransport](const std::optional<Error>&) {
        auto self = weak.lock();
        auto sent = weakTransport.lock();
        if (!self || !sent || !self->isActiveTransport(sent.get())) {
            return; // the session ended before its start finished
        }
        self->startScreenCaptureForHost(sent);
        self->platform_.scheduler->schedule(keyframeDelayAfterStart, self->sessionQueue_, [weak] {
            auto later = weak.lock();
            if (!later) {
                return;
            }
            std::shared_ptr<ScreenCaptureEngine> capture;
            {
                std::lock_guard lock(later->sessionLock_);
                capture = later->captureEngine_;
            }
            if (capture) {
                capture->requestKeyframe();
            }
        });
    });

    onMain([this, record] { deviceStore_->recordSession(record); });
    audit(Severity::info, "session", "Authorized incoming session started (SAS " + cipher->sasCode() + ")",
        hello.deviceID);

    {
        std::lock_guard lock(sessionLock_);
        stateCopy_ = DeviceStatus::connected;
    }
    const std::string resolution = std::to_string(screen.width) + "\u00d7" + std::to_string(screen.height);
    onMain([this, hello, mode, resolution, sas = cipher->sasCode()] {
        activeRole.set(Role::host);
        activePeerID.set(hello.deviceID);
        activePeerName.set(hello.deviceName);
        connectionState.set(DeviceStatus::connected);
        SessionTelemetry value = telemetry.value();
        value.sasCode = sas;
        value.mode = mode;
        value.encrypted = true;
        value.resolution = resolution;
        telemetry.set(value);
    });
    if (clipboardOn) {
        clipboard_->start();
    }

    // A connection that closed while it was being admitted had its close seen before it
    // became the active one.
    if (auto framed = std::dynamic_pointer_cast<FramedTransportBase>(transport); framed && framed->isClosed()) {
        if (const auto session = activeSessionOf(transport.get())) {
            cleanupActiveSession("Peer disconnected", false, session);
        }
    }
}

void RemoteSessionEngine::startScreenCaptureForHost(const std::shared_ptr<SessionTransport>& transport)
{
    std::weak_ptr<RemoteSessionEngine> weak = weak_from_this();
    auto capture = ScreenCaptureEngine::create(
        [weak](const EncodedVideoFrame& frame) {
            if (auto self = weak.lock()) {
                self->sendEncodedVideoFrame(frame);
                self->recordSentFrame();
            }
        },
        [weak](const Error& error) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            const std::string text = error.description();
            self->audit(Severity::warning, "capture", text);
            self->onMain([self = self.get(), text] { self->lastErrorMessage.set(text); });
        },
        platform_.capture);
    capture->setRoomCheck([sender = std::weak_ptr<HostVideoSender>(videoSender_)](int framesInPipeline) {
        const auto held = sender.lock();
        return !held || held->hasRoom(framesInPipeline);
    });
    QualityPreset preset{};
    bool jpeg = false;
    std::shared_ptr<ScreenCaptureEngine> previous;
    {
        std::lock_guard lock(sessionLock_);
        if (activeTransport_ != transport) {
            return;
        }
        previous = std::exchange(captureEngine_, capture);
        preset = currentQuality_;
        jpeg = activeUsesJPEG_;
    }
    if (previous) {
        previous->stop();
    }
    capture->start(preset, jpeg, [weak, jpeg](const std::optional<Error>& error, CaptureSize size) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (error) {
            const std::string text = error->description();
            self->audit(Severity::warning, "capture", "ScreenCaptureKit unavailable: " + text);
            self->onMain([self = self.get(), text] { self->lastErrorMessage.set(text); });
            return;
        }
        self->onMain([self = self.get(), size, jpeg] {
            SessionTelemetry value = self->telemetry.value();
            value.resolution = std::to_string(size.width) + "\u00d7" + std::to_string(size.height);
            value.activeCodec = jpeg ? "JPEG (Web/Win)" : "H.264 HW";
            self->telemetry.set(value);
        });
    });
}

void RemoteSessionEngine::sendEncodedVideoFrame(const EncodedVideoFrame& frame)
{
    std::shared_ptr<SessionTransport> transport;
    std::shared_ptr<SessionCipherProtocol> cipher;
    {
        std::lock_guard lock(sessionLock_);
        transport = activeTransport_;
        cipher = activeCipher_;
    }
    if (!transport || !cipher) {
        return;
    }
    videoSender_->send(frame, *transport, *cipher, packetSendLock_);
}

// --- Sealed payloads.

void RemoteSessionEngine::sendEncrypted(SessionPayloadKind kind, ByteView payload)
{
    sendSealed(kind, payload, nullptr);
}

void RemoteSessionEngine::sendSealed(SessionPayloadKind kind, ByteView payload, SendCompletion sent)
{
    std::shared_ptr<SessionTransport> transport;
    std::shared_ptr<SessionCipherProtocol> cipher;
    {
        std::lock_guard lock(sessionLock_);
        transport = activeTransport_;
        cipher = activeCipher_;
    }
    if (!transport || !cipher) {
        if (sent) {
            sent(Error(TransportError::closed()));
        }
        return;
    }
    std::optional<std::string> failure;
    {
        std::lock_guard sendLock(packetSendLock_);
        Bytes packet;
        try {
            packet = cipher->seal(kind, payload);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!failure) {
            transport->send(WireFrameKind::encryptedPacket, std::move(packet), std::move(sent));
            return;
        }
    }
    if (failure) {
        audit(Severity::warning, "crypto", "Failed to seal packet: " + *failure);
        if (sent) {
            sent(Error(std::runtime_error(*failure)));
        }
    }
}

void RemoteSessionEngine::handleEncryptedPacket(ByteView packet)
{
    std::shared_ptr<SessionCipherProtocol> cipher;
    {
        std::lock_guard lock(sessionLock_);
        cipher = activeCipher_;
    }
    if (!cipher) {
        return;
    }
    std::optional<OpenedPayload> opened;
    const videoprobe::TimePoint opening = videoprobe::now();
    try {
        opened.emplace(cipher->open(packet));
    } catch (const CryptoError& error) {
        endForIntegrity(error == CryptoError::replayDetected());
        return;
    } catch (const std::exception&) {
        endForIntegrity(false);
        return;
    }
    {
        std::lock_guard lock(sessionLock_);
        bytesWindowCount_ += static_cast<std::int64_t>(packet.size());
    }
    if (auto* probe = videoprobe::installed();
        probe != nullptr && opening != videoprobe::TimePoint{} && opened->kind == SessionPayloadKind::videoFrame) {
        probe->step(videoprobe::Step::open, opening, std::chrono::steady_clock::now());
    }
    dispatchPayload(opened->kind, opened->payload);
}

RemoteSessionEngine::PayloadReceiver RemoteSessionEngine::payloadReceiver(SessionPayloadKind kind)
{
    struct Route {
        SessionPayloadKind kind;
        PayloadReceiver receive;
    };
    using K = SessionPayloadKind;
    using E = RemoteSessionEngine;
    static constexpr std::array routes{
        Route{K::videoFrame, &E::receiveVideo},
        Route{K::inputEvent, &E::receiveInput},
        Route{K::clipboardText, &E::receiveClipboard},
        Route{K::fileOffer, &E::receiveFileMessage},
        Route{K::fileAccept, &E::receiveFileMessage},
        Route{K::fileChunk, &E::receiveFileMessage},
        Route{K::fileComplete, &E::receiveFileMessage},
        Route{K::fileCancel, &E::receiveFileMessage},
        Route{K::qualityChange, &E::receiveQualityChange},
        Route{K::sessionHeartbeat, &E::receiveHeartbeat},
        Route{K::sessionTerminate, &E::receiveTerminate},
        Route{K::keyframeRequest, &E::receiveKeyframeRequest},
    };
    static_assert(
        [] {
            bool each = routes.size() == sessionPayloadKinds.size();
            for (std::size_t i = 0; each && i < routes.size(); ++i) {
                each = routes[i].kind == sessionPayloadKinds[i].kind && routes[i].receive != nullptr;
            }
            return each;
        }(),
        "every payload kind has one receiver, in the order of the kinds' list");
    for (const auto& route : routes) {
        if (route.kind == kind) {
            return route.receive;
        }
    }
    return nullptr;
}

void RemoteSessionEngine::dispatchPayload(SessionPayloadKind kind, ByteView payload)
{
    PayloadContext context;
    {
        std::lock_guard lock(sessionLock_);
        context.role = roleCopy_;
        context.clipboardOn = enableClipboardSync_;
    }
    const PayloadReceiver receive = payloadReceiver(kind);
    if (receive != nullptr && !(this->*receive)(context, kind, payload)) {
        log.debug("dropped a ", payloadKindName(kind), " payload of ", payload.size(), " bytes that does not decode");
    }
}

bool RemoteSessionEngine::receiveVideo(const PayloadContext& context, SessionPayloadKind, ByteView payload)
{
    if (context.role != Role::controller) {
        return true;
    }
    const auto header = VideoFrameHeader::decode(payload);
    if (!header) {
        return false;
    }
    if (payload.size() <= VideoFrameHeader::byteSize) {
        return true; // a header without a picture gives the decoder nothing to show
    }
    std::shared_ptr<HardwareVideoDecoder> decoder;
    {
        std::lock_guard lock(sessionLock_);
        decoder = videoDecoder_;
    }
    if (decoder) {
        decoder->decode(*header, Bytes(payload.begin() + VideoFrameHeader::byteSize, payload.end()));
    }
    return true;
}

bool RemoteSessionEngine::receiveInput(const PayloadContext& context, SessionPayloadKind, ByteView payload)
{
    if (context.role != Role::host) {
        return true;
    }
    const auto event = json::tryDecode<RemoteInputEvent>(payload);
    if (event) {
        inputInjector_->inject(*event);
    }
    return event.has_value();
}

bool RemoteSessionEngine::receiveClipboard(const PayloadContext& context, SessionPayloadKind, ByteView payload)
{
    if (!context.clipboardOn) {
        return true;
    }
    const auto message = json::tryDecode<ClipboardMessage>(payload);
    if (message) {
        clipboard_->applyRemoteText(message->text);
    }
    return message.has_value();
}

bool RemoteSessionEngine::receiveFileMessage(const PayloadContext&, SessionPayloadKind kind, ByteView payload)
{
    fileTransfer_->handlePayload(kind, payload); // says itself what it could not read
    return true;
}

bool RemoteSessionEngine::receiveQualityChange(const PayloadContext& context, SessionPayloadKind, ByteView payload)
{
    if (context.role != Role::host) {
        return true;
    }
    const auto message = json::tryDecode<QualityChangeMessage>(payload);
    if (!message) {
        return false;
    }
    {
        std::lock_guard lock(sessionLock_);
        currentQuality_ = message->preset;
    }
    sessionQueue_->post([weak = weak_from_this(), preset = message->preset] {
        const auto self = weak.lock();
        if (const auto capture = self ? self->readLocked(self->captureEngine_) : nullptr) {
            capture->updateQuality(preset);
        }
    });
    return true;
}

bool RemoteSessionEngine::receiveHeartbeat(const PayloadContext&, SessionPayloadKind, ByteView)
{
    return true;
}

bool RemoteSessionEngine::receiveTerminate(const PayloadContext&, SessionPayloadKind, ByteView payload)
{
    {
        std::lock_guard lock(sessionLock_);
        manualDisconnect_ = true;
    }
    // One that does not decode still ends the session.
    const auto message = json::tryDecode<SessionTerminateMessage>(payload);
    cleanupActiveSession(message ? message->reason : std::string("Terminated by peer"), false);
    return message.has_value();
}

bool RemoteSessionEngine::receiveKeyframeRequest(const PayloadContext& context, SessionPayloadKind, ByteView)
{
    if (context.role != Role::host) {
        return true;
    }
    std::shared_ptr<ScreenCaptureEngine> capture;
    Duration frameInterval{};
    {
        std::lock_guard lock(sessionLock_);
        capture = captureEngine_;
        frameInterval = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
            1.0 / static_cast<double>(std::max<std::int64_t>(targetFPS(currentQuality_), 1))));
    }
    if (capture && videoSender_->admitKeyframeRequest(frameInterval)) {
        capture->requestKeyframe();
    }
    return true;
}

void RemoteSessionEngine::endForIntegrity(bool replay)
{
    std::string peer;
    {
        std::lock_guard lock(sessionLock_);
        peer = peerIDCopy_;
    }
    audit(Severity::critical, "security",
        replay ? "Replay packet detected \u2014 terminating session"
               : "AEAD decryption failure \u2014 terminating session",
        peer);
    disconnect(replay ? "Security violation: replay detected" : "Security violation: packet integrity failed");
}

// --- Public operations built on sending.

void RemoteSessionEngine::sendInput(const RemoteInputEvent& event)
{
    {
        std::lock_guard lock(sessionLock_);
        if (roleCopy_ != Role::controller || stateCopy_ != DeviceStatus::connected || !allowControlInput_) {
            return;
        }
    }
    analytics_->trackFirstControlInput();
    try {
        sendEncrypted(SessionPayloadKind::inputEvent, json::encode(event));
    } catch (const json::JsonError&) {
        // dropped
    }
}

void RemoteSessionEngine::changeQuality(QualityPreset preset)
{
    bool send = false;
    {
        std::lock_guard lock(sessionLock_);
        currentQuality_ = preset;
        send = roleCopy_ == Role::controller && stateCopy_ == DeviceStatus::connected;
    }
    if (send) {
        try {
            sendEncrypted(SessionPayloadKind::qualityChange, json::encode(QualityChangeMessage{preset}));
        } catch (const json::JsonError&) {
            // dropped
        }
    }
}

void RemoteSessionEngine::disconnect(const std::string& reason)
{
    {
        std::lock_guard lock(sessionLock_);
        manualDisconnect_ = true;
    }
    finishUsersEnd(reason, endSessionTellingPeer(reason));
}

void RemoteSessionEngine::finishUsersEnd(const std::string& reason, bool tornDown)
{
    std::shared_ptr<ScheduledTask> pending;
    std::string peer;
    {
        std::lock_guard lock(sessionLock_);
        pending = std::exchange(pendingReconnection_, nullptr);
        roleCopy_ = Role::idle;
        stateCopy_ = DeviceStatus::offline;
        peer = peerIDCopy_;
    }
    if (pending) {
        pending->cancel();
    }
    closeReconnectingRecords(reason);
    if (!tornDown) {
        // Nothing was under way, or the session had already ended and something waited.
        audit(Severity::info, "session", "Session ended: " + reason,
            peer.empty() ? std::nullopt : std::optional<std::string>(peer));
    }
    onMain([this] {
        activeRole.set(Role::idle);
        isAwaitingHostApproval.set(false);
        pendingOutgoingSAS.set(std::string());
        connectionState.set(DeviceStatus::offline);
        publishStatus({});
        latestFrame.set(nullptr);
        telemetry.set(SessionTelemetry{});
    });
}

void RemoteSessionEngine::closeReconnectingRecords(const std::string& reason)
{
    std::vector<SessionRecord> records;
    {
        std::lock_guard lock(sessionLock_);
        records = std::exchange(reconnectingRecords_, {});
    }
    if (records.empty()) {
        return;
    }
    for (auto& record : records) {
        record.status = reason;
    }
    onMain([this, records] {
        for (const auto& record : records) {
            deviceStore_->recordSession(record);
        }
    });
}

void RemoteSessionEngine::setPendingReconnection(std::shared_ptr<ScheduledTask> task)
{
    std::shared_ptr<ScheduledTask> previous;
    {
        std::lock_guard lock(sessionLock_);
        previous = std::exchange(pendingReconnection_, std::move(task));
    }
    if (previous) {
        previous->cancel();
    }
}

bool RemoteSessionEngine::endSessionTellingPeer(const std::string& reason)
{
    std::shared_ptr<SessionTransport> transport;
    {
        std::lock_guard lock(sessionLock_);
        // The peer closes when it reads the terminate, maybe before the teardown below runs:
        // the close must not end the session first, with its own reason.
        userEndingNumber_ = sessionNumber_;
        transport = activeTransport_;
    }
    // The terminate may still wait behind a video frame: the transport is closed once it is
    // out (or has failed), or after a short wait, so that the peer learns why and does not
    // take the end for a dropped link it should reconnect.
    const std::weak_ptr<SessionTransport> weak = transport;
    const auto closeTransport = [weak] {
        if (const auto taken = weak.lock()) {
            taken->close();
        }
    };
    try {
        sendSealed(SessionPayloadKind::sessionTerminate, json::encode(SessionTerminateMessage{reason}),
            [closeTransport](const std::optional<Error>&) { closeTransport(); });
    } catch (const json::JsonError&) {
        closeTransport(); // not sent
    }
    if (transport) {
        platform_.scheduler->schedule(terminateFlushLimit, sessionQueue_, closeTransport);
    }
    return cleanupActiveSession(reason, false, std::nullopt, false, transport.get());
}

bool RemoteSessionEngine::syncClipboardNow(bool force)
{
    {
        std::lock_guard lock(sessionLock_);
        if (!enableClipboardSync_ || stateCopy_ != DeviceStatus::connected) {
            return false;
        }
    }
    return clipboard_->syncNow(force);
}

// --- The one teardown. Reconnection belongs to the controller side and is not started here.

std::uint64_t RemoteSessionEngine::beginSessionLocked()
{
    return ++sessionNumber_;
}

bool RemoteSessionEngine::cleanupActiveSession(const std::string& reason, bool allowReconnect,
    std::optional<std::uint64_t> forSession, bool reconnectingNow, const SessionTransport* closedByCaller)
{
    {
        // Two ends of one session can race (a close handler and a stall, a terminate and a
        // close): only the first one tears it down.
        std::lock_guard lock(sessionLock_);
        if (forSession && (*forSession != sessionNumber_ || userEndingNumber_ == sessionNumber_)) {
            return false;
        }
        if (tornDownNumber_ == sessionNumber_) {
            return false;
        }
        tornDownNumber_ = sessionNumber_;
    }
    inputInjector_->setEnabled(false);
    clipboard_->stop();
    fileTransfer_->cancelAll(reason);

    std::shared_ptr<ScreenCaptureEngine> capture;
    std::shared_ptr<SessionTransport> transport;
    std::shared_ptr<ScheduledTask> pingTimer;
    std::shared_ptr<HardwareVideoDecoder> decoder;
    std::optional<SessionRecord> record;
    std::string peer;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(sessionLock_);
        number = sessionNumber_;
        pingTimer = std::exchange(pingTimer_, nullptr);
        decoder = std::exchange(videoDecoder_, nullptr);
        videoDecoderNumber_ = 0;
        capture = std::exchange(captureEngine_, nullptr);
        transport = std::exchange(activeTransport_, nullptr);
        activeCipher_.reset();
        record = std::exchange(activeSessionRecord_, std::nullopt);
        peer = peerIDCopy_;
    }
    if (pingTimer) {
        pingTimer->cancel();
    }
    if (capture) {
        capture->stop();
    }
    if (decoder) {
        decoder->invalidate();
    }
    videoSender_->reset();
    if (transport && transport.get() != closedByCaller) {
        transport->close();
    }
    if (record) {
        record->endedAt = platform_.clock->now();
        record->status = allowReconnect || reconnectingNow ? std::string("reconnecting") : reason;
        if (transport) {
            const auto stats = transport->stats();
            record->bytesTransferred = stats.sent + stats.received;
        }
        if (allowReconnect || reconnectingNow) {
            std::lock_guard lock(sessionLock_);
            reconnectingRecords_.push_back(*record);
        }
        onMain([this, finished = *record] {
            deviceStore_->recordSession(finished);
            analytics_->trackSessionDuration(*finished.endedAt - finished.startedAt);
        });
    }
    if (!peer.empty()) {
        onMain([this, peer] { deviceStore_->updateStatus(peer, DeviceStatus::online); });
    }
    audit(Severity::info, "session", "Session ended: " + reason,
        peer.empty() ? std::nullopt : std::optional<std::string>(peer));

    if (reconnectingNow) {
        return true;
    }
    if (!allowReconnect) {
        closeReconnectingRecords(reason);
    }
    if (allowReconnect) {
        int attempt = 0;
        {
            std::lock_guard lock(sessionLock_);
            if (reconnectAttempts_ < maxReconnectAttempts) {
                attempt = ++reconnectAttempts_;
                stateCopy_ = DeviceStatus::reconnecting;
            } else {
                stateCopy_ = DeviceStatus::error;
            }
        }
        if (attempt > 0) {
            // Set before it is shown, so whoever sees "reconnecting" can count on its delay.
            setPendingReconnection(platform_.scheduler->schedule(
                reconnectDelay(attempt), sessionQueue_, [weak = weak_from_this(), number] {
                    auto self = weak.lock();
                    if (!self) {
                        return;
                    }
                    {
                        std::lock_guard lock(self->sessionLock_);
                        // A newer connect, or the user's end, supersedes this reconnection.
                        if (self->manualDisconnect_ || self->sessionNumber_ != number) {
                            return;
                        }
                    }
                    self->reconnectWithRememberedTarget();
                }));
            onMain([this, attempt] {
                analytics_->trackReconnect();
                connectionState.set(DeviceStatus::reconnecting);
                publishStatus(reconnectingStatus(attempt));
            });
        } else {
            closeReconnectingRecords(reason); // the last try failed: that is the real end
            onMain([this, reason] {
                isAwaitingHostApproval.set(false);
                pendingOutgoingSAS.set(std::string());
                connectionState.set(DeviceStatus::error);
                publishStatus({ConnectionStatusCode::gaveUp, {std::to_string(maxReconnectAttempts)}});
                lastErrorMessage.set(reason);
                telemetry.set(SessionTelemetry{});
            });
        }
        return true;
    }
    {
        std::lock_guard lock(sessionLock_);
        roleCopy_ = Role::idle;
        if (stateCopy_ != DeviceStatus::error) {
            stateCopy_ = DeviceStatus::offline;
        }
    }
    onMain([this] {
        activeRole.set(Role::idle);
        isAwaitingHostApproval.set(false);
        pendingOutgoingSAS.set(std::string());
        if (connectionState.value() != DeviceStatus::error) {
            connectionState.set(DeviceStatus::offline);
            publishStatus({});
        }
        latestFrame.set(nullptr);
        telemetry.set(SessionTelemetry{});
    });
    return true;
}

// --- Controller: connecting.

Duration RemoteSessionEngine::reconnectDelay(int attempt)
{
    const auto delay = std::chrono::milliseconds(1500) * std::max(attempt, 1);
    return std::min<Duration>(delay, std::chrono::milliseconds(5000));
}

int RemoteSessionEngine::reconnectAttempts() const
{
    std::lock_guard lock(sessionLock_);
    return reconnectAttempts_;
}

std::string RemoteSessionEngine::translate(std::string_view key) const
{
    return platform_.translate(key);
}

void RemoteSessionEngine::connect(const std::string& targetInput, const std::optional<std::string>& directHost,
    std::optional<std::uint16_t> directPort, const std::optional<std::string>& unattendedPassphrase)
{
    bool sessionRunning = false;
    {
        std::lock_guard lock(sessionLock_);
        manualDisconnect_ = false;
        reconnectAttempts_ = 0;
        lastUnattendedPassphrase_ = unattendedPassphrase;
        sessionRunning = activeCipher_ != nullptr;
    }
    ControllerTargetInput input;
    input.targetInput = targetInput;
    input.directHost = directHost;
    input.directPort = directPort;
    input.directListenPort = settings_->directListenPort.get();
    input.relayEnabled = settings_->relayEnabled.get();
    const auto target = resolveControllerTarget(input, deviceStore_->savedDevices());
    if (!target) {
        onMain([this, text = translate("err.invalid_id")] { lastErrorMessage.set(text); });
        return;
    }
    if (sessionRunning) {
        // One session at a time, in either role: the running one ends through the teardown
        // before this one starts, and its peer is told why, so that neither side reconnects it.
        endSessionTellingPeer("Connecting to another device");
    }
    // A reconnection still waiting gives way to this connect, for good.
    setPendingReconnection(nullptr);
    closeReconnectingRecords("Connecting to another device");
    // Saved devices are read here, on the main thread; attempts on other threads use this copy.
    std::vector<std::pair<std::string, std::string>> pins;
    for (const auto& device : deviceStore_->savedDevices()) {
        if (device.publicKeyBase64 && !device.publicKeyBase64->empty()) {
            pins.emplace_back(asciiUppercased(device.id), *device.publicKeyBase64);
        }
    }
    {
        std::lock_guard lock(sessionLock_);
        pinnedKeys_ = std::move(pins);
        lastTargetDeviceID_ = target->lastTargetDeviceID;
        lastDirectHost_ = target->lastDirectHost;
        lastDirectPort_ = target->lastDirectPort;
    }
    if (const auto* direct = std::get_if<ControllerTarget::Direct>(&target->attempt)) {
        connectDirect(direct->host, direct->port, unattendedPassphrase, direct->fallbackRelayTarget);
    } else {
        connectViaRelay(std::get<ControllerTarget::Relay>(target->attempt).targetDeviceID, unattendedPassphrase);
    }
}

void RemoteSessionEngine::connectDirect(const std::string& host, std::uint16_t port,
    const std::optional<std::string>& passphrase, const std::optional<std::string>& fallbackRelayTarget)
{
    {
        std::lock_guard lock(sessionLock_);
        if (stateCopy_ != DeviceStatus::connected) {
            stateCopy_ = DeviceStatus::connecting;
        }
    }
    onMain([this, status = ConnectionStatus{ConnectionStatusCode::connectingDirect, {host, std::to_string(port)}}] {
        analytics_->trackConnectionAttempt();
        connectionState.set(DeviceStatus::connecting);
        lastErrorMessage.set(std::nullopt);
        pendingOutgoingSAS.set(std::string());
        isAwaitingHostApproval.set(false);
        publishStatus(status);
    });
    if (port == 0) {
        failConnection("Invalid port " + std::to_string(port));
        return;
    }
    auto transport
        = FrameTransport::create(host, port, TcpParameters::makeParameters(false), label("ctrl.direct"), pool_);
    performControllerHandshake(transport, ConnectionMode::directLAN, passphrase, false, fallbackRelayTarget);
}

void RemoteSessionEngine::connectViaRelay(
    const std::string& targetDeviceID, const std::optional<std::string>& passphrase)
{
    int attempts = 0;
    std::uint64_t number = 0;
    std::shared_ptr<SessionTransport> replaced;
    {
        std::lock_guard lock(sessionLock_);
        attempts = reconnectAttempts_;
        // The relay attempt is numbered from now: a tunnel that comes back after a newer
        // attempt or an end is closed unused.
        number = beginSessionLocked();
        stateCopy_ = attempts > 0 ? DeviceStatus::reconnecting : DeviceStatus::connecting;
        // The attempt this one replaces is not left open while the tunnel is sought.
        replaced = std::exchange(activeTransport_, nullptr);
    }
    if (replaced) {
        replaced->close();
    }
    onMain([this, attempts, relayHost = settings_->relayHost.get()] {
        analytics_->trackConnectionAttempt();
        connectionState.set(attempts > 0 ? DeviceStatus::reconnecting : DeviceStatus::connecting);
        lastErrorMessage.set(std::nullopt);
        pendingOutgoingSAS.set(std::string());
        isAwaitingHostApproval.set(false);
        publishStatus(attempts > 0 ? reconnectingStatus(attempts)
                                   : ConnectionStatus{ConnectionStatusCode::connectingRelay, {relayHost}});
    });

    std::weak_ptr<RemoteSessionEngine> weak = weak_from_this();
    auto request = [weak, number, targetDeviceID, passphrase] {
        auto self = weak.lock();
        if (!self || !self->isCurrentNumber(number)) {
            return;
        }
        self->relayClient_->requestTunnel(targetDeviceID, [weak, number, passphrase](RelayClient::TunnelResult result) {
            auto granted = weak.lock();
            if (!granted || !granted->isCurrentNumber(number)) {
                return;
            }
            if (auto* error = std::get_if<Error>(&result)) {
                granted->relayAttemptFailed(number, *error);
                return;
            }
            const auto grant = std::get<RelayClient::TunnelGrant>(result);
            granted->onMain([engine = granted.get()] {
                engine->publishStatus({ConnectionStatusCode::openingTunnel, {}});
            });
            granted->relayClient_->openRelayTunnel(grant.tunnelID, grant.sessionToken,
                RelayControlPacket::controllerRole,
                [weak, number, passphrase](const RelayClient::OpenTunnelResult& opened) {
                    auto joined = weak.lock();
                    const auto* transport = std::get_if<std::shared_ptr<SessionTransport>>(&opened);
                    if (!joined || !joined->isCurrentNumber(number)) {
                        if (transport) {
                            (*transport)->close(); // a late tunnel of an attempt no longer current
                        }
                        return;
                    }
                    if (!transport) {
                        joined->relayAttemptFailed(number, std::get<Error>(opened));
                        return;
                    }
                    joined->performControllerHandshake(
                        *transport, ConnectionMode::relayWAN, passphrase, true, std::nullopt, number);
                });
        });
    };

    // Wait for the relay's control channel when it is down: 15 looks, 0.4 s apart.
    if (relayClient_->isControlConnected() || !settings_->relayEnabled.get()) {
        sessionQueue_->post(std::move(request));
        return;
    }
    relayClient_->start();
    auto wait = std::make_shared<std::function<void(int)>>();
    *wait = [weak, request, weakWait = std::weak_ptr<std::function<void(int)>>(wait)](int looks) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (looks >= 15 || self->relayClient_->isControlConnected()) {
            request();
            return;
        }
        auto next = weakWait.lock();
        if (!next) {
            return;
        }
        // Kept here, so the look runs whoever else lets go of it.
        auto look = self->platform_.scheduler->schedule(
            std::chrono::milliseconds(400), self->sessionQueue_, [next, looks] { (*next)(looks + 1); });
        std::lock_guard lock(self->sessionLock_);
        self->relayWaitTimer_ = std::move(look);
    };
    sessionQueue_->post([wait] { (*wait)(0); });
}

void RemoteSessionEngine::relayAttemptFailed(std::uint64_t number, const Error& error)
{
    bool retry = false;
    {
        std::lock_guard lock(sessionLock_);
        retry = !manualDisconnect_ && reconnectAttempts_ >= 1 && reconnectAttempts_ < maxReconnectAttempts;
    }
    if (retry && settings_->autoReconnect.get()) {
        cleanupActiveSession("Retrying relay: " + error.description(), true, number);
    } else {
        failConnection(error.description());
    }
}

bool RemoteSessionEngine::isCurrentNumber(std::uint64_t number) const
{
    std::lock_guard lock(sessionLock_);
    return sessionNumber_ == number && tornDownNumber_ != number;
}

bool RemoteSessionEngine::isCurrentAttempt(std::uint64_t number, const SessionTransport* transport) const
{
    std::lock_guard lock(sessionLock_);
    return sessionNumber_ == number && activeTransport_ && activeTransport_.get() == transport;
}

void RemoteSessionEngine::performControllerHandshake(const std::shared_ptr<SessionTransport>& transport,
    ConnectionMode mode, const std::optional<std::string>& passphrase, bool alreadyStarted,
    const std::optional<std::string>& fallbackRelayTarget, std::optional<std::uint64_t> relayNumber)
{
    std::weak_ptr<RemoteSessionEngine> weak = weak_from_this();
    ControllerHandshakeEnvironment environment;
    environment.identity = identity_;
    environment.deviceName = settings_->deviceDisplayName.get();
    environment.osVersion = platform_.osVersion;
    environment.passphrase = passphrase;
    environment.audit = [logger = auditLogger_](Severity severity, std::string category, std::string message,
                            std::optional<std::string> peerID) {
        logger->log(severity, std::move(category), std::move(message), std::move(peerID));
    };
    std::vector<std::pair<std::string, std::string>> pins;
    {
        std::lock_guard lock(sessionLock_);
        pins = pinnedKeys_;
    }
    environment.pinnedKey = [pins = std::move(pins)](const std::string& deviceID) -> std::optional<std::string> {
        const auto wanted = asciiUppercased(deviceID);
        for (const auto& [id, key] : pins) {
            if (id == wanted) {
                return key;
            }
        }
        return std::nullopt;
    };

    // A picture decoded just before the teardown may reach the main queue after it cleared
    // the screen: only the decoder still installed may show one.
    const std::uint64_t decoderNumber = ++decodersMade_;
    auto decoder = HardwareVideoDecoder::create(
        [weak, decoderNumber](const std::shared_ptr<const VideoImage>& image) {
            auto self = weak.lock();
            if (!self || !image) {
                return;
            }
            self->recordDecodedFrame(image->width, image->height);
            self->onMain([self = self.get(), image, decoderNumber] {
                if (self->readLocked(self->videoDecoderNumber_) == decoderNumber) {
                    self->latestFrame.set(image);
                }
            });
        },
        [weak] {
            if (auto self = weak.lock()) {
                self->sendEncrypted(SessionPayloadKind::keyframeRequest, Bytes{1});
            }
        },
        platform_.clock);

    std::shared_ptr<SessionTransport> previous;
    std::shared_ptr<HardwareVideoDecoder> previousDecoder;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(sessionLock_);
        if (relayNumber && (sessionNumber_ != *relayNumber || tornDownNumber_ == *relayNumber)) {
            number = 0; // superseded while the tunnel was being joined
        } else {
            number = relayNumber ? *relayNumber : beginSessionLocked();
            environment.targetDeviceID = lastTargetDeviceID_;
            previous = std::exchange(activeTransport_, transport);
            previousDecoder = std::exchange(videoDecoder_, decoder);
            videoDecoderNumber_ = decoderNumber;
            activeCipher_.reset();
            framePublished_ = false;
        }
    }
    if (number == 0) {
        transport->close();
        return;
    }
    if (previous && previous != transport) {
        previous->close(); // a replaced connection is not left open
    }
    if (previousDecoder) {
        previousDecoder->invalidate();
    }

    ControllerAttempt::Setup setup;
    setup.number = number;
    setup.mode = mode;
    setup.passphrase = passphrase;
    setup.fallbackRelayTarget = fallbackRelayTarget;
    auto attempt = ControllerAttempt::create(shared_from_this(), transport, std::move(setup), std::move(environment));

    auto frames = std::dynamic_pointer_cast<FrameTransport>(transport);
    if (frames) {
        frames->setOnStateChange([attempt](ConnectionState state, const std::optional<Error>& error) {
            attempt->handleState(state, error);
        });
        if (fallbackRelayTarget) {
            platform_.scheduler->schedule(
                directReadinessLimit, sessionQueue_, [weakAttempt = std::weak_ptr<ControllerAttempt>(attempt)] {
                    if (auto later = weakAttempt.lock()) {
                        later->readinessLimitReached();
                    }
                });
        }
    }
    transport->setOnFrame([attempt](WireFrameKind kind, const Bytes& payload) { attempt->handleFrame(kind, payload); });
    transport->setOnClose([attempt](const std::optional<Error>& error) { attempt->handleClose(error); });
    if (alreadyStarted) {
        scheduleAnswerLimit(attempt, ControllerHandshake::Phase::helloSent);
        attempt->handshake().sendHello();
    } else if (frames) {
        frames->start();
    }
}

void RemoteSessionEngine::scheduleAnswerLimit(
    const std::shared_ptr<ControllerAttempt>& attempt, ControllerHandshake::Phase phase)
{
    platform_.scheduler->schedule(
        platform_.answerTimeLimit, sessionQueue_, [weakAttempt = std::weak_ptr<ControllerAttempt>(attempt), phase] {
            if (auto later = weakAttempt.lock()) {
                later->answerLimitReached(phase);
            }
        });
}

void RemoteSessionEngine::failConnection(const std::string& message)
{
    // A failed try of an automatic reconnection is not the end, nor is a running session that
    // fails (a reset, say): the close that follows brings the next try, so the state stays
    // "reconnecting" (with its way out, Cancel) instead of flashing a failure.
    const bool autoReconnect = settings_->autoReconnect.get();
    bool anotherTryFollows = false;
    {
        std::lock_guard lock(sessionLock_);
        const bool retrying = reconnectAttempts_ >= 1 || roleCopy_ == Role::controller;
        anotherTryFollows
            = autoReconnect && !manualDisconnect_ && retrying && reconnectAttempts_ < maxReconnectAttempts;
        if (!anotherTryFollows) {
            stateCopy_ = DeviceStatus::error;
        }
    }
    onMain([this, message, anotherTryFollows] {
        analytics_->trackConnectionFailure();
        isAwaitingHostApproval.set(false);
        lastErrorMessage.set(message);
        if (!anotherTryFollows) {
            connectionState.set(DeviceStatus::error);
            publishStatus({ConnectionStatusCode::failed, {message}});
        }
    });
}

void RemoteSessionEngine::controllerChallengeAnswered(const VerifiedHost& host)
{
    {
        std::lock_guard lock(sessionLock_);
        peerIDCopy_ = host.deviceID;
        peerNameCopy_ = host.deviceName;
    }
    onMain([this, host] {
        pendingOutgoingSAS.set(host.sasCode);
        isAwaitingHostApproval.set(host.awaitingApproval);
        activePeerName.set(host.deviceName);
        activePeerID.set(host.deviceID);
        publishStatus(host.awaitingApproval
                ? ConnectionStatus{ConnectionStatusCode::awaitingApproval, {host.deviceName, host.sasCode}}
                : ConnectionStatus{ConnectionStatusCode::authenticating, {host.deviceName}});
    });
}

void RemoteSessionEngine::controllerRefused(const std::optional<std::string>& reason)
{
    {
        std::lock_guard lock(sessionLock_);
        manualDisconnect_ = true;
    }
    failConnection(reason.value_or(translate("err.auth_failed")));
}

void RemoteSessionEngine::startControllerSession(const std::shared_ptr<ControllerAttempt>& attempt,
    const std::shared_ptr<SessionCipherProtocol>& cipher, const VerifiedHost& host, const HandshakeResult& result)
{
    const auto mode = attempt->setup().mode;
    SessionRecord record
        = startedSessionRecord(host.deviceID, host.deviceName, SessionRecord::SessionDirection::outgoing, mode);
    RemoteDevice device;
    bool clipboardOn = false;
    {
        std::lock_guard lock(sessionLock_);
        if (sessionNumber_ != attempt->setup().number) {
            return;
        }
        activeCipher_ = cipher;
        reconnectAttempts_ = 0;
        activeSessionRecord_ = record;
        roleCopy_ = Role::controller;
        peerIDCopy_ = host.deviceID;
        peerNameCopy_ = host.deviceName;
        stateCopy_ = DeviceStatus::connected;
        clipboardOn = enableClipboardSync_;
        device.directHost = lastDirectHost_;
        device.directPort = lastDirectPort_;
    }
    device.id = host.deviceID;
    device.name = host.deviceName;
    // As the host's challenge announced it; no message carries its architecture.
    device.osVersion = host.osVersion.empty() ? std::string("macOS") : host.osVersion;
    device.architecture = std::string();
    device.status = DeviceStatus::connected;
    device.lastSeen = platform_.clock->now();
    device.publicKeyBase64 = base64::encode(host.identityPublicKey);
    onMain([this, record, device] {
        analytics_->trackConnectionSuccess();
        deviceStore_->recordSession(record);
        deviceStore_->upsertDevice(device);
    });
    audit(Severity::info, "session", "Connected to host (SAS " + host.sasCode + ")", host.deviceID);
    if (clipboardOn) {
        clipboard_->start();
    }
    startPingLoop();
    platform_.scheduler->schedule(keyframeCheckDelay, sessionQueue_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            std::lock_guard lock(self->sessionLock_);
            if (self->framePublished_ || self->stateCopy_ != DeviceStatus::connected) {
                return;
            }
        }
        self->sendEncrypted(SessionPayloadKind::keyframeRequest, Bytes{1});
    });
    // Shown once its timers are set, so whoever sees "connected" can count on their times.
    const std::string resolution = std::to_string(result.screenWidth) + "\u00d7" + std::to_string(result.screenHeight);
    onMain([this, host, mode, resolution] {
        activeRole.set(Role::controller);
        activePeerID.set(host.deviceID);
        activePeerName.set(host.deviceName);
        isAwaitingHostApproval.set(false);
        publishStatus({ConnectionStatusCode::connected, {}});
        connectionState.set(DeviceStatus::connected);
        SessionTelemetry value = telemetry.value();
        value.sasCode = host.sasCode;
        value.mode = mode;
        value.encrypted = true;
        value.resolution = resolution;
        telemetry.set(value);
    });
}

void RemoteSessionEngine::controllerConnectionClosed(std::uint64_t number, bool stalled)
{
    bool allow = false;
    {
        std::lock_guard lock(sessionLock_);
        if (sessionNumber_ != number || !activeTransport_) {
            return; // a replaced attempt's close
        }
        allow = !manualDisconnect_ && roleCopy_ == Role::controller;
    }
    allow = allow && settings_->autoReconnect.get();
    cleanupActiveSession(stalled ? std::string(stalledReason) : "Connection closed", allow, number);
}

// --- Keep-alive and telemetry.

void RemoteSessionEngine::startPingLoop()
{
    auto timer = platform_.scheduler->scheduleRepeating(
        pingFirstDelay, pingInterval, sessionQueue_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->pingTick();
            }
        });
    std::shared_ptr<ScheduledTask> previous;
    {
        std::lock_guard lock(sessionLock_);
        previous = std::exchange(pingTimer_, timer);
        lastRemoteActivityAt_ = platform_.clock->monotonicNow();
    }
    if (previous) {
        previous->cancel();
    }
}

void RemoteSessionEngine::pingTick()
{
    const auto now = platform_.clock->monotonicNow();
    std::shared_ptr<SessionTransport> transport;
    std::uint64_t number = 0;
    bool stalled = false;
    bool allow = false;
    {
        std::lock_guard lock(sessionLock_);
        transport = activeTransport_;
        if (!transport) {
            return;
        }
        number = sessionNumber_;
        stalled = now - lastRemoteActivityAt_ > stallLimit;
        allow = !manualDisconnect_ && roleCopy_ == Role::controller;
        if (!stalled) {
            lastPingSentAt_ = now;
        }
    }
    if (stalled) {
        cleanupActiveSession(std::string(stalledReason), allow && settings_->autoReconnect.get(), number);
        return;
    }
    transport->send(WireFrameKind::ping, Bytes{1});
}

void RemoteSessionEngine::recordPong()
{
    const auto now = platform_.clock->monotonicNow();
    std::optional<MonotonicTime> sent;
    {
        std::lock_guard lock(sessionLock_);
        sent = lastPingSentAt_;
    }
    if (!sent) {
        return;
    }
    const double rtt = std::chrono::duration<double, std::milli>(now - *sent).count();
    onMain([this, rtt] {
        SessionTelemetry value = telemetry.value();
        value.rttMs = rtt;
        telemetry.set(value);
    });
}

std::optional<RemoteSessionEngine::FrameRates> RemoteSessionEngine::countFrameLocked(MonotonicTime now)
{
    ++frameCounter_;
    const double elapsed = std::chrono::duration<double>(now - frameCountWindowStart_).count();
    if (elapsed < 1.0) {
        return std::nullopt;
    }
    const FrameRates rates{
        static_cast<double>(frameCounter_) / elapsed, static_cast<double>(bytesWindowCount_) * 8.0 / 1000.0 / elapsed};
    frameCounter_ = 0;
    bytesWindowCount_ = 0;
    frameCountWindowStart_ = now;
    return rates;
}

void RemoteSessionEngine::recordDecodedFrame(int width, int height)
{
    const auto now = platform_.clock->monotonicNow();
    std::optional<FrameRates> rates;
    {
        std::lock_guard lock(sessionLock_);
        framePublished_ = true;
        rates = countFrameLocked(now);
    }
    if (!rates) {
        return;
    }
    const std::string resolution = std::to_string(width) + "\u00d7" + std::to_string(height);
    onMain([this, rates = *rates, resolution] {
        SessionTelemetry value = telemetry.value();
        value.fps = rates.fps;
        value.kbps = rates.kbps;
        value.resolution = resolution;
        telemetry.set(value);
    });
}

void RemoteSessionEngine::recordSentFrame()
{
    const auto now = platform_.clock->monotonicNow();
    std::optional<FrameRates> rates;
    {
        std::lock_guard lock(sessionLock_);
        if (!activeTransport_ || roleCopy_ != Role::host) {
            return;
        }
        rates = countFrameLocked(now);
    }
    if (!rates) {
        return;
    }
    onMain([this, fps = rates->fps] {
        if (activeRole.value() != Role::host) {
            return; // the session ended meanwhile; its figures are gone
        }
        SessionTelemetry value = telemetry.value();
        value.fps = fps;
        telemetry.set(value);
    });
}

// --- Reconnection.

void RemoteSessionEngine::reconnectWithRememberedTarget()
{
    std::optional<std::string> target;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> passphrase;
    {
        std::lock_guard lock(sessionLock_);
        target = lastTargetDeviceID_;
        host = lastDirectHost_;
        port = lastDirectPort_;
        passphrase = lastUnattendedPassphrase_;
    }
    if (host && port) {
        connectDirect(*host, *port, passphrase, settings_->relayEnabled.get() ? target : std::nullopt);
    } else if (target) {
        connectViaRelay(*target, passphrase);
    }
}

void RemoteSessionEngine::clearErrorState()
{
    {
        std::lock_guard lock(sessionLock_);
        if (stateCopy_ == DeviceStatus::error) {
            stateCopy_ = DeviceStatus::offline;
        }
    }
    onMain([this] {
        if (connectionState.value() == DeviceStatus::error) {
            connectionState.set(DeviceStatus::offline);
        }
        lastErrorMessage.set(std::nullopt);
        publishStatus({});
        isAwaitingHostApproval.set(false);
        pendingOutgoingSAS.set(std::string());
    });
}

void RemoteSessionEngine::networkPathChanged(const NetworkPath& path)
{
    const std::string signature = path.signature();
    bool switched = false;
    {
        std::lock_guard lock(sessionLock_);
        switched
            = lastPathSignature_ && *lastPathSignature_ != signature && path.status == NetworkPathStatus::satisfied;
        lastPathSignature_ = signature;
    }
    if (switched) {
        handleSystemWakeOrNetworkSwitch(std::chrono::milliseconds(1800));
    }
}

void RemoteSessionEngine::handleSystemWakeOrNetworkSwitch(Duration delay)
{
    sessionQueue_->post([weak = weak_from_this(), delay] {
        auto self = weak.lock();
        if (!self || !self->settings_->autoReconnect.get()) {
            return;
        }
        {
            std::lock_guard lock(self->sessionLock_);
            const bool active = self->roleCopy_ == Role::controller || self->stateCopy_ == DeviceStatus::reconnecting
                || self->stateCopy_ == DeviceStatus::connecting;
            if (self->manualDisconnect_ || !active || (!self->lastTargetDeviceID_ && !self->lastDirectHost_)) {
                return;
            }
            self->stateCopy_ = DeviceStatus::reconnecting;
        }
        std::shared_ptr<ScheduledTask> pingTimer;
        {
            std::lock_guard lock(self->sessionLock_);
            pingTimer = std::exchange(self->pingTimer_, nullptr);
        }
        if (pingTimer) {
            pingTimer->cancel();
        }
        // The connection the wake or the new path left behind ends here, once.
        self->cleanupActiveSession("Network changed", false, std::nullopt, true);
        {
            std::lock_guard lock(self->sessionLock_);
            self->reconnectAttempts_ = 1;
        }
        self->onMain([engine = self.get()] {
            engine->connectionState.set(DeviceStatus::reconnecting);
            engine->publishStatus({ConnectionStatusCode::networkRestored, {}});
        });
        if (self->settings_->relayEnabled.get()) {
            self->relayClient_->start();
        }
        self->setPendingReconnection(self->platform_.scheduler->schedule(delay, self->sessionQueue_, [weak] {
            auto later = weak.lock();
            if (!later) {
                return;
            }
            {
                std::lock_guard lock(later->sessionLock_);
                if (later->manualDisconnect_) {
                    return;
                }
            }
            later->triggerImmediateReconnect();
        }));
    });
}

void RemoteSessionEngine::triggerImmediateReconnect()
{
    {
        std::lock_guard lock(sessionLock_);
        manualDisconnect_ = false;
        reconnectAttempts_ = 0;
    }
    cleanupActiveSession("Reconnecting", false, std::nullopt, true);
    reconnectWithRememberedTarget();
}

} // namespace zr
