#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Capture/HardwareVideoDecoder.h"
#include "Capture/LatestPicture.h"
#include "Capture/ScreenCaptureEngine.h"
#include "Input/InputInjector.h"
#include "Models/DeviceModels.h"
#include "Models/NetworkPathMonitor.h"
#include "Models/Pasteboard.h"
#include "Models/ProtocolMessages.h"
#include "Models/ServicePublisher.h"
#include "Models/SystemEvents.h"
#include "Models/VideoImage.h"
#include "Network/HostResolver.h"
#include "Network/RelayClient.h"
#include "Network/SessionTransport.h"
#include "Security/AuditLogger.h"
#include "Security/DeviceIdentityManager.h"
#include "Security/RateLimiter.h"
#include "Security/SessionCipher.h"
#include "Session/ActiveSession.h"
#include "Session/ConnectionStatus.h"
#include "Session/ControllerConnector.h"
#include "Session/ControllerLife.h"
#include "Session/ControllerSide.h"
#include "Session/HostAgent.h"
#include "Session/HostConnection.h"
#include "Session/ReconnectPolicy.h"
#include "Session/SessionSlot.h"
#include "Storage/AnalyticsTracker.h"
#include "Storage/DeviceStore.h"
#include "Storage/SettingsStore.h"
#include "Support/Clock.h"
#include "Support/MainQueue.h"
#include "Support/Published.h"
#include "Support/Scheduler.h"
#include "Support/SerialQueue.h"
#include "Support/ThreadSafety.h"
#include "Transfer/ClipboardManager.h"
#include "Transfer/FileTransferManager.h"

namespace zr {

class HostVideoSender;

// The platform pieces the engine runs on. Empty members get the real ones where there is
// one (the shared pool, the system clock, real-time timers); the machine's own capture and
// input come from x11PlatformDefaults(), which the composition root calls.
struct RemoteSessionPlatform {
    std::shared_ptr<MainQueue> mainQueue; // required
    std::shared_ptr<Clock> clock;
    std::shared_ptr<Scheduler> scheduler;
    IoPool* pool = nullptr;
    // Looks up the names of hosts and relays; the system's when absent.
    std::shared_ptr<HostResolver> resolver;
    // Capture of hosted sessions; its scheduler paces the frames.
    ScreenCaptureEngine::Environment capture;
    // The host's screen size as reported to a controller; by default read from a capture source.
    std::function<std::optional<DisplayDescription>()> mainDisplay;
    // None injects nothing.
    InputInjector::DeviceFactory inputDevice;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<SystemEvents> systemEvents;
    std::shared_ptr<NetworkPathMonitor> pathMonitor;
    // A new DNS-SD publisher for each listener; none advertises nothing.
    std::function<std::unique_ptr<ServicePublisher>()> servicePublisher;
    std::function<std::optional<std::string>()> localIPv4Address;
    // Main queue: where the local network's browse found a device ID (any letter case), as the
    // addresses it resolved there; a direct connect to that device tries them first. None:
    // nothing is found.
    std::function<std::vector<std::string>(const std::string& deviceID)> localNetworkAddresses;
    // What this machine says it runs, in the challenge and the advertisement.
    std::string osVersion;
    std::optional<std::filesystem::path> downloadFolder;
    std::filesystem::path osRelease{"/etc/os-release"};
    // An unauthenticated connection that has not finished its hello and auth by then is
    // closed; the wait for the local user's approval is not limited.
    Duration handshakeTimeLimit = std::chrono::seconds(30);
    // A controller fails an attempt whose host does not answer its hello, or its auth when
    // the host user is not asked, by then.
    Duration answerTimeLimit = std::chrono::seconds(30);
    // The texts of the string tables by key; English by default.
    std::function<std::string(std::string_view key)> translate;
};

// The session orchestrator: hosts incoming sessions (its host agent listens, advertises and
// runs the handshakes; the engine admits them and streams) and holds the one session that runs,
// in either role, with its one teardown; the controller's side drives outgoing ones (connects,
// attempts, reconnection) through the slot the engine gives it. The controller's life (its
// phase, the numbers that tell the current attempt or session) and what the screens are shown
// are kept under the session lock and published as one snapshot, applied on the main queue in
// the order taken.
class RemoteSessionEngine : public std::enable_shared_from_this<RemoteSessionEngine>,
                            public SessionSlot,
                            public HostConnectionListener,
                            public ActiveSessionListener {
public:
    using Role = SessionRole;

    static constexpr std::uint16_t defaultListenPort = HostAgent::defaultListenPort;
    static constexpr std::string_view serviceType = HostAgent::serviceType;
    static constexpr std::string_view queuePrefix = "com.aldermoor.zrremote.";
    static constexpr Duration keyframeDelayAfterStart = std::chrono::milliseconds(600);
    static constexpr Duration directReadinessLimit = ControllerConnector::directReadinessLimit;
    // A relay attempt waits for the relay's control channel this many looks, this far apart.
    static constexpr int relayControlLooks = ControllerConnector::relayControlLooks;
    static constexpr Duration relayControlLookInterval = ControllerConnector::relayControlLookInterval;
    static constexpr Duration keyframeCheckDelay = ControllerSide::keyframeCheckDelay;
    // A user's end closes the connection once the terminate is out, or after this long.
    static constexpr Duration terminateFlushLimit = std::chrono::seconds(2);
    // How often a running session's history is marked alive: a session its program leaves
    // running ends, in the history, at most this long before it really stopped.
    static constexpr Duration sessionAliveInterval = std::chrono::seconds(30);
    // A request shown to the local user stays this long before another party's may take its
    // place, however many ask; one that took another's place cannot be approved at first.
    static constexpr Duration requestKeptFor = std::chrono::seconds(10);
    static constexpr Duration approvalHeldFor = std::chrono::seconds(1);
    // How long the session token the host hands an admitted controller is good for.
    static constexpr std::int64_t sessionTokenLifetimeSeconds = 3600;

    static std::shared_ptr<RemoteSessionEngine> create(std::shared_ptr<DeviceIdentityManager> identity,
        std::shared_ptr<SettingsStore> settings, std::shared_ptr<DeviceStore> deviceStore,
        std::shared_ptr<SecurityAuditLogger> auditLogger, std::shared_ptr<AnalyticsTracker> analytics,
        std::shared_ptr<AuthRateLimiter> rateLimiter, RemoteSessionPlatform platform);
    ~RemoteSessionEngine() override;
    RemoteSessionEngine(const RemoteSessionEngine&) = delete;
    RemoteSessionEngine& operator=(const RemoteSessionEngine&) = delete;

    // Published; read and observed on the main queue.
    Published<DeviceStatus> connectionState{DeviceStatus::offline};
    Published<Role> activeRole{Role::idle};
    Published<std::string> activePeerName;
    Published<std::string> activePeerID;
    // The last decoded picture of the host's screen (controller). Not published on the main
    // queue: the decoder leaves each picture here from its own thread, and the viewer takes the
    // newest when it draws; it is safe from any thread.
    LatestPicture latestFrame;
    Published<SessionTelemetry> telemetry;
    Published<std::optional<std::string>> lastErrorMessage;
    // What the connection is doing, as a code with its values for the interface to word, and
    // the engine's own fixed sentence for it; both change together.
    Published<ConnectionStatus> connectionStatus;
    Published<std::string> connectionStatusDetail;
    Published<std::string> pendingOutgoingSAS;
    Published<bool> isAwaitingHostApproval{false};
    Published<std::optional<IncomingConnectionRequest>> pendingIncomingRequest;
    Published<bool> isHostListenerRunning{false};
    // Why the direct listener could not start (the system's words, as in the audit log);
    // nothing while it runs, starts again, or is turned off. Changed before the flag above.
    Published<std::optional<std::string>> hostListenerFailure;

    // Components.
    const std::shared_ptr<DeviceIdentityManager>& identity() const { return identity_; }
    const std::shared_ptr<SettingsStore>& settings() const { return settings_; }
    const std::shared_ptr<DeviceStore>& deviceStore() const { return deviceStore_; }
    const std::shared_ptr<SecurityAuditLogger>& auditLogger() const { return auditLogger_; }
    const std::shared_ptr<AnalyticsTracker>& analytics() const { return analytics_; }
    const std::shared_ptr<FileTransferManager>& fileTransfer() const { return fileTransfer_; }
    const std::shared_ptr<ClipboardManager>& clipboard() const { return clipboard_; }
    const std::shared_ptr<RelayClient>& relayClient() const { return relayClient_; }
    const std::shared_ptr<AuthRateLimiter>& rateLimiter() const { return rateLimiter_; }

    // Public variables; the application may set them.
    QualityPreset currentQuality() const { return currentQuality_; }
    void setCurrentQuality(QualityPreset preset) { currentQuality_ = preset; }
    bool allowControlInput() const { return allowControlInput_; }
    void setAllowControlInput(bool allow) { allowControlInput_ = allow; }
    bool enableClipboardSync() const { return enableClipboardSync_; }
    void setEnableClipboardSync(bool enable) { enableClipboardSync_ = enable; }

    // Public operations (main queue).
    void startHostAgent();
    void stopHostAgent();
    static std::optional<std::string> localIPv4Address();
    // The host user's answer to the request they saw (its id): an answer for a request that
    // no longer waits is ignored, and so is an approval in the first second of a request that
    // followsAnother. Returns whether the answer was taken.
    bool respondToIncomingRequest(const Uuid& requestID, bool approved, bool rememberTrust);
    // Answers the request published in pendingIncomingRequest now, as shown on the main queue.
    void respondToIncomingRequest(bool approved, bool rememberTrust);
    // The device ID of the request waiting next in line behind the one shown, if any. Any thread.
    std::optional<std::string> nextIncomingRequestPeerID() const;
    void sendInput(const RemoteInputEvent& event);
    void changeQuality(QualityPreset preset);
    void disconnect(const std::string& reason);
    bool syncClipboardNow(bool force);
    // Connects to a device ID, a host alias, a typed "host:port" or a saved device's address.
    void connect(const std::string& targetInput, const std::optional<std::string>& directHost = std::nullopt,
        std::optional<std::uint16_t> directPort = std::nullopt,
        const std::optional<std::string>& unattendedPassphrase = std::nullopt);
    void clearErrorState();
    // Drops the current connection and connects again at once with the remembered target.
    void triggerImmediateReconnect();

    // Seals and sends one payload on the running session; any thread, never throws.
    void sendEncrypted(SessionPayloadKind kind, ByteView payload) override;

    // The port the listener is bound to while it runs, else 0.
    std::uint16_t listeningPort() const;
    // What the engine's checks see now (the published values follow on the main queue).
    DeviceStatus workingConnectionState() const;
    Role workingRole() const;
    int reconnectAttempts() const;
    // The engine's serial queue for timers and delayed work.
    const std::shared_ptr<SerialQueue>& sessionQueue() const { return sessionQueue_; }

    // The per-file byte limit in force (the maxFileSizeMB setting, at least 1 MiB).
    static std::uint64_t maxFileSizeBytes(std::int64_t maxFileSizeMB);

private:
    using Shown = SessionShown;
    // Everything published, as one value taken under the lock.
    struct Snapshot {
        std::uint64_t sequence = 0;
        DeviceStatus state = DeviceStatus::offline;
        bool awaitingApproval = false;
        Shown shown;
    };
    // A request before the local user, or next in line: who it came from, and how its party
    // stands.
    struct WaitingRequest {
        std::shared_ptr<HostConnection> connection;
        IncomingConnectionRequest request;
        ApprovalStanding standing;
        MonotonicTime shownAt{};
    };
    // What a change of the request before the user leaves to do outside the lock.
    struct RequestChange {
        std::vector<std::shared_ptr<HostConnection>> displaced; // denied
        std::vector<std::shared_ptr<HostConnection>> turnedAway;
        std::optional<IncomingConnectionRequest> shown; // published, the last one shown
    };
    struct EndedSession {
        std::uint64_t number = 0;
        std::string peer;
        RunningSession running;
    };

    RemoteSessionEngine(std::shared_ptr<DeviceIdentityManager> identity, std::shared_ptr<SettingsStore> settings,
        std::shared_ptr<DeviceStore> deviceStore, std::shared_ptr<SecurityAuditLogger> auditLogger,
        std::shared_ptr<AnalyticsTracker> analytics, std::shared_ptr<AuthRateLimiter> rateLimiter,
        RemoteSessionPlatform platform);
    void construct();
    void makeTransferAndClipboard();
    void makeRelayClient();
    void makeHostAgent();
    void makeControllerSide();
    void installWakeAndNetworkObservers();

    void onMain(Task task);
    void audit(SecurityAuditEvent::Severity severity, std::string category, std::string message,
        std::optional<std::string> peerID = std::nullopt);

    // SessionSlot: the state under the lock, and publishing (the one way a published session
    // value changes).
    void inspect(const View& view) const override;
    void change(const Change& change) override;
    void changeUnshown(const Change& change) override;
    void publish() override;
    Snapshot snapshotLocked() REQUIRES(sessionLock_);
    void apply(const Snapshot& snapshot);
    // The shown values of an engine that waits for nothing: no code, no request, no figures.
    void showNothingLocked() REQUIRES(sessionLock_);

    std::shared_ptr<ActiveSession> runningSession() const;
    std::shared_ptr<ScreenCaptureEngine> captureEngine() const;
    ActiveSession::Environment sessionEnvironment() override;
    // The history is marked alive every sessionAliveInterval while the session now started runs.
    std::shared_ptr<ScheduledTask> markSessionAlive() override;

    // HostConnectionListener: admission and approval.
    void awaitApproval(const std::shared_ptr<HostConnection>& connection, const IncomingConnectionRequest& request,
        const ApprovalStanding& standing) override;
    void showRequestLocked(WaitingRequest next, MonotonicTime now, RequestChange& change) REQUIRES(sessionLock_);
    // The shown request has been kept long enough: the one held next takes its place.
    void promoteIfDueLocked(MonotonicTime now, RequestChange& change) REQUIRES(sessionLock_);
    void requestLeftLocked(MonotonicTime now, RequestChange& change) REQUIRES(sessionLock_);
    void applyRequestChange(RequestChange change);
    void connectionClosed(const std::shared_ptr<HostConnection>& connection, bool stalled) override;
    std::shared_ptr<ActiveSession> acceptHostSession(const std::shared_ptr<SessionTransport>& transport,
        const std::shared_ptr<SessionCipherProtocol>& cipher, const HandshakeHello& hello, ConnectionMode mode,
        bool rememberTrust) override;

    // The host's streaming.
    void sendHandshakeResult(const std::shared_ptr<ActiveSession>& session, CaptureSize screen);
    void startScreenCaptureForHost(const std::shared_ptr<ActiveSession>& session);
    CaptureSize mainDisplaySize() const;
    void recordSentFrame();
    // Sealed payloads. `sent` hears of the transport's completion, or of why nothing was sent.
    void sendSealed(SessionPayloadKind kind, ByteView payload, SendCompletion sent);

    // ActiveSessionListener: what the running session's payloads, timers and pictures ask.
    void receiveQualityChange(QualityPreset preset) override;
    void receiveTerminate(const std::string& reason) override;
    void receiveKeyframeRequest() override;
    void integrityFailed(bool replay) override;
    void sessionStalled(const std::shared_ptr<ActiveSession>& session) override;
    void pongReceived(double rttMs) override;
    void pictureDecoded(const std::shared_ptr<ActiveSession>& session, const std::shared_ptr<const VideoImage>& image,
        const std::optional<SessionRateWindow::Rates>& rates) override;

    // The ends of a session. Each ends it once, through endSession.
    // The local user's: the peer is told, and whatever still waits (a reconnection, the error
    // after the last try) ends too.
    void endByUser(const std::string& reason);
    // The running session ends and its peer is told why, so that it does not take the close
    // for a dropped link and reconnect; the connection closes once the terminate is out.
    bool endTellingPeer(const std::string& reason) override;
    void endDropped(const std::string& reason, std::uint64_t number) override;
    bool endSession(const SessionEnd& end) override;
    // Stops what the session ran and closes its connections (unless the caller closes one).
    EndedSession releaseRunning(const std::string& reason, const SessionTransport* closedByCaller);
    // History, the peer's status and the audit; `reconnecting` keeps the record for its real end.
    void recordEndedSession(const EndedSession& ended, const std::string& reason, bool reconnecting);

    const std::shared_ptr<DeviceIdentityManager> identity_;
    const std::shared_ptr<SettingsStore> settings_;
    const std::shared_ptr<DeviceStore> deviceStore_;
    const std::shared_ptr<SecurityAuditLogger> auditLogger_;
    const std::shared_ptr<AnalyticsTracker> analytics_;
    const std::shared_ptr<AuthRateLimiter> rateLimiter_;
    RemoteSessionPlatform platform_;
    IoPool& pool_;

    std::shared_ptr<SerialQueue> sessionQueue_;
    std::shared_ptr<FileTransferManager> fileTransfer_;
    std::shared_ptr<ClipboardManager> clipboard_;
    std::shared_ptr<RelayClient> relayClient_;
    std::shared_ptr<InputInjector> inputInjector_;
    std::shared_ptr<HostVideoSender> videoSender_;
    // Frames and bytes per window, across sessions; its own lock.
    std::shared_ptr<SessionRateWindow> rateWindow_;
    // The listener, the advertisement and the incoming handshakes.
    std::shared_ptr<HostAgent> hostAgent_;
    // The controller's role: its connects, attempts and reconnection.
    std::shared_ptr<ControllerSide> controller_;

    std::atomic<QualityPreset> currentQuality_{QualityPreset::auto_};
    std::atomic<bool> allowControlInput_{true};
    std::atomic<bool> enableClipboardSync_{true};

    // Main queue only.
    std::optional<std::uint64_t> wakeObserver_;
    bool pathMonitorStarted_ = false;
    std::uint64_t appliedSnapshot_ = 0;

    mutable Mutex sessionLock_; // the fields below
    ControllerLife life_ GUARDED_BY(sessionLock_);
    Shown shown_ GUARDED_BY(sessionLock_);
    std::uint64_t snapshots_ GUARDED_BY(sessionLock_) = 0;
    RunningSession running_ GUARDED_BY(sessionLock_);
    // The request shown to the local user; and one held while the shown one is kept, shown
    // when it is answered, goes or has been kept long enough.
    WaitingRequest waiting_ GUARDED_BY(sessionLock_);
    WaitingRequest nextRequest_ GUARDED_BY(sessionLock_);
    std::optional<MonotonicTime> requestLeftAt_ GUARDED_BY(sessionLock_);
    std::shared_ptr<ScheduledTask> requestKeptTask_ GUARDED_BY(sessionLock_);
};

} // namespace zr
