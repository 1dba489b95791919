#include "Session/RemoteSessionEngine.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "Localization/L10n.h"
#include "Network/FrameTransport.h"
#include "Network/TransportError.h"
#include "Platform/LocalIPv4Address.h"
#include "Session/HostVideoSender.h"
#include "Support/Base64.h"
#include "Support/Json.h"
#include "Support/OsVersion.h"
#include "Support/Uuid.h"

namespace zr {

namespace {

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
    sessionQueue_ = SerialQueue::create(label("session"), pool_);
    inputInjector_ = std::make_unique<InputInjector>(platform_.inputDevice);
    videoSender_ = HostVideoSender::create(platform_.clock);
    // After a stall the peer is shown the present screen first, as a keyframe.
    videoSender_->setOnStallEnded([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (const auto capture = self ? self->captureEngine() : nullptr) {
            capture->requestFreshKeyframe();
        }
    });
    rateWindow_ = std::make_shared<SessionRateWindow>(platform_.clock->monotonicNow());

    const QualityPreset quality = settings_->defaultQuality.get();
    const bool clipboardSync = settings_->clipboardSyncEnabled.get();
    {
        MutexLock lock(sessionLock_);
        currentQuality_ = quality;
        enableClipboardSync_ = clipboardSync;
    }

    makeTransferAndClipboard();
    makeRelayClient();
    makeHostAgent();
    makeControllerConnector();
    installWakeAndNetworkObservers();
}

void RemoteSessionEngine::makeTransferAndClipboard()
{
    std::weak_ptr<RemoteSessionEngine> weak = weak_from_this();
    FileTransferManager::Options transferOptions;
    transferOptions.mainQueue = platform_.mainQueue;
    transferOptions.destinationDirectory = platform_.downloadFolder;
    transferOptions.maxFileSizeBytesProvider
        = [settings = settings_] { return maxFileSizeBytes(settings->maxFileSizeMB.get()); };
    transferOptions.clock = platform_.clock;
    fileTransfer_ = FileTransferManager::create(std::move(transferOptions));
    fileTransfer_->setSendPayload([weak](SessionPayloadKind kind, Bytes payload, PayloadSent sent) {
        if (auto self = weak.lock()) {
            self->sendSealed(kind, payload, std::move(sent));
        } else if (sent) {
            sent(Error(TransportError::closed()));
        }
    });
    clipboard_ = ClipboardManager::create(
        platform_.mainQueue, platform_.pasteboard, platform_.scheduler, SerialQueue::create(label("clipboard"), pool_));
    clipboard_->setOnLocalClipboardChanged([weak, clock = platform_.clock](const std::string& text) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            MutexLock lock(self->sessionLock_);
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
}

void RemoteSessionEngine::makeRelayClient()
{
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
}

void RemoteSessionEngine::makeHostAgent()
{
    HostAgent::Environment environment;
    environment.identity = identity_;
    environment.settings = settings_;
    environment.deviceStore = deviceStore_;
    environment.auditLogger = auditLogger_;
    environment.rateLimiter = rateLimiter_;
    environment.relayClient = relayClient_;
    environment.mainQueue = platform_.mainQueue;
    environment.clock = platform_.clock;
    environment.scheduler = platform_.scheduler;
    environment.pool = &pool_;
    environment.listenerQueue = SerialQueue::create(label("listener"), pool_);
    environment.timerQueue = sessionQueue_;
    environment.servicePublisher = platform_.servicePublisher;
    environment.localIPv4Address = platform_.localIPv4Address;
    environment.osVersion = platform_.osVersion;
    environment.handshakeTimeLimit = platform_.handshakeTimeLimit;
    environment.connectionQueueLabel = label("host.conn");
    environment.onListening = [weak = weak_from_this()](bool running, const std::optional<std::string>& failure) {
        if (const auto self = weak.lock()) {
            self->hostListenerFailure.set(failure);
            self->isHostListenerRunning.set(running);
        }
    };
    environment.connections = std::weak_ptr<HostConnectionListener>(shared_from_this());
    hostAgent_ = HostAgent::create(std::move(environment));
    relayClient_->setOnIncomingRelayTunnel(
        [agent = std::weak_ptr<HostAgent>(hostAgent_)](const std::string& tunnelID, const std::string& token) {
            if (auto held = agent.lock()) {
                held->handleIncomingRelayTunnel(tunnelID, token);
            }
        });
}

void RemoteSessionEngine::makeControllerConnector()
{
    ControllerConnector::Environment environment;
    environment.identity = identity_;
    environment.settings = settings_;
    environment.deviceStore = deviceStore_;
    environment.auditLogger = auditLogger_;
    environment.relayClient = relayClient_;
    environment.scheduler = platform_.scheduler;
    environment.queue = sessionQueue_;
    environment.pool = &pool_;
    environment.osVersion = platform_.osVersion;
    environment.answerTimeLimit = platform_.answerTimeLimit;
    environment.directQueueLabel = label("ctrl.direct");
    environment.listener = std::weak_ptr<ControllerConnectorListener>(shared_from_this());
    environment.localNetworkAddresses = platform_.localNetworkAddresses;
    connector_ = ControllerConnector::create(std::move(environment));
}

RemoteSessionEngine::~RemoteSessionEngine()
{
    if (wakeObserver_ && platform_.systemEvents) {
        platform_.systemEvents->removeWakeObserver(*wakeObserver_);
    }
    if (pathMonitorStarted_ && platform_.pathMonitor) {
        platform_.pathMonitor->cancel();
    }
    std::shared_ptr<ScheduledTask> aliveMarks;
    {
        MutexLock lock(sessionLock_);
        aliveMarks = std::move(aliveMarks_);
    }
    if (aliveMarks) {
        aliveMarks->cancel(); // a session still running when the engine goes marks nothing more
    }
}

void RemoteSessionEngine::installWakeAndNetworkObservers()
{
    std::weak_ptr<RemoteSessionEngine> weak = weak_from_this();
    if (platform_.systemEvents) {
        wakeObserver_ = platform_.systemEvents->addWakeObserver([weak] {
            if (auto self = weak.lock()) {
                self->handleSystemWakeOrNetworkSwitch(ReconnectPolicy::wakeDelay);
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

void RemoteSessionEngine::audit(
    Severity severity, std::string category, std::string message, std::optional<std::string> peerID)
{
    auditLogger_->log(severity, std::move(category), std::move(message), std::move(peerID));
}

// --- Public variables.

QualityPreset RemoteSessionEngine::currentQuality() const
{
    MutexLock lock(sessionLock_);
    return currentQuality_;
}

void RemoteSessionEngine::setCurrentQuality(QualityPreset preset)
{
    MutexLock lock(sessionLock_);
    currentQuality_ = preset;
}

bool RemoteSessionEngine::allowControlInput() const
{
    MutexLock lock(sessionLock_);
    return allowControlInput_;
}

void RemoteSessionEngine::setAllowControlInput(bool allow)
{
    MutexLock lock(sessionLock_);
    allowControlInput_ = allow;
}

bool RemoteSessionEngine::enableClipboardSync() const
{
    MutexLock lock(sessionLock_);
    return enableClipboardSync_;
}

void RemoteSessionEngine::setEnableClipboardSync(bool enable)
{
    MutexLock lock(sessionLock_);
    enableClipboardSync_ = enable;
}

std::uint16_t RemoteSessionEngine::listeningPort() const
{
    return hostAgent_->listeningPort();
}

DeviceStatus RemoteSessionEngine::workingConnectionState() const
{
    MutexLock lock(sessionLock_);
    return stateCopy_;
}

RemoteSessionEngine::Role RemoteSessionEngine::workingRole() const
{
    MutexLock lock(sessionLock_);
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
    hostAgent_->start();
}

void RemoteSessionEngine::stopHostAgent()
{
    hostAgent_->stop();
}

// --- Approval.

void RemoteSessionEngine::awaitApproval(const std::shared_ptr<HostConnection>& connection,
    const IncomingConnectionRequest& request, const ApprovalStanding& standing)
{
    std::shared_ptr<HostConnection> displaced;
    {
        MutexLock lock(sessionLock_);
        // A newer request takes the waiting one's place, unless it comes from another party
        // that has asked more often lately than the waiting one's had: then the waiting request
        // stays before the user, so that parties that keep asking cannot push away one that
        // asks for the first time.
        if (pendingApproval_ && standing.party != pendingApprovalStanding_.party
            && standing.earlierRequests > pendingApprovalStanding_.earlierRequests) {
            displaced = connection;
        } else {
            displaced = std::exchange(pendingApproval_, connection);
            pendingApprovalStanding_ = standing;
        }
    }
    if (displaced == connection) {
        connection->handshake().turnAway();
        return;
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
        MutexLock lock(sessionLock_);
        waiting = std::exchange(pendingApproval_, nullptr);
    }
    onMain([this] { pendingIncomingRequest.set(std::nullopt); });
    if (waiting) {
        waiting->handshake().answerApproval(approved, rememberTrust);
    }
}

void RemoteSessionEngine::connectionClosed(const std::shared_ptr<HostConnection>& connection, bool stalled)
{
    bool withdrawn = false;
    {
        MutexLock lock(sessionLock_);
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
    return activeSessionOn(transport) != nullptr;
}

std::optional<std::uint64_t> RemoteSessionEngine::activeSessionOf(const SessionTransport* transport) const
{
    MutexLock lock(sessionLock_);
    if (active_ && active_->transport().get() == transport) {
        return sessionNumber_;
    }
    return std::nullopt;
}

std::shared_ptr<ActiveSession> RemoteSessionEngine::activeSessionOn(const SessionTransport* transport) const
{
    MutexLock lock(sessionLock_);
    return active_ && active_->transport().get() == transport ? active_ : nullptr;
}

std::shared_ptr<ActiveSession> RemoteSessionEngine::activeSession() const
{
    MutexLock lock(sessionLock_);
    return active_;
}

std::shared_ptr<ScreenCaptureEngine> RemoteSessionEngine::captureEngine() const
{
    MutexLock lock(sessionLock_);
    return captureEngine_;
}

ActiveSession::Environment RemoteSessionEngine::sessionEnvironment()
{
    ActiveSession::Environment environment;
    environment.listener = std::weak_ptr<ActiveSessionListener>(shared_from_this());
    environment.clock = platform_.clock;
    environment.scheduler = platform_.scheduler;
    environment.queue = sessionQueue_;
    environment.rates = rateWindow_;
    return environment;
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
        MutexLock lock(sessionLock_);
        replacing = active_ && active_->transport() != transport;
    }
    if (replacing) {
        // The active session ends through the one teardown; its controller is told why, so
        // that it does not take the close for a dropped link and come back to replace this one.
        endSessionTellingPeer("Replaced by a new incoming session");
    }

    const CaptureSize screen = mainDisplaySize();
    const SessionRecord record
        = startedSessionRecord(hello.deviceID, hello.deviceName, SessionRecord::SessionDirection::incoming, mode);
    const bool clipboardOn = installHostSession(transport, cipher, hello, record);
    if (rememberTrust) {
        onMain([this, hello] {
            // The hello says what the controller runs, never its architecture.
            deviceStore_->markTrusted(hello.deviceID, hello.deviceName, base64::encode(hello.identityPublicKey),
                hello.osVersion, std::string());
        });
    }
    sendHandshakeResult(transport, screen);
    onMain([this, record] { deviceStore_->recordSession(record); });
    audit(Severity::info, "session", "Authorized incoming session started (SAS " + cipher->sasCode() + ")",
        hello.deviceID);
    publishHostSessionStarted(hello, mode, screen, cipher->sasCode());
    if (clipboardOn) {
        clipboard_->start();
    }

    // A connection that closed while it was being admitted had its close seen before it
    // became the active one.
    if (auto framed = std::dynamic_pointer_cast<FramedTransportBase>(transport); framed && framed->isClosed()) {
        if (const auto number = activeSessionOf(transport.get())) {
            cleanupActiveSession("Peer disconnected", false, number);
        }
    }
}

bool RemoteSessionEngine::installHostSession(const std::shared_ptr<SessionTransport>& transport,
    const std::shared_ptr<SessionCipherProtocol>& cipher, const HandshakeHello& hello, const SessionRecord& record)
{
    const bool jpeg = hello.protocolVersion == 2;
    bool clipboardOn = false;
    auto session = ActiveSession::create(ActiveSession::Side::host, transport, sessionEnvironment(), jpeg);
    session->startSealing(cipher);
    {
        MutexLock lock(sessionLock_);
        beginSessionLocked();
        active_ = std::move(session);
        manualDisconnect_ = false;
        roleCopy_ = Role::host;
        peerIDCopy_ = hello.deviceID;
        peerNameCopy_ = hello.deviceName;
        activeSessionRecord_ = record;
        clipboardOn = enableClipboardSync_;
    }
    videoSender_->reset();
    inputInjector_->setEnabled(true);
    markSessionAliveWhileItRuns();
    return clipboardOn;
}

void RemoteSessionEngine::sendHandshakeResult(const std::shared_ptr<SessionTransport>& transport, CaptureSize screen)
{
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
            const auto later = weak.lock();
            if (const auto capture = later ? later->captureEngine() : nullptr) {
                capture->requestKeyframe();
            }
        });
    });
}

void RemoteSessionEngine::publishHostSessionStarted(
    const HandshakeHello& hello, ConnectionMode mode, CaptureSize screen, const std::string& sas)
{
    {
        MutexLock lock(sessionLock_);
        stateCopy_ = DeviceStatus::connected;
    }
    const std::string resolution = std::to_string(screen.width) + "\u00d7" + std::to_string(screen.height);
    onMain([this, hello, mode, resolution, sas] {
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
        MutexLock lock(sessionLock_);
        if (!active_ || active_->transport() != transport) {
            return;
        }
        previous = std::exchange(captureEngine_, capture);
        preset = currentQuality_;
        jpeg = active_->usesJPEG();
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
    if (const auto session = activeSession()) {
        session->sendVideo(*videoSender_, frame);
    }
}

// --- Sealed payloads.

void RemoteSessionEngine::sendEncrypted(SessionPayloadKind kind, ByteView payload)
{
    sendSealed(kind, payload, nullptr);
}

void RemoteSessionEngine::sendSealed(SessionPayloadKind kind, ByteView payload, SendCompletion sent)
{
    const auto session = activeSession();
    if (!session) {
        if (sent) {
            sent(Error(TransportError::closed()));
        }
        return;
    }
    if (const auto failure = session->sendSealed(kind, payload, std::move(sent))) {
        audit(Severity::warning, "crypto", "Failed to seal packet: " + *failure);
    }
}

// --- What the running session's payloads ask.

void RemoteSessionEngine::receiveInput(const RemoteInputEvent& event)
{
    inputInjector_->inject(event);
}

bool RemoteSessionEngine::clipboardSyncOn() const
{
    MutexLock lock(sessionLock_);
    return enableClipboardSync_;
}

void RemoteSessionEngine::receiveClipboard(const ClipboardMessage& message)
{
    clipboard_->applyRemoteText(message.text);
}

void RemoteSessionEngine::receiveFileMessage(SessionPayloadKind kind, ByteView payload)
{
    fileTransfer_->handlePayload(kind, payload);
}

void RemoteSessionEngine::receiveQualityChange(QualityPreset preset)
{
    setCurrentQuality(preset);
    sessionQueue_->post([weak = weak_from_this(), preset] {
        const auto self = weak.lock();
        if (const auto capture = self ? self->captureEngine() : nullptr) {
            capture->updateQuality(preset);
        }
    });
}

void RemoteSessionEngine::receiveTerminate(const std::string& reason)
{
    {
        MutexLock lock(sessionLock_);
        manualDisconnect_ = true;
    }
    cleanupActiveSession(reason, false);
}

void RemoteSessionEngine::receiveKeyframeRequest()
{
    std::shared_ptr<ScreenCaptureEngine> capture;
    Duration frameInterval{};
    {
        MutexLock lock(sessionLock_);
        capture = captureEngine_;
        frameInterval = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
            1.0 / static_cast<double>(std::max<std::int64_t>(targetFPS(currentQuality_), 1))));
    }
    if (capture && videoSender_->admitKeyframeRequest(frameInterval)) {
        capture->requestKeyframe();
    }
}

void RemoteSessionEngine::integrityFailed(bool replay)
{
    std::string peer;
    {
        MutexLock lock(sessionLock_);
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
        MutexLock lock(sessionLock_);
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
        MutexLock lock(sessionLock_);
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
        MutexLock lock(sessionLock_);
        manualDisconnect_ = true;
    }
    finishUsersEnd(reason, endSessionTellingPeer(reason));
}

void RemoteSessionEngine::finishUsersEnd(const std::string& reason, bool tornDown)
{
    std::shared_ptr<ScheduledTask> pending;
    std::string peer;
    {
        MutexLock lock(sessionLock_);
        pending = std::exchange(pendingReconnection_, nullptr);
        roleCopy_ = Role::idle;
        stateCopy_ = DeviceStatus::offline;
        peer = peerIDCopy_;
    }
    if (pending) {
        pending->cancel();
    }
    closeReconnectingRecords();
    if (!tornDown) {
        // Nothing was under way, or the session had already ended and something waited.
        audit(Severity::info, "session", "Session ended: " + reason,
            peer.empty() ? std::nullopt : std::optional<std::string>(peer));
    }
    latestFrame.set(nullptr); // before the state, so whoever sees the end finds no picture
    onMain([this] {
        activeRole.set(Role::idle);
        isAwaitingHostApproval.set(false);
        pendingOutgoingSAS.set(std::string());
        connectionState.set(DeviceStatus::offline);
        publishStatus({});
        telemetry.set(SessionTelemetry{});
    });
}

void RemoteSessionEngine::closeReconnectingRecords()
{
    std::vector<SessionRecord> records;
    {
        MutexLock lock(sessionLock_);
        records = std::exchange(reconnectingRecords_, {});
    }
    if (records.empty()) {
        return;
    }
    onMain([this, records] {
        for (const auto& record : records) {
            deviceStore_->recordSession(record);
        }
    });
}

void RemoteSessionEngine::markSessionAliveWhileItRuns()
{
    auto marks = platform_.scheduler->scheduleRepeating(
        sessionAliveInterval, sessionAliveInterval, sessionQueue_, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->onMain([engine = self.get()] { engine->deviceStore_->markSessionsAlive(); });
            }
        });
    {
        MutexLock lock(sessionLock_);
        std::swap(aliveMarks_, marks);
    }
    if (marks) {
        marks->cancel(); // a session that ended without the teardown (a replaced attempt)
    }
}

void RemoteSessionEngine::setPendingReconnection(std::shared_ptr<ScheduledTask> task)
{
    std::shared_ptr<ScheduledTask> previous;
    {
        MutexLock lock(sessionLock_);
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
        MutexLock lock(sessionLock_);
        // The peer closes when it reads the terminate, maybe before the teardown below runs:
        // the close must not end the session first, with its own reason.
        userEndingNumber_ = sessionNumber_;
        transport = active_ ? active_->transport() : nullptr;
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
        MutexLock lock(sessionLock_);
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
    if (!claimTeardown(forSession)) {
        return false;
    }
    const EndedSession ended = releaseActiveSession(reason, closedByCaller);
    recordEndedSession(ended, reason, allowReconnect || reconnectingNow);
    if (reconnectingNow) {
        return true;
    }
    if (allowReconnect) {
        scheduleReconnection(reason, ended.number);
        return true;
    }
    closeReconnectingRecords();
    settleIdleAfterEnd();
    return true;
}

bool RemoteSessionEngine::claimTeardown(std::optional<std::uint64_t> forSession)
{
    // Two ends of one session can race (a close handler and a stall, a terminate and a
    // close): only the first one tears it down.
    MutexLock lock(sessionLock_);
    if (forSession && (*forSession != sessionNumber_ || userEndingNumber_ == sessionNumber_)) {
        return false;
    }
    if (tornDownNumber_ == sessionNumber_) {
        return false;
    }
    tornDownNumber_ = sessionNumber_;
    return true;
}

RemoteSessionEngine::EndedSession RemoteSessionEngine::releaseActiveSession(
    const std::string& reason, const SessionTransport* closedByCaller)
{
    inputInjector_->setEnabled(false);
    clipboard_->stop();
    fileTransfer_->cancelAll(reason);

    EndedSession ended;
    std::shared_ptr<ScreenCaptureEngine> capture;
    std::shared_ptr<ActiveSession> session;
    std::shared_ptr<ScheduledTask> aliveMarks;
    {
        MutexLock lock(sessionLock_);
        ended.number = sessionNumber_;
        capture = std::exchange(captureEngine_, nullptr);
        session = std::exchange(active_, nullptr);
        ended.record = std::exchange(activeSessionRecord_, std::nullopt);
        aliveMarks = std::exchange(aliveMarks_, nullptr);
        ended.peer = peerIDCopy_;
    }
    if (aliveMarks) {
        aliveMarks->cancel();
    }
    latestFrame.closeSources(ended.number);
    if (session) {
        session->end();
        ended.transport = session->transport();
    }
    if (capture) {
        capture->stop();
    }
    videoSender_->reset();
    if (ended.transport && ended.transport.get() != closedByCaller) {
        ended.transport->close();
    }
    return ended;
}

void RemoteSessionEngine::recordEndedSession(const EndedSession& ended, const std::string& reason, bool reconnecting)
{
    if (auto record = ended.record) {
        record->endedAt = platform_.clock->now();
        record->status = reconnecting ? std::string("reconnecting") : reason;
        if (ended.transport) {
            const auto stats = ended.transport->stats();
            record->bytesTransferred = stats.sent + stats.received;
        }
        if (reconnecting) {
            SessionRecord ownEnd = *record;
            ownEnd.status = reason;
            MutexLock lock(sessionLock_);
            reconnectingRecords_.push_back(std::move(ownEnd));
        }
        onMain([this, finished = *record] {
            deviceStore_->recordSession(finished);
            analytics_->trackSessionDuration(*finished.endedAt - finished.startedAt);
        });
    }
    const std::string& peer = ended.peer;
    if (!peer.empty()) {
        onMain([this, peer] { deviceStore_->updateStatus(peer, DeviceStatus::online); });
    }
    audit(Severity::info, "session", "Session ended: " + reason,
        peer.empty() ? std::nullopt : std::optional<std::string>(peer));
}

void RemoteSessionEngine::scheduleReconnection(const std::string& reason, std::uint64_t number)
{
    int attempt = 0;
    {
        MutexLock lock(sessionLock_);
        if (const auto next = ReconnectPolicy::nextAttempt(reconnectAttempts_)) {
            attempt = reconnectAttempts_ = *next;
            stateCopy_ = DeviceStatus::reconnecting;
        } else {
            stateCopy_ = DeviceStatus::error;
        }
    }
    if (attempt == 0) {
        closeReconnectingRecords(); // the last try failed
        onMain([this, reason] {
            isAwaitingHostApproval.set(false);
            pendingOutgoingSAS.set(std::string());
            connectionState.set(DeviceStatus::error);
            publishStatus(ReconnectPolicy::gaveUpStatus());
            lastErrorMessage.set(reason);
            telemetry.set(SessionTelemetry{});
        });
        return;
    }
    // Set before it is shown, so whoever sees "reconnecting" can count on its delay.
    setPendingReconnection(platform_.scheduler->schedule(
        ReconnectPolicy::delayFor(attempt), sessionQueue_, [weak = weak_from_this(), number] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            {
                MutexLock lock(self->sessionLock_);
                // A newer connect, or the user's end, supersedes this reconnection.
                if (self->manualDisconnect_ || self->sessionNumber_ != number) {
                    return;
                }
            }
            self->connector_->reconnect();
        }));
    onMain([this, attempt] {
        analytics_->trackReconnect();
        connectionState.set(DeviceStatus::reconnecting);
        publishStatus(ReconnectPolicy::reconnectingStatus(attempt));
    });
}

void RemoteSessionEngine::settleIdleAfterEnd()
{
    {
        MutexLock lock(sessionLock_);
        roleCopy_ = Role::idle;
        if (stateCopy_ != DeviceStatus::error) {
            stateCopy_ = DeviceStatus::offline;
        }
    }
    latestFrame.set(nullptr); // before the state, so whoever sees the end finds no picture
    onMain([this] {
        activeRole.set(Role::idle);
        isAwaitingHostApproval.set(false);
        pendingOutgoingSAS.set(std::string());
        if (connectionState.value() != DeviceStatus::error) {
            connectionState.set(DeviceStatus::offline);
            publishStatus({});
        }
        telemetry.set(SessionTelemetry{});
    });
}

// --- Controller: connecting.

int RemoteSessionEngine::reconnectAttempts() const
{
    MutexLock lock(sessionLock_);
    return reconnectAttempts_;
}

std::string RemoteSessionEngine::translate(std::string_view key) const
{
    return platform_.translate(key);
}

void RemoteSessionEngine::connect(const std::string& targetInput, const std::optional<std::string>& directHost,
    std::optional<std::uint16_t> directPort, const std::optional<std::string>& unattendedPassphrase)
{
    std::shared_ptr<ActiveSession> session;
    {
        MutexLock lock(sessionLock_);
        manualDisconnect_ = false;
        reconnectAttempts_ = 0;
        session = active_;
    }
    const bool sessionRunning = session && session->isSealing();
    const auto target = connector_->resolve(targetInput, directHost, directPort, unattendedPassphrase);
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
    closeReconnectingRecords();
    connector_->connect(*target, unattendedPassphrase);
}

void RemoteSessionEngine::directAttemptStarting(const std::string& host, std::uint16_t port)
{
    {
        MutexLock lock(sessionLock_);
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
}

std::uint64_t RemoteSessionEngine::relayAttemptStarting()
{
    int attempts = 0;
    std::uint64_t number = 0;
    std::shared_ptr<ActiveSession> replaced;
    {
        MutexLock lock(sessionLock_);
        attempts = reconnectAttempts_;
        number = beginSessionLocked();
        stateCopy_ = attempts > 0 ? DeviceStatus::reconnecting : DeviceStatus::connecting;
        // The attempt this one replaces is not left open while the tunnel is sought.
        replaced = std::exchange(active_, nullptr);
    }
    if (replaced) {
        replaced->end();
        replaced->transport()->close();
    }
    onMain([this, attempts, relayHost = settings_->relayHost.get()] {
        analytics_->trackConnectionAttempt();
        connectionState.set(attempts > 0 ? DeviceStatus::reconnecting : DeviceStatus::connecting);
        lastErrorMessage.set(std::nullopt);
        pendingOutgoingSAS.set(std::string());
        isAwaitingHostApproval.set(false);
        publishStatus(attempts > 0 ? ReconnectPolicy::reconnectingStatus(attempts)
                                   : ConnectionStatus{ConnectionStatusCode::connectingRelay, {relayHost}});
    });
    return number;
}

void RemoteSessionEngine::relayTunnelOpening()
{
    onMain([this] { publishStatus({ConnectionStatusCode::openingTunnel, {}}); });
}

void RemoteSessionEngine::relayAttemptFailed(std::uint64_t number, const Error& error)
{
    ReconnectPolicy::Situation situation;
    {
        MutexLock lock(sessionLock_);
        situation.attemptsMade = reconnectAttempts_;
        situation.endedOnPurpose = manualDisconnect_;
    }
    situation.autoReconnect = settings_->autoReconnect.get();
    if (ReconnectPolicy::anotherTryFollows(situation)) {
        cleanupActiveSession("Retrying relay: " + error.description(), true, number);
    } else {
        failConnection(error.description());
    }
}

bool RemoteSessionEngine::isCurrentNumber(std::uint64_t number) const
{
    MutexLock lock(sessionLock_);
    return sessionNumber_ == number && tornDownNumber_ != number;
}

bool RemoteSessionEngine::isCurrentAttempt(std::uint64_t number, const SessionTransport* transport) const
{
    MutexLock lock(sessionLock_);
    return sessionNumber_ == number && active_ && active_->transport().get() == transport;
}

std::uint64_t RemoteSessionEngine::installAttempt(
    const std::shared_ptr<SessionTransport>& transport, std::optional<std::uint64_t> relayNumber)
{
    auto session = ActiveSession::create(ActiveSession::Side::controller, transport, sessionEnvironment());
    std::shared_ptr<ActiveSession> previous;
    std::uint64_t number = 0;
    {
        MutexLock lock(sessionLock_);
        if (relayNumber && (sessionNumber_ != *relayNumber || tornDownNumber_ == *relayNumber)) {
            number = 0; // superseded while the tunnel was being joined
        } else {
            number = relayNumber ? *relayNumber : beginSessionLocked();
            previous = std::exchange(active_, session);
        }
    }
    if (number == 0) {
        session->end();
        transport->close();
        return 0;
    }
    if (previous) {
        previous->end();
        if (previous->transport() != transport) {
            previous->transport()->close(); // a replaced connection is not left open
        }
    }
    return number;
}

void RemoteSessionEngine::failConnection(const std::string& message)
{
    // A failed try of an automatic reconnection is not the end, nor is a running session that
    // fails (a reset, say): the close that follows brings the next try, so the state stays
    // "reconnecting" (with its way out, Cancel) instead of flashing a failure.
    ReconnectPolicy::Situation situation;
    situation.autoReconnect = settings_->autoReconnect.get();
    bool anotherTryFollows = false;
    {
        MutexLock lock(sessionLock_);
        situation.attemptsMade = reconnectAttempts_;
        situation.controller = roleCopy_ == Role::controller;
        situation.endedOnPurpose = manualDisconnect_;
        anotherTryFollows = ReconnectPolicy::anotherTryFollows(situation);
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
        MutexLock lock(sessionLock_);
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
        MutexLock lock(sessionLock_);
        manualDisconnect_ = true;
    }
    failConnection(reason.value_or(translate("err.auth_failed")));
}

void RemoteSessionEngine::startControllerSession(const ControllerSessionStart& start)
{
    const VerifiedHost& host = start.host;
    SessionRecord record
        = startedSessionRecord(host.deviceID, host.deviceName, SessionRecord::SessionDirection::outgoing, start.mode);
    bool clipboardOn = false;
    std::shared_ptr<ActiveSession> session;
    {
        MutexLock lock(sessionLock_);
        if (sessionNumber_ != start.number) {
            return;
        }
        session = active_;
        reconnectAttempts_ = 0;
        activeSessionRecord_ = record;
        roleCopy_ = Role::controller;
        peerIDCopy_ = host.deviceID;
        peerNameCopy_ = host.deviceName;
        stateCopy_ = DeviceStatus::connected;
        clipboardOn = enableClipboardSync_;
    }
    if (session) {
        session->startSealing(start.cipher);
    }
    markSessionAliveWhileItRuns();
    RemoteDevice device;
    device.directHost = start.directHost;
    device.directPort = start.directPort;
    describeConnectedHost(device, host);
    onMain([this, record, device] {
        analytics_->trackConnectionSuccess();
        deviceStore_->recordSession(record);
        deviceStore_->upsertDevice(device);
    });
    // The reconnection is over: the sessions it brought back keep their own ends.
    closeReconnectingRecords();
    audit(Severity::info, "session", "Connected to host (SAS " + host.sasCode + ")", host.deviceID);
    if (clipboardOn) {
        clipboard_->start();
    }
    if (session) {
        session->startPing();
    }
    scheduleKeyframeCheck();
    publishControllerSessionStarted(host, start.mode, start.result);
}

void RemoteSessionEngine::describeConnectedHost(RemoteDevice& device, const VerifiedHost& host) const
{
    device.id = host.deviceID;
    device.name = host.deviceName;
    // As the host's challenge announced it (empty, unknown, when it said nothing); no message
    // carries its architecture.
    device.osVersion = host.osVersion;
    device.architecture = std::string();
    device.status = DeviceStatus::connected;
    device.lastSeen = platform_.clock->now();
    device.publicKeyBase64 = base64::encode(host.identityPublicKey);
}

void RemoteSessionEngine::scheduleKeyframeCheck()
{
    platform_.scheduler->schedule(keyframeCheckDelay, sessionQueue_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        std::shared_ptr<ActiveSession> current;
        {
            MutexLock lock(self->sessionLock_);
            if (self->stateCopy_ != DeviceStatus::connected) {
                return;
            }
            current = self->active_;
        }
        if (!current || !current->hasDecodedPicture()) {
            self->sendEncrypted(SessionPayloadKind::keyframeRequest, Bytes{1});
        }
    });
}

void RemoteSessionEngine::publishControllerSessionStarted(
    const VerifiedHost& host, ConnectionMode mode, const HandshakeResult& result)
{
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
    ReconnectPolicy::Situation situation;
    {
        MutexLock lock(sessionLock_);
        if (sessionNumber_ != number || !active_) {
            return; // a replaced attempt's close
        }
        situation.controller = roleCopy_ == Role::controller;
        situation.endedOnPurpose = manualDisconnect_;
    }
    situation.autoReconnect = settings_->autoReconnect.get();
    cleanupActiveSession(stalled ? std::string(stalledReason) : "Connection closed",
        ReconnectPolicy::reconnectsAfterDrop(situation), number);
}

// --- Keep-alive and telemetry.

void RemoteSessionEngine::sessionStalled(const std::shared_ptr<ActiveSession>& session)
{
    std::uint64_t number = 0;
    ReconnectPolicy::Situation situation;
    {
        MutexLock lock(sessionLock_);
        if (active_ != session) {
            return;
        }
        number = sessionNumber_;
        situation.controller = roleCopy_ == Role::controller;
        situation.endedOnPurpose = manualDisconnect_;
    }
    situation.autoReconnect = settings_->autoReconnect.get();
    cleanupActiveSession(std::string(stalledReason), ReconnectPolicy::reconnectsAfterDrop(situation), number);
}

void RemoteSessionEngine::pongReceived(double rttMs)
{
    onMain([this, rttMs] {
        SessionTelemetry value = telemetry.value();
        value.rttMs = rttMs;
        telemetry.set(value);
    });
}

void RemoteSessionEngine::pictureDecoded(const std::shared_ptr<ActiveSession>& session,
    const std::shared_ptr<const VideoImage>& image, const std::optional<SessionRateWindow::Rates>& rates)
{
    if (rates) {
        const std::string resolution = std::to_string(image->width) + "\u00d7" + std::to_string(image->height);
        onMain([this, rates = *rates, resolution] {
            SessionTelemetry value = telemetry.value();
            value.fps = rates.fps;
            value.kbps = rates.kbps;
            value.resolution = resolution;
            telemetry.set(value);
        });
    }
    // Only the session still running shows its pictures; one decoded just before its teardown
    // is refused, the teardown having closed the slot to it.
    std::uint64_t number = 0;
    {
        MutexLock lock(sessionLock_);
        if (active_ != session) {
            return;
        }
        number = sessionNumber_;
    }
    latestFrame.offer(number, image);
}

void RemoteSessionEngine::recordSentFrame()
{
    {
        MutexLock lock(sessionLock_);
        if (!active_ || roleCopy_ != Role::host) {
            return;
        }
    }
    const auto rates = rateWindow_->countFrame(platform_.clock->monotonicNow());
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

void RemoteSessionEngine::clearErrorState()
{
    {
        MutexLock lock(sessionLock_);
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
        MutexLock lock(sessionLock_);
        switched
            = lastPathSignature_ && *lastPathSignature_ != signature && path.status == NetworkPathStatus::satisfied;
        lastPathSignature_ = signature;
    }
    if (switched) {
        handleSystemWakeOrNetworkSwitch(ReconnectPolicy::networkChangeDelay);
    }
}

void RemoteSessionEngine::handleSystemWakeOrNetworkSwitch(Duration delay)
{
    sessionQueue_->post([weak = weak_from_this(), delay] {
        auto self = weak.lock();
        if (!self || !self->settings_->autoReconnect.get() || !self->connector_->hasRememberedTarget()) {
            return;
        }
        {
            MutexLock lock(self->sessionLock_);
            const bool active = self->roleCopy_ == Role::controller || self->stateCopy_ == DeviceStatus::reconnecting
                || self->stateCopy_ == DeviceStatus::connecting;
            if (self->manualDisconnect_ || !active) {
                return;
            }
            self->stateCopy_ = DeviceStatus::reconnecting;
        }
        if (const auto session = self->activeSession()) {
            session->stopPing();
        }
        // The connection the wake or the new path left behind ends here, once.
        self->cleanupActiveSession("Network changed", false, std::nullopt, true);
        {
            MutexLock lock(self->sessionLock_);
            self->reconnectAttempts_ = 1;
        }
        if (self->settings_->relayEnabled.get()) {
            self->relayClient_->start();
        }
        // Set before it is shown, so whoever sees "reconnecting" can count on its delay.
        self->setPendingReconnection(self->platform_.scheduler->schedule(delay, self->sessionQueue_, [weak] {
            auto later = weak.lock();
            if (!later) {
                return;
            }
            {
                MutexLock lock(later->sessionLock_);
                if (later->manualDisconnect_) {
                    return;
                }
            }
            later->triggerImmediateReconnect();
        }));
        self->onMain([engine = self.get()] {
            engine->connectionState.set(DeviceStatus::reconnecting);
            engine->publishStatus({ConnectionStatusCode::networkRestored, {}});
        });
    });
}

void RemoteSessionEngine::triggerImmediateReconnect()
{
    {
        MutexLock lock(sessionLock_);
        manualDisconnect_ = false;
        reconnectAttempts_ = 0;
    }
    cleanupActiveSession("Reconnecting", false, std::nullopt, true);
    connector_->reconnect();
}

} // namespace zr
