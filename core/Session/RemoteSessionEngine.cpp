#include "Session/RemoteSessionEngine.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "Models/TxtRecord.h"
#include "Network/FrameTransport.h"
#include "Network/TransportError.h"
#include "Platform/LocalIPv4Address.h"
#include "Platform/X11ScreenCapture.h"
#include "Platform/XTestInput.h"
#include "Security/CryptoError.h"
#include "Session/HostConnection.h"
#include "Session/HostVideoSender.h"
#include "Support/Base64.h"
#include "Support/Json.h"
#include "Support/Log.h"
#include "Support/OsVersion.h"
#include "Support/Uuid.h"

namespace zr {

namespace {

const Log log("session.engine");

using Severity = SecurityAuditEvent::Severity;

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
    if (!platform_.inputDevice) {
        platform_.inputDevice = []() -> std::unique_ptr<InputDevice> {
            std::string why;
            return XTestInput::connect({}, why);
        };
    }
    if (!platform_.localIPv4Address) {
        platform_.localIPv4Address = [] { return zr::localIPv4Address(); };
    }
    if (platform_.osVersion.empty()) {
        platform_.osVersion = operatingSystemDescription(platform_.osRelease);
    }
    if (!platform_.mainDisplay) {
        auto factory = platform_.capture.sourceFactory ? platform_.capture.sourceFactory : X11ScreenCapture::factory();
        platform_.mainDisplay = [factory]() -> std::optional<DisplayDescription> {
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
    videoSender_ = HostVideoSender::create();
    lastRemoteActivityAt_ = platform_.clock->monotonicNow();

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
    // The controller's reconnection acts on these; the host only keeps them registered.
    if (platform_.systemEvents) {
        wakeObserver_ = platform_.systemEvents->addWakeObserver([] {});
    }
    if (platform_.pathMonitor) {
        platform_.pathMonitor->start(sessionQueue_, [](const NetworkPath&) {});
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

void RemoteSessionEngine::audit(
    Severity severity, std::string category, std::string message, std::optional<std::string> peerID)
{
    auditLogger_->log(severity, std::move(category), std::move(message), std::move(peerID));
}

// --- Public variables.

QualityPreset RemoteSessionEngine::currentQuality() const
{
    std::lock_guard lock(sessionLock_);
    return currentQuality_;
}

void RemoteSessionEngine::setCurrentQuality(QualityPreset preset)
{
    std::lock_guard lock(sessionLock_);
    currentQuality_ = preset;
}

bool RemoteSessionEngine::allowControlInput() const
{
    std::lock_guard lock(sessionLock_);
    return allowControlInput_;
}

void RemoteSessionEngine::setAllowControlInput(bool allow)
{
    std::lock_guard lock(sessionLock_);
    allowControlInput_ = allow;
}

bool RemoteSessionEngine::enableClipboardSync() const
{
    std::lock_guard lock(sessionLock_);
    return enableClipboardSync_;
}

void RemoteSessionEngine::setEnableClipboardSync(bool enable)
{
    std::lock_guard lock(sessionLock_);
    enableClipboardSync_ = enable;
}

std::uint16_t RemoteSessionEngine::listeningPort() const
{
    std::lock_guard lock(sessionLock_);
    return listeningPort_;
}

DeviceStatus RemoteSessionEngine::workingConnectionState() const
{
    std::lock_guard lock(sessionLock_);
    return stateCopy_;
}

RemoteSessionEngine::Role RemoteSessionEngine::workingRole() const
{
    std::lock_guard lock(sessionLock_);
    return roleCopy_;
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
        publisher_ = platform_.servicePublisher();
        if (publisher_) {
            publisher_->publish(std::move(advertisement), [](const std::string&) {});
        }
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
        [weak, weakListener, generation](TcpListener::State state, const std::optional<Error>&) {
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
            self->onMain([self = self.get(), generation, state] { self->listenerStateChanged(generation, state); });
        });
    audit(Severity::info, "agent", "Host agent listening on port " + std::to_string(settingPort));
}

void RemoteSessionEngine::listenerStateChanged(std::uint64_t generation, TcpListener::State state)
{
    if (generation != listenerGeneration_) {
        return; // a replaced listener's report changes nothing
    }
    isHostListenerRunning.set(state == TcpListener::State::ready);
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
                self->audit(Severity::warning, "relay",
                    "Failed to join incoming relay tunnel: " + std::get<Error>(result).description());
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
    std::weak_ptr<RemoteSessionEngine> weak = weak_from_this();
    HostHandshakeEnvironment environment;
    environment.identity = identity_;
    environment.limiter = rateLimiter_;
    environment.clock = platform_.clock;
    environment.audit = [logger = auditLogger_](Severity severity, std::string category, std::string message,
                            std::optional<std::string> peerID) {
        logger->log(severity, std::move(category), std::move(message), std::move(peerID));
    };
    environment.isTrusted = [store = deviceStore_](const std::string& deviceID, const std::string& key) {
        return store->isTrusted(deviceID, key);
    };
    environment.hostDeviceName = [settings = settings_] { return settings->deviceDisplayName.get(); };
    environment.hostOSVersion = platform_.osVersion;

    auto connection = HostConnection::create(shared_from_this(), transport, mode, std::move(environment));
    transport->setOnFrame(
        [connection](WireFrameKind kind, const Bytes& payload) { connection->handleFrame(kind, payload); });
    transport->setOnClose([connection](const std::optional<Error>&) { connection->handleClose(); });

    auto frames = std::dynamic_pointer_cast<FrameTransport>(transport);
    if (frames) {
        frames->setMaxIncomingFrameBytes(HostHandshake::maxHandshakeFrameBytes);
    }
    platform_.scheduler->schedule(platform_.handshakeTimeLimit, sessionQueue_,
        [weak, weakConnection = std::weak_ptr<HostConnection>(connection)] {
            if (auto self = weak.lock()) {
                self->handshakeDeadline(weakConnection);
            }
        });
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

void RemoteSessionEngine::connectionClosed(const std::shared_ptr<HostConnection>& connection)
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
    if (auto transport = connection->transport(); transport && isActiveTransport(transport.get())) {
        cleanupActiveSession("Peer disconnected", false);
    }
}

bool RemoteSessionEngine::isActiveTransport(const SessionTransport* transport) const
{
    std::lock_guard lock(sessionLock_);
    return activeTransport_ && activeTransport_.get() == transport;
}

void RemoteSessionEngine::touchRemoteActivity()
{
    const auto now = platform_.clock->monotonicNow();
    std::lock_guard lock(sessionLock_);
    lastRemoteActivityAt_ = now;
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
        // The active session ends through the one teardown, which closes its connection.
        cleanupActiveSession("Replaced by a new incoming session", false);
    }

    const CaptureSize screen = mainDisplaySize();
    const bool jpeg = hello.protocolVersion == 2;
    SessionRecord record;
    record.id = Uuid::random();
    record.remoteDeviceID = hello.deviceID;
    record.remoteDeviceName = hello.deviceName;
    record.direction = SessionRecord::SessionDirection::incoming;
    record.mode = mode;
    record.startedAt = platform_.clock->now();
    record.status = "active";
    bool clipboardOn = false;
    {
        std::lock_guard lock(sessionLock_);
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
            deviceStore_->markTrusted(hello.deviceID, hello.deviceName, base64::encode(hello.identityPublicKey));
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
        if (isActiveTransport(transport.get())) {
            cleanupActiveSession("Peer disconnected", false);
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
    dispatchPayload(opened->kind, opened->payload);
}

void RemoteSessionEngine::dispatchPayload(SessionPayloadKind kind, ByteView payload)
{
    Role role{};
    bool clipboardOn = false;
    {
        std::lock_guard lock(sessionLock_);
        role = roleCopy_;
        clipboardOn = enableClipboardSync_;
    }
    switch (kind) {
    case SessionPayloadKind::videoFrame:
        // Decoding belongs to the controller side; a host has no decoder.
        return;
    case SessionPayloadKind::inputEvent:
        if (role == Role::host) {
            if (auto event = json::tryDecode<RemoteInputEvent>(payload)) {
                inputInjector_->inject(*event);
            }
        }
        return;
    case SessionPayloadKind::clipboardText:
        if (clipboardOn) {
            if (auto message = json::tryDecode<ClipboardMessage>(payload)) {
                clipboard_->applyRemoteText(message->text);
            }
        }
        return;
    case SessionPayloadKind::fileOffer:
    case SessionPayloadKind::fileAccept:
    case SessionPayloadKind::fileChunk:
    case SessionPayloadKind::fileComplete:
    case SessionPayloadKind::fileCancel:
        fileTransfer_->handlePayload(kind, payload);
        return;
    case SessionPayloadKind::qualityChange:
        if (role == Role::host) {
            if (auto message = json::tryDecode<QualityChangeMessage>(payload)) {
                {
                    std::lock_guard lock(sessionLock_);
                    currentQuality_ = message->preset;
                }
                sessionQueue_->post([weak = weak_from_this(), preset = message->preset] {
                    auto self = weak.lock();
                    if (!self) {
                        return;
                    }
                    std::shared_ptr<ScreenCaptureEngine> capture;
                    {
                        std::lock_guard lock(self->sessionLock_);
                        capture = self->captureEngine_;
                    }
                    if (capture) {
                        capture->updateQuality(preset);
                    }
                });
            }
        }
        return;
    case SessionPayloadKind::sessionHeartbeat:
        return;
    case SessionPayloadKind::sessionTerminate: {
        {
            std::lock_guard lock(sessionLock_);
            manualDisconnect_ = true;
        }
        const auto message = json::tryDecode<SessionTerminateMessage>(payload);
        cleanupActiveSession(message ? message->reason : std::string("Terminated by peer"), false);
        return;
    }
    case SessionPayloadKind::keyframeRequest:
        if (role == Role::host) {
            std::shared_ptr<ScreenCaptureEngine> capture;
            {
                std::lock_guard lock(sessionLock_);
                capture = captureEngine_;
            }
            if (capture) {
                capture->requestKeyframe();
            }
        }
        return;
    }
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
    try {
        sendEncrypted(SessionPayloadKind::sessionTerminate, json::encode(SessionTerminateMessage{reason}));
    } catch (const json::JsonError&) {
        // not sent
    }
    cleanupActiveSession(reason, false);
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

void RemoteSessionEngine::cleanupActiveSession(const std::string& reason, bool allowReconnect)
{
    inputInjector_->setEnabled(false);
    clipboard_->stop();

    std::shared_ptr<ScreenCaptureEngine> capture;
    std::shared_ptr<SessionTransport> transport;
    std::optional<SessionRecord> record;
    std::string peer;
    {
        std::lock_guard lock(sessionLock_);
        capture = std::exchange(captureEngine_, nullptr);
        transport = std::exchange(activeTransport_, nullptr);
        activeCipher_.reset();
        record = std::exchange(activeSessionRecord_, std::nullopt);
        peer = peerIDCopy_;
        roleCopy_ = Role::idle;
        if (stateCopy_ != DeviceStatus::error) {
            stateCopy_ = DeviceStatus::offline;
        }
    }
    if (capture) {
        capture->stop();
    }
    videoSender_->reset();
    if (transport) {
        transport->close();
    }
    if (record) {
        record->endedAt = platform_.clock->now();
        record->status = allowReconnect ? std::string("reconnecting") : reason;
        if (transport) {
            const auto stats = transport->stats();
            record->bytesTransferred = stats.sent + stats.received;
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

    onMain([this] {
        activeRole.set(Role::idle);
        isAwaitingHostApproval.set(false);
        pendingOutgoingSAS.set(std::string());
        if (connectionState.value() != DeviceStatus::error) {
            connectionState.set(DeviceStatus::offline);
            connectionStatusDetail.set(std::string());
        }
        latestFrame.set(nullptr);
        telemetry.set(SessionTelemetry{});
    });
}

} // namespace zr
