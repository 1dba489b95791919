/*
 * Runs the device's one remote session at a time, as host or as controller, and publishes its
 * state. The working state (life_, shown_, running_ and the waiting requests) is changed under
 * sessionLock_; publish() then copies it into a numbered snapshot that apply() shows on the main
 * queue. An incoming request goes through awaitApproval() and respondToIncomingRequest(), and
 * acceptHostSession() starts the host's session, whose capture begins once the handshake result is
 * out. Every end passes through endSession(), which one caller claims. Transports are closed and
 * handshakes answered after the lock is released.
 */
#include "Session/RemoteSessionEngine.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "Localization/L10n.h"
#include "Network/TransportError.h"
#include "Platform/LocalIPv4Address.h"
#include "Session/HostVideoSender.h"
#include "Support/Base64.h"
#include "Support/Json.h"
#include "Support/Log.h"
#include "Support/OsVersion.h"
#include "Support/Uuid.h"

namespace zr {

namespace {

using Severity = SecurityAuditEvent::Severity;

const Log engineLog("session.engine");

// Until the application gives a clipboard, there is none to keep in step.
class NoPasteboard final : public Pasteboard {
public:
    // A count that stays the same gives no sign of a change, which fits a clipboard that has no
    // text.
    std::int64_t changeCount() override { return 0; }
    std::optional<std::string> text() override { return std::nullopt; }
    void setText(const std::string&) override { }
};

// The queues made in this file take their names from here, so they share one prefix.
std::string label(std::string_view suffix)
{
    return std::string(RemoteSessionEngine::queuePrefix) + std::string(suffix);
}

} // namespace

// Settings below 1 count as 1 MB, so 0 gives 1,048,576 bytes and 100 gives 104,857,600. Values
// above 17,592,186,044,415 MB would overflow 64 bits when multiplied, so they give the largest
// number instead of a small wrapped one.
std::uint64_t RemoteSessionEngine::maxFileSizeBytes(std::int64_t maxFileSizeMB)
{
    constexpr std::uint64_t mebibyte = 1'048'576;
    const auto megabytes = static_cast<std::uint64_t>(std::max<std::int64_t>(maxFileSizeMB, 1));
    if (megabytes > std::numeric_limits<std::uint64_t>::max() / mebibyte) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return megabytes * mebibyte;
}

// Construction takes two steps because weak_from_this() yields a usable pointer only once a
// shared_ptr owns the object, and construct() hands such pointers to nearly every callback it
// installs.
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

// pool_ is initialised from the member platform_, since the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so platform_ has to stay declared
// before pool_.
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
    // Each part the platform leaves out gets a default here, before construct() uses it, so the
    // code further down calls the clock, scheduler, pasteboard and translation without checking
    // for null.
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
        // Looks the key up in the English strings one by one; a key that is not among them is
        // returned as its own text, so something is shown in any case.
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
        // The factory is copied into the function, which therefore does not depend on the engine.
        // A missing factory, a null source and a throwing one all give no display, which
        // mainDisplaySize() turns into an empty size.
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

// The order matters: the queue, video sender and rate window come first, the relay client before
// the host agent and controller side that are given it, and the observers last, because their
// callbacks use controller_ without a check.
void RemoteSessionEngine::construct()
{
    sessionQueue_ = SerialQueue::create(label("session"), pool_);
    inputInjector_ = std::make_shared<InputInjector>(platform_.inputDevice);
    videoSender_ = HostVideoSender::create(platform_.clock);
    // After a stall the peer is shown the present screen first, as a keyframe.
    videoSender_->setOnStallEnded([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (const auto capture = self ? self->captureEngine() : nullptr) {
            capture->requestFreshKeyframe();
        }
    });
    rateWindow_ = std::make_shared<SessionRateWindow>(platform_.clock->monotonicNow());

    // These two are copied once, at construction. The file size limit and the relay settings below
    // are instead read from the store whenever their functions are called.
    currentQuality_ = settings_->defaultQuality.get();
    enableClipboardSync_ = settings_->clipboardSyncEnabled.get();

    makeTransferAndClipboard();
    makeRelayClient();
    makeHostAgent();
    makeControllerSide();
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
    // If the engine is gone, the completion is still told that the connection is closed, so a
    // transfer is not left waiting for an answer.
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
        // Both conditions are looked at when the text changes, not when the handler is installed.
        // The state comes from life_ rather than from the published value, which may lag behind on
        // the main queue.
        if (!self->enableClipboardSync_ || self->workingConnectionState() != DeviceStatus::connected) {
            return;
        }
        try {
            self->sendEncrypted(SessionPayloadKind::clipboardText,
                json::encode(ClipboardMessage{text, clock->now().secondsSince1970()}));
        } catch (const json::JsonError&) {
            // dropped
        }
    });
}

// Settings and identity are passed as functions, so the client gets the values current at the time
// it asks. They capture the stores and not the engine, and so add no ownership cycle.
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
        try {
            return RelayDeviceIdentity{identity->deviceID(), identity->publicKeyBase64()};
        } catch (const DeviceIdentityManager::KeyringLocked&) {
            return RelayDeviceIdentity{}; // nobody: the relay refuses it, and nothing new is made
        }
    };
    relayOptions.systemEvents = platform_.systemEvents;
    relayOptions.clock = platform_.clock;
    relayOptions.scheduler = platform_.scheduler;
    relayOptions.osRelease = platform_.osRelease;
    relayOptions.pool = &pool_;
    relayOptions.resolver = platform_.resolver;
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
    // The agent's timers run on the session queue, the one that also carries the session's own
    // tasks and the controller side's work.
    environment.timerQueue = sessionQueue_;
    environment.servicePublisher = platform_.servicePublisher;
    environment.localIPv4Address = platform_.localIPv4Address;
    environment.osVersion = platform_.osVersion;
    environment.handshakeTimeLimit = platform_.handshakeTimeLimit;
    environment.connectionQueueLabel = label("host.conn");
    environment.onListening = [weak = weak_from_this()](bool running, const std::optional<std::string>& failure) {
        if (const auto self = weak.lock()) {
            // The failure is set before the running flag, so whoever reacts to the flag already
            // finds the reason that goes with it.
            self->hostListenerFailure.set(failure);
            self->isHostListenerRunning.set(running);
        }
    };
    // The engine owns the agent and is also its listener, so the agent gets it only as a weak
    // pointer.
    environment.connections = std::weak_ptr<HostConnectionListener>(shared_from_this());
    hostAgent_ = HostAgent::create(std::move(environment));
    // The agent's environment needs the relay client, so the client is made first and its tunnel
    // callback is attached only now. A tunnel offered after the agent is gone is ignored.
    relayClient_->setOnIncomingRelayTunnel(
        [agent = std::weak_ptr<HostAgent>(hostAgent_)](const std::string& tunnelID, const std::string& token) {
            if (auto held = agent.lock()) {
                held->handleIncomingRelayTunnel(tunnelID, token);
            }
        });
}

// Hands the controller side its dependencies. It reaches the session state through the slot, which
// is this engine held weakly, and its connector works on the same sessionQueue_ as the host's
// timers.
void RemoteSessionEngine::makeControllerSide()
{
    ControllerSide::Environment environment;
    environment.slot = std::weak_ptr<SessionSlot>(shared_from_this());
    environment.analytics = analytics_;
    environment.mainQueue = platform_.mainQueue;
    environment.clock = platform_.clock;
    environment.translate = platform_.translate;
    auto& connector = environment.connector;
    connector.identity = identity_;
    connector.settings = settings_;
    connector.deviceStore = deviceStore_;
    connector.auditLogger = auditLogger_;
    connector.relayClient = relayClient_;
    connector.scheduler = platform_.scheduler;
    connector.queue = sessionQueue_;
    connector.pool = &pool_;
    connector.resolver = platform_.resolver;
    connector.osVersion = platform_.osVersion;
    connector.answerTimeLimit = platform_.answerTimeLimit;
    connector.directQueueLabel = label("ctrl.direct");
    connector.localNetworkAddresses = platform_.localNetworkAddresses;
    controller_ = ControllerSide::create(std::move(environment));
}

// When this runs no shared_ptr to the engine is left, so the weak pointers in its callbacks no
// longer lock. What remains is to take the observers out of platform objects that may outlive the
// engine and to stop the repeating task.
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
        // The task is moved out under the lock and cancelled after it, as elsewhere in this file.
        aliveMarks = std::move(running_.aliveMarks);
    }
    if (aliveMarks) {
        aliveMarks->cancel(); // a session still running when the engine goes marks nothing more
    }
}

void RemoteSessionEngine::installWakeAndNetworkObservers()
{
    std::weak_ptr<RemoteSessionEngine> weak = weak_from_this();
    if (platform_.systemEvents) {
        // A wake is not acted on at once: the controller side is asked to come back after
        // wakeDelay, 2500 ms.
        wakeObserver_ = platform_.systemEvents->addWakeObserver([weak] {
            if (auto self = weak.lock()) {
                self->controller_->comeBackAfter(ReconnectPolicy::wakeDelay);
            }
        });
    }
    if (platform_.pathMonitor) {
        platform_.pathMonitor->start(sessionQueue_, [weak](const NetworkPath& path) {
            if (auto self = weak.lock()) {
                self->controller_->networkPathChanged(path);
            }
        });
        // Remembered so that the destructor cancels only a monitor that was started here.
        pathMonitorStarted_ = true;
    }
}

// Tasks given to this method may capture a plain `this`: the task runs only if the engine still
// exists, and `self` holds it until the task returns. A task that comes up after the engine is
// gone is dropped, so nothing that must happen in any case may rely on it.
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

// --- What the engine's checks see.

std::uint16_t RemoteSessionEngine::listeningPort() const
{
    return hostAgent_->listeningPort();
}

// Gives the state the engine works with, which can be ahead of connectionState until the main
// queue has applied the latest snapshot. Decisions made on other threads use this one.
DeviceStatus RemoteSessionEngine::workingConnectionState() const
{
    MutexLock lock(sessionLock_);
    return life_.status();
}

RemoteSessionEngine::Role RemoteSessionEngine::workingRole() const
{
    MutexLock lock(sessionLock_);
    return shown_.role;
}

int RemoteSessionEngine::reconnectAttempts() const
{
    MutexLock lock(sessionLock_);
    return life_.reconnectAttempts();
}

// --- Publishing.

RemoteSessionEngine::Snapshot RemoteSessionEngine::snapshotLocked()
{
    Snapshot snapshot;
    // The number is drawn under the same lock as the copy, so a higher number always means a later
    // state; apply() relies on that.
    snapshot.sequence = ++snapshots_;
    snapshot.state = life_.status();
    snapshot.awaitingApproval = life_.phase() == ControllerLife::Phase::awaitingApproval;
    snapshot.shown = shown_;
    return snapshot;
}

// Takes sessionLock_ itself, so callers release it first. The whole state is copied each time,
// which means that changes made earlier without publishing go out with the next call.
void RemoteSessionEngine::publish()
{
    Snapshot snapshot;
    {
        MutexLock lock(sessionLock_);
        snapshot = snapshotLocked();
    }
    onMain([this, snapshot = std::move(snapshot)] { apply(snapshot); });
}

void RemoteSessionEngine::apply(const Snapshot& snapshot)
{
    // Snapshots taken on several threads may arrive out of order: only a newer one is shown.
    if (snapshot.sequence <= appliedSnapshot_) {
        return;
    }
    appliedSnapshot_ = snapshot.sequence;
    const Shown& shown = snapshot.shown;
    // Setting only what differs spares the observers a notice for values that stayed the same, for
    // instance when just the frame rate moved.
    const auto change = [](auto& published, const auto& value) {
        if (!(published.value() == value)) {
            published.set(value);
        }
    };
    change(activeRole, shown.role);
    change(activePeerID, shown.peerID);
    change(activePeerName, shown.peerName);
    change(pendingOutgoingSAS, shown.sas);
    change(isAwaitingHostApproval, snapshot.awaitingApproval);
    change(lastErrorMessage, shown.error);
    // The detail text is derived from the status, so both are set together and only when the
    // status differs.
    if (!(connectionStatus.value() == shown.status)) {
        connectionStatus.set(shown.status);
        connectionStatusDetail.set(connectionStatusFixedText(shown.status));
    }
    change(telemetry, shown.telemetry);
    // Last, so whoever sees the state finds the rest as it goes with it.
    change(connectionState, snapshot.state);
}

// Needs sessionLock_ held. Role, peer and error are left as they are; endByUser() still reads the
// peer's ID after this call for its audit entry.
void RemoteSessionEngine::showNothingLocked()
{
    shown_.status = {};
    shown_.sas.clear();
    shown_.telemetry = {};
}

// The view runs with sessionLock_ held, so it should keep to the three objects it is given and
// leave calls that take the lock for afterwards. The same holds for the functions passed to
// change() and changeUnshown().
void RemoteSessionEngine::inspect(const View& view) const
{
    MutexLock lock(sessionLock_);
    view(life_, shown_, running_);
}

void RemoteSessionEngine::change(const Change& change)
{
    changeUnshown(change);
    publish();
}

// For a change that should not be shown yet or that is followed by another; the caller decides
// when to publish.
void RemoteSessionEngine::changeUnshown(const Change& change)
{
    MutexLock lock(sessionLock_);
    change(life_, shown_, running_);
}

// --- The running session.

std::shared_ptr<ActiveSession> RemoteSessionEngine::runningSession() const
{
    // The returned pointer keeps the session alive but not running: it may be torn down as soon as
    // the lock is released. Callers to whom that matters compare it with running_.session again
    // under the lock.
    MutexLock lock(sessionLock_);
    return running_.session;
}

std::shared_ptr<ScreenCaptureEngine> RemoteSessionEngine::captureEngine() const
{
    MutexLock lock(sessionLock_);
    return running_.capture;
}

// running_ owns the session, so the session gets the engine only as a weak listener. The queue,
// rate window, input, clipboard and file objects are shared with every session the engine starts.
ActiveSession::Environment RemoteSessionEngine::sessionEnvironment()
{
    ActiveSession::Environment environment;
    environment.listener = std::weak_ptr<ActiveSessionListener>(shared_from_this());
    environment.clock = platform_.clock;
    environment.scheduler = platform_.scheduler;
    environment.queue = sessionQueue_;
    environment.rates = rateWindow_;
    environment.input = inputInjector_;
    environment.clipboard = clipboard_;
    environment.files = fileTransfer_;
    environment.clipboardSyncOn = [weak = weak_from_this()] {
        const auto self = weak.lock();
        return self && self->enableClipboardSync_;
    };
    return environment;
}

// The timer fires on the session queue and the marking is passed on to the main queue, like the
// other device store updates here. The caller keeps the returned task and must cancel it at the
// session's end; running_.aliveMarks is where it is kept.
std::shared_ptr<ScheduledTask> RemoteSessionEngine::markSessionAlive()
{
    return platform_.scheduler->scheduleRepeating(
        sessionAliveInterval, sessionAliveInterval, sessionQueue_, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                // The plain pointer is enough because onMain() holds the engine while the task
                // runs.
                self->onMain([engine = self.get()] { engine->deviceStore_->markSessionsAlive(); });
            }
        });
}

// --- Host agent.

std::optional<std::string> RemoteSessionEngine::localIPv4Address()
{
    return zr::localIPv4Address();
}

void RemoteSessionEngine::startHostAgent()
{
    // Without its own key the host cannot prove who it is, and a new key would make it
    // another device: it stays stopped until the keyring that holds the key is unlocked.
    if (identity_->tryLoadIdentity() == DeviceIdentityManager::IdentityState::keyringLocked) {
        // Stopping also covers an agent that was already running when the keyring was locked.
        hostAgent_->stop();
        auditLogger_->log(SecurityAuditEvent::Severity::warning, "agent",
            "Host agent not started: the keyring holding this device's identity is locked");
        return;
    }
    hostAgent_->start();
}

void RemoteSessionEngine::stopHostAgent()
{
    hostAgent_->stop();
}

// --- Approval.

namespace {

// Whether a request of standing `a` goes before one of standing `b`: fewer requests lately from
// its party or network, then more turn-aways of a person who tried again.
bool standsBefore(const ApprovalStanding& a, const ApprovalStanding& b)
{
    // One earlier request goes before three, whatever the turn-aways; with two each, four
    // turn-aways go before one. Full equals give false, so the request already in line keeps its
    // place.
    return a.earlierRequests < b.earlierRequests
        || (a.earlierRequests == b.earlierRequests && a.turnedAway > b.turnedAway);
}

} // namespace

// Needs sessionLock_ held. It changes the waiting request and its timer, but only notes in
// `change` whom to answer and what to show; the caller passes that to applyRequestChange() after
// releasing the lock.
void RemoteSessionEngine::showRequestLocked(WaitingRequest next, MonotonicTime now, RequestChange& change)
{
    // A request that appears where another was a moment ago may meet a click meant for that one.
    next.request.followsAnother
        = waiting_.connection != nullptr || (requestLeftAt_ && now - *requestLeftAt_ < approvalHeldFor);
    next.shownAt = now;
    // The old connection is null when nothing was waiting; applyRequestChange() skips such
    // entries.
    change.displaced.push_back(std::exchange(waiting_, std::move(next)).connection);
    change.shown = waiting_.request;
    if (requestKeptTask_) {
        requestKeptTask_->cancel();
    }
    // The timer restarts with each request shown. If nobody is next in line when it fires, the
    // request simply stays, and awaitApproval() checks its age again when another arrives.
    requestKeptTask_ = platform_.scheduler->schedule(requestKeptFor, sessionQueue_, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            RequestChange due;
            {
                MutexLock lock(self->sessionLock_);
                self->promoteIfDueLocked(self->platform_.clock->monotonicNow(), due);
            }
            self->applyRequestChange(std::move(due));
        }
    });
}

// Checks everything afresh, so it can be called at any time: a timer left over from an earlier
// request finds a younger shownAt and does nothing. The next request is taken out of the line
// before it is shown.
void RemoteSessionEngine::promoteIfDueLocked(MonotonicTime now, RequestChange& change)
{
    if (waiting_.connection && nextRequest_.connection && now - waiting_.shownAt >= requestKeptFor) {
        showRequestLocked(std::exchange(nextRequest_, {}), now, change);
    }
}

// waiting_ is emptied and the time noted before the next request is shown. That way the leaving
// connection is not listed as displaced, and the successor is still marked as following another,
// since no time has passed since requestLeftAt_.
void RemoteSessionEngine::requestLeftLocked(MonotonicTime now, RequestChange& change)
{
    waiting_ = {};
    requestLeftAt_ = now;
    if (requestKeptTask_) {
        requestKeptTask_->cancel();
        requestKeptTask_.reset();
    }
    if (nextRequest_.connection) {
        showRequestLocked(std::exchange(nextRequest_, {}), now, change);
    }
}

// Runs without sessionLock_, since it calls into the connections' handshakes. Requests that never
// left the line are turned away, while one that was on show and lost its place is answered with a
// refusal.
void RemoteSessionEngine::applyRequestChange(RequestChange change)
{
    for (const auto& connection : change.turnedAway) {
        if (connection) {
            connection->handshake().turnAway();
        }
    }
    for (const auto& connection : change.displaced) {
        if (connection) {
            connection->handshake().answerApproval(false, false);
        }
    }
    if (change.shown) {
        onMain([this, request = *change.shown] { pendingIncomingRequest.set(request); });
    }
}

// Decides whether an arriving request is shown, waits as the only one in line or is turned away.
// If A is on show and still within its time, B from another party waits behind it, and a C that
// stands no better than B is turned away; once A's time is up, B takes its place and A is refused.
void RemoteSessionEngine::awaitApproval(const std::shared_ptr<HostConnection>& connection,
    const IncomingConnectionRequest& request, const ApprovalStanding& standing)
{
    RequestChange change;
    {
        MutexLock lock(sessionLock_);
        const auto now = platform_.clock->monotonicNow();
        // The timer may be late, so a promotion that is due is made first; otherwise the newcomer
        // would be measured against a request whose time is already over.
        promoteIfDueLocked(now, change);
        WaitingRequest arriving{connection, request, standing};
        const bool kept = waiting_.connection && now - waiting_.shownAt < requestKeptFor;
        // The newer takes the shown request's place when nothing waits, when the waiting one's
        // own party asks anew, or once it has been kept long enough, unless the newer's party
        // keeps asking more than the waiting one's: those do not push away one that asks for
        // the first time.
        if (!waiting_.connection || standing.party == waiting_.standing.party
            || (!kept && standing.earlierRequests <= waiting_.standing.earlierRequests)) {
            showRequestLocked(std::move(arriving), now, change);
        } else if (kept
            && (!nextRequest_.connection || standing.party == nextRequest_.standing.party
                || standsBefore(standing, nextRequest_.standing))) {
            // The shown request stays for its user to answer; one other waits next in line, the
            // one that stands best (the first of equals), and every other is turned away.
            change.turnedAway.push_back(std::exchange(nextRequest_, std::move(arriving)).connection);
        } else {
            // Reached in two cases: the shown request is still kept and the one in line stands at
            // least as well, or its time is up but the newcomer's party has asked more often.
            change.turnedAway.push_back(connection);
        }
    }
    applyRequestChange(std::move(change));
}

// Answers the request with this ID and returns whether the answer was passed on. The ID ties a
// click to the request its user saw, so it cannot fall on one that has since taken its place.
bool RemoteSessionEngine::respondToIncomingRequest(const Uuid& requestID, bool approved, bool rememberTrust)
{
    std::shared_ptr<HostConnection> answered;
    RequestChange change;
    {
        MutexLock lock(sessionLock_);
        const auto now = platform_.clock->monotonicNow();
        if (waiting_.connection && waiting_.request.id == requestID) {
            // Only an approval is held back here, and the request stays waiting, so the user can
            // approve it again a moment later. A refusal is accepted at once.
            if (approved && waiting_.request.followsAnother && now - waiting_.shownAt < approvalHeldFor) {
                return false;
            }
            answered = waiting_.connection;
            // The request leaves the line before its connection is answered, so a close that comes
            // right after finds nothing to withdraw from the prompt.
            requestLeftLocked(now, change);
        }
    }
    if (!answered) {
        // That request is no longer waiting: the prompt shows no answer for it any more.
        onMain([this, requestID] {
            // Compared again on the main queue, because another request may have been put on show
            // before this task runs.
            if (pendingIncomingRequest.value() && pendingIncomingRequest.value()->id == requestID) {
                pendingIncomingRequest.set(std::nullopt);
            }
        });
        return false;
    }
    // With a successor the prompt goes straight from one request to the next through
    // applyRequestChange(); it is cleared only when none follows.
    if (!change.shown) {
        onMain([this] { pendingIncomingRequest.set(std::nullopt); });
    }
    applyRequestChange(std::move(change));
    answered->handshake().answerApproval(approved, rememberTrust);
    return true;
}

void RemoteSessionEngine::respondToIncomingRequest(bool approved, bool rememberTrust)
{
    // Reads the published value, which this file sets only on the main queue, so this form belongs
    // there as well. The ID it passes on lets the other form notice if the request has changed
    // underneath.
    const auto& shown = pendingIncomingRequest.value();
    if (!shown) {
        onMain([this] { pendingIncomingRequest.set(std::nullopt); });
        return;
    }
    respondToIncomingRequest(shown->id, approved, rememberTrust);
}

std::optional<std::string> RemoteSessionEngine::nextIncomingRequestPeerID() const
{
    MutexLock lock(sessionLock_);
    if (!nextRequest_.connection) {
        return std::nullopt;
    }
    return nextRequest_.request.peerDeviceID;
}

// Handles a closed connection in whichever part it had: the request on show, the one in line, or
// the running session.
void RemoteSessionEngine::connectionClosed(const std::shared_ptr<HostConnection>& connection, bool stalled)
{
    bool withdrawn = false;
    RequestChange change;
    std::optional<std::uint64_t> number;
    const auto session = connection->session();
    {
        MutexLock lock(sessionLock_);
        if (waiting_.connection == connection) {
            requestLeftLocked(platform_.clock->monotonicNow(), change);
            withdrawn = true;
        }
        if (nextRequest_.connection == connection) {
            nextRequest_ = {};
        }
        // The session's number is read in the same locked step as the comparison. If another
        // session starts before endDropped() runs, the number no longer fits and that session is
        // left alone.
        if (session && running_.session == session) {
            number = life_.number();
        }
    }
    connection->handshake().withdraw();
    // The prompt is cleared only if no successor was shown, and then only if it still holds this
    // connection's request.
    if (withdrawn && !change.shown) {
        const auto id = connection->requestID();
        onMain([this, id] {
            if (pendingIncomingRequest.value() && pendingIncomingRequest.value()->id == id) {
                pendingIncomingRequest.set(std::nullopt);
            }
        });
    }
    applyRequestChange(std::move(change));
    if (number) {
        endDropped(stalled ? std::string(ActiveSession::stalledReason) : "Peer disconnected", *number);
    }
}

// --- The host's session.

CaptureSize RemoteSessionEngine::mainDisplaySize() const
{
    const auto display = platform_.mainDisplay();
    if (!display) {
        return {};
    }
    // Brings the 64-bit sizes into the range of int: negative ones become 0 and too large ones the
    // greatest int.
    const auto fit = [](std::int64_t value) {
        return static_cast<int>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<int>::max()));
    };
    return {fit(display->width), fit(display->height)};
}

// Starts the session for an admitted controller: end the old one, prepare the new one, swap it in
// under the lock, then close what it replaced, send the handshake result and publish. The session
// is returned even if its transport closed in the meantime and it has already been ended.
std::shared_ptr<ActiveSession> RemoteSessionEngine::acceptHostSession(
    const std::shared_ptr<SessionTransport>& transport, const std::shared_ptr<SessionCipherProtocol>& cipher,
    const HandshakeHello& hello, ConnectionMode mode, bool rememberTrust)
{
    if (runningSession()) {
        // The running session ends through the one teardown; its controller is told why, so
        // that it does not take the close for a dropped link and come back to replace this one.
        endTellingPeer("Replaced by a new incoming session");
    }

    const CaptureSize screen = mainDisplaySize();
    const SessionRecord record = startedSessionRecord(
        hello.deviceID, hello.deviceName, SessionRecord::SessionDirection::incoming, mode, platform_.clock->now());
    auto session
        = ActiveSession::create(ActiveSession::Side::host, transport, sessionEnvironment(), hello.protocolVersion == 2);
    // Done before the session goes into running_, so that a thread finding it through
    // runningSession() does not meet one that was not yet given its cipher.
    session->startSealing(cipher);
    auto aliveMarks = markSessionAlive();
    std::shared_ptr<ScheduledTask> replacedMarks;
    std::shared_ptr<SessionTransport> replacedAttempt;
    std::uint64_t number = 0;
    {
        MutexLock lock(sessionLock_);
        // The number marks this session from here on; the check at the end uses it to end this one
        // and no later one.
        number = life_.begin();
        replacedAttempt = life_.holdAttempt(nullptr); // one session at a time, in either role
        replacedMarks = running_.start(session, record, aliveMarks);
        shown_.role = Role::host;
        shown_.peerID = hello.deviceID;
        shown_.peerName = hello.deviceName;
    }
    // The replaced timer and outgoing attempt were only taken out under the lock; they are stopped
    // here, outside it.
    if (replacedMarks) {
        replacedMarks->cancel();
    }
    if (replacedAttempt) {
        replacedAttempt->close();
    }
    // Frames counted for an earlier session would otherwise take up this one's room, and their
    // late completions would be counted against it.
    videoSender_->reset();
    inputInjector_->setEnabled(true);
    if (rememberTrust) {
        onMain([this, hello] {
            // The hello says what the controller runs, never its architecture.
            deviceStore_->markTrusted(hello.deviceID, hello.deviceName, base64::encode(hello.identityPublicKey),
                hello.osVersion, std::string());
        });
    }
    sendHandshakeResult(session, screen);
    onMain([this, record] { deviceStore_->recordSession(record); });
    audit(Severity::info, "session", "Authorized incoming session started (SAS " + cipher->sasCode() + ")",
        hello.deviceID);
    {
        MutexLock lock(sessionLock_);
        life_.hostSessionStarts();
        shown_.telemetry.sasCode = cipher->sasCode();
        shown_.telemetry.mode = mode;
        shown_.telemetry.encrypted = true;
        // A first value from the main display; when the capture has started,
        // startScreenCaptureForHost() replaces it with the size it reports.
        shown_.telemetry.resolution = std::to_string(screen.width) + "\u00d7" + std::to_string(screen.height);
    }
    publish();
    if (enableClipboardSync_) {
        clipboard_->start();
    }

    // A connection that closed while it was being admitted had its close seen before it
    // became the running one.
    if (transport->isClosed()) {
        endDropped("Peer disconnected", number);
    }
    return session;
}

// Tells the controller it was accepted, with the screen's size, a fresh session ID and the time
// until which the token holds, in seconds since 1970.
void RemoteSessionEngine::sendHandshakeResult(const std::shared_ptr<ActiveSession>& session, CaptureSize screen)
{
    HandshakeResult result;
    result.accepted = true;
    result.screenWidth = screen.width;
    result.screenHeight = screen.height;
    result.sessionID = Uuid::random().string();
    result.tokenExpiresAt = platform_.clock->now().secondsSince1970() + sessionTokenLifetimeSeconds;
    std::weak_ptr<RemoteSessionEngine> weak = weak_from_this();
    std::weak_ptr<ActiveSession> weakSession = session;
    // Capture starts from the completion of this send, so no video frame is handed over ahead of
    // the result the controller is waiting for.
    session->transport()->sendJSON(
        WireFrameKind::handshakeResult, result, [weak, weakSession](const std::optional<Error>&) {
            auto self = weak.lock();
            auto sent = weakSession.lock();
            if (!self || !sent || self->runningSession() != sent) {
                return; // the session ended before its start finished
            }
            self->startScreenCaptureForHost(sent);
            self->platform_.scheduler->schedule(keyframeDelayAfterStart, self->sessionQueue_, [weak] {
                // The capture is looked up when the delay is over, not held from now, so a session
                // that ended meanwhile leaves nothing to ask.
                const auto later = weak.lock();
                if (const auto capture = later ? later->captureEngine() : nullptr) {
                    capture->requestKeyframe();
                }
            });
        });
}

// Builds the capture, attaches it to the session if that is still running, and only then starts
// it. Its callbacks hold the engine weakly, since the engine owns the capture through running_.
void RemoteSessionEngine::startScreenCaptureForHost(const std::shared_ptr<ActiveSession>& session)
{
    std::weak_ptr<RemoteSessionEngine> weak = weak_from_this();
    const auto showError = [weak](const std::string& logged, const std::string& shown) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->audit(Severity::warning, "capture", logged);
        {
            MutexLock lock(self->sessionLock_);
            self->shown_.error = shown;
        }
        self->publish();
    };
    auto capture = ScreenCaptureEngine::create(
        [weak](const EncodedVideoFrame& frame) {
            if (auto self = weak.lock()) {
                // The session is looked up for each frame. Once a teardown has emptied running_, a
                // frame still coming out of the encoder is not sent, and recordSentFrame() does
                // not count it.
                if (const auto running = self->runningSession()) {
                    running->sendVideo(*self->videoSender_, frame);
                }
                self->recordSentFrame();
            }
        },
        [showError](const Error& error) { showError(error.description(), error.description()); }, platform_.capture);
    // The capture asks this before making an ordinary frame, which ties its pace to what the
    // transport has got rid of. Without a sender there is nothing to hold it back, so the answer
    // is yes.
    capture->setRoomCheck([sender = std::weak_ptr<HostVideoSender>(videoSender_)](int framesInPipeline) {
        const auto held = sender.lock();
        return !held || held->hasRoom(framesInPipeline);
    });
    std::shared_ptr<ScreenCaptureEngine> previous;
    {
        MutexLock lock(sessionLock_);
        // The check and the assignment share one lock, so a capture cannot end up attached to a
        // successor. One that comes too late has not been started and is simply let go.
        if (running_.session != session) {
            return;
        }
        previous = std::exchange(running_.capture, capture);
    }
    if (previous) {
        previous->stop();
    }
    const bool jpeg = session->usesJPEG();
    // Started only after it was stored in running_, where releaseRunning() can find and stop it.
    capture->start(currentQuality_, jpeg, [weak, jpeg, showError](const std::optional<Error>& error, CaptureSize size) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (error) {
            showError("ScreenCaptureKit unavailable: " + error->description(), error->description());
            return;
        }
        {
            MutexLock lock(self->sessionLock_);
            self->shown_.telemetry.resolution = std::to_string(size.width) + "\u00d7" + std::to_string(size.height);
            self->shown_.telemetry.activeCodec = jpeg ? "JPEG (Web/Win)" : "H.264 HW";
        }
        self->publish();
    });
}

// Counts a frame towards the rate and publishes only when countFrame() returns new figures, so the
// main queue is not given a snapshot for every frame.
void RemoteSessionEngine::recordSentFrame()
{
    {
        MutexLock lock(sessionLock_);
        if (!running_.session || shown_.role != Role::host) {
            return;
        }
    }
    const auto rates = rateWindow_->countFrame(platform_.clock->monotonicNow());
    if (!rates) {
        return;
    }
    {
        MutexLock lock(sessionLock_);
        if (shown_.role != Role::host) {
            return; // the session ended meanwhile; its figures are gone
        }
        shown_.telemetry.fps = rates->fps;
    }
    publish();
}

// --- Sealed payloads.

void RemoteSessionEngine::sendEncrypted(SessionPayloadKind kind, ByteView payload)
{
    sendSealed(kind, payload, nullptr);
}

// Without a session the completion gets a closed error at once, on the caller's thread. The
// session is held by a copied pointer, so sessionLock_ is not kept while sealing.
void RemoteSessionEngine::sendSealed(SessionPayloadKind kind, ByteView payload, SendCompletion sent)
{
    const auto session = runningSession();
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

void RemoteSessionEngine::receiveQualityChange(QualityPreset preset)
{
    setCurrentQuality(preset);
    // The running capture is looked up when the task gets its turn, so the preset reaches the
    // capture in place then, not one replaced in between.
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
        // Recorded before the teardown, because a session ended on purpose must not be taken for a
        // dropped one and reconnected.
        life_.endOnPurpose();
    }
    endSession({reason});
}

void RemoteSessionEngine::receiveKeyframeRequest()
{
    const auto capture = captureEngine();
    // The interval is one frame at the current quality, so 50 frames per second gives 20 ms. A
    // rate below 1 counts as 1, which avoids a division by zero and gives one second.
    const auto frameInterval = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
        1.0 / static_cast<double>(std::max<std::int64_t>(targetFPS(currentQuality_), 1))));
    // The capture is checked first: a request that arrives without one must not use up the
    // admission and so hold back the next.
    if (capture && videoSender_->admitKeyframeRequest(frameInterval)) {
        capture->requestKeyframe();
    }
}

// The peer's ID is read before the session is ended, and the event is audited first. disconnect()
// counts as an end on purpose, so no reconnection follows.
void RemoteSessionEngine::integrityFailed(bool replay)
{
    std::string peer;
    {
        MutexLock lock(sessionLock_);
        peer = shown_.peerID;
    }
    audit(Severity::critical, "security",
        replay ? "Replay packet detected \u2014 terminating session"
               : "AEAD decryption failure \u2014 terminating session",
        peer);
    disconnect(replay ? "Security violation: replay detected" : "Security violation: packet integrity failed");
}

void RemoteSessionEngine::sessionStalled(const std::shared_ptr<ActiveSession>& session)
{
    std::uint64_t number = 0;
    {
        MutexLock lock(sessionLock_);
        // A report about a session that has already been replaced is ignored; the number covers
        // the time between this check and the teardown.
        if (running_.session != session) {
            return;
        }
        number = life_.number();
    }
    endDropped(std::string(ActiveSession::stalledReason), number);
}

void RemoteSessionEngine::pongReceived(double rttMs)
{
    {
        MutexLock lock(sessionLock_);
        shown_.telemetry.rttMs = rttMs;
    }
    publish();
}

void RemoteSessionEngine::pictureDecoded(const std::shared_ptr<ActiveSession>& session,
    const std::shared_ptr<const VideoImage>& image, const std::optional<SessionRateWindow::Rates>& rates)
{
    // Only the session still running shows its pictures; one decoded just before its teardown
    // is refused, the teardown having closed the slot to it.
    std::uint64_t number = 0;
    {
        MutexLock lock(sessionLock_);
        if (running_.session != session) {
            return;
        }
        number = life_.number();
        // The image is read here only when figures are due, so a caller passing rates must also
        // pass an image.
        if (rates) {
            shown_.telemetry.fps = rates->fps;
            shown_.telemetry.kbps = rates->kbps;
            shown_.telemetry.resolution = std::to_string(image->width) + "\u00d7" + std::to_string(image->height);
        }
    }
    // Pictures travel through latestFrame and not through snapshots; a publish is needed only when
    // the figures have changed.
    if (rates) {
        publish();
    }
    latestFrame.offer(number, image);
}

// --- Public operations built on sending.

void RemoteSessionEngine::sendInput(const RemoteInputEvent& event)
{
    {
        MutexLock lock(sessionLock_);
        // Events are dropped without a sign unless this side controls a connected session and
        // control input is allowed.
        if (shown_.role != Role::controller || !life_.isConnected() || !allowControlInput_) {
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
    // The preset is kept in any case, so it also serves a later session; only a connected
    // controller has a host to tell, which takes it up in receiveQualityChange().
    currentQuality_ = preset;
    bool send = false;
    {
        MutexLock lock(sessionLock_);
        send = shown_.role == Role::controller && life_.isConnected();
    }
    if (send) {
        try {
            sendEncrypted(SessionPayloadKind::qualityChange, json::encode(QualityChangeMessage{preset}));
        } catch (const json::JsonError&) {
            // dropped
        }
    }
}

// Returns false when synchronising is off or nothing is connected; `force` does not get past these
// conditions.
bool RemoteSessionEngine::syncClipboardNow(bool force)
{
    if (!enableClipboardSync_ || workingConnectionState() != DeviceStatus::connected) {
        return false;
    }
    return clipboard_->syncNow(force);
}

// --- The controller's operations.

void RemoteSessionEngine::connect(const std::string& targetInput, const std::optional<std::string>& directHost,
    std::optional<std::uint16_t> directPort, const std::optional<std::string>& unattendedPassphrase)
{
    controller_->connect(targetInput, directHost, directPort, unattendedPassphrase);
}

void RemoteSessionEngine::triggerImmediateReconnect()
{
    controller_->reconnectNow();
}

void RemoteSessionEngine::clearErrorState()
{
    change([](ControllerLife& life, SessionShown& shown, RunningSession&) {
        life.clearFailure();
        shown.error.reset();
        shown.status = {};
        shown.sas.clear();
    });
}

// --- The ends of a session.

void RemoteSessionEngine::disconnect(const std::string& reason)
{
    endByUser(reason);
}

// Ends whatever is under way: a running session, an attempt or a reconnection that is only
// waiting. The purpose is recorded first, so a transport closing during the steps below does not
// start a new try.
void RemoteSessionEngine::endByUser(const std::string& reason)
{
    {
        MutexLock lock(sessionLock_);
        life_.endOnPurpose();
    }
    const bool ended = endTellingPeer(reason);
    std::shared_ptr<ScheduledTask> pending;
    std::string peer;
    {
        MutexLock lock(sessionLock_);
        // This part runs whether or not a session was ended, since a waiting reconnection may have
        // no running session for endTellingPeer() to end.
        pending = life_.replacePendingReconnection(nullptr);
        life_.stop();
        shown_.role = Role::idle;
        showNothingLocked();
        peer = shown_.peerID;
    }
    if (pending) {
        pending->cancel();
    }
    // A session that was ended has its audit entry from recordEndedSession() already, so one is
    // written here only for the other case.
    if (!ended) {
        // Nothing was under way, or the session had already ended and something waited.
        audit(Severity::info, "session", "Session ended: " + reason,
            peer.empty() ? std::nullopt : std::optional<std::string>(peer));
    }
    latestFrame.set(nullptr); // before the state, so whoever sees the end finds no picture
    publish();
}

// Sends the peer the reason, arranges for the transport to close and tears the session down. The
// result says whether this call was the one that ended it.
bool RemoteSessionEngine::endTellingPeer(const std::string& reason)
{
    std::shared_ptr<SessionTransport> transport;
    {
        MutexLock lock(sessionLock_);
        // The peer closes when it reads the terminate, maybe before the teardown below runs:
        // the close must not end the session first, with its own reason.
        life_.userEnds();
        transport = running_.session ? running_.session->transport() : nullptr;
    }
    // The terminate may still wait behind a video frame: the transport is closed once it is
    // out (or has failed), or after a short wait, so that the peer learns why and does not
    // take the end for a dropped link it should reconnect.
    const std::weak_ptr<SessionTransport> weak = transport;
    // Shared by the send's completion and the timer below, whichever comes first. The weak pointer
    // keeps neither of them from letting the transport go, and without a session it does nothing.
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
    // The transport is named so that releaseRunning() leaves it open for the terminate still on
    // its way. The local shared_ptr keeps the plain pointer valid during the call.
    return endSession({reason, SessionEnd::Then::settle, std::nullopt, transport.get()});
}

// Ends session `number` after a lost link. A controller whose user has automatic reconnection on
// goes on to reconnect; a host settles, as it has no outgoing connection to restore.
void RemoteSessionEngine::endDropped(const std::string& reason, std::uint64_t number)
{
    ReconnectPolicy::Situation situation;
    {
        MutexLock lock(sessionLock_);
        situation = life_.situation(shown_.role == Role::controller, false);
    }
    situation.autoReconnect = settings_->autoReconnect.get();
    endSession({reason,
        ReconnectPolicy::reconnectsAfterDrop(situation) ? SessionEnd::Then::reconnect : SessionEnd::Then::settle,
        number});
}

// The one teardown for all ends. It claims the end, releases the running parts, records the result
// and then either leaves the way open for a reconnection or settles into idle.
bool RemoteSessionEngine::endSession(const SessionEnd& end)
{
    std::uint64_t number = 0;
    {
        MutexLock lock(sessionLock_);
        // A close, a stall and the user may all end the same session at about the same time. The
        // first to claim it goes on and the others get false, so it is released and recorded once.
        if (!life_.claimEnd(end.onlyFor)) {
            return false;
        }
        number = life_.number();
    }
    engineLog.info("session ", number, " ended (", end.reason, ")",
        end.then == SessionEnd::Then::settle ? "" : ", to be reconnected");
    const EndedSession ended = releaseRunning(end.reason, end.closedByCaller);
    recordEndedSession(ended, end.reason, end.then != SessionEnd::Then::settle);
    switch (end.then) {
    // The caller carries on with the new try itself, so role and status stay as they are and
    // nothing is published here.
    case SessionEnd::Then::reconnectNow:
        return true;
    case SessionEnd::Then::reconnect:
        controller_->scheduleReconnection(end.reason, ended.number);
        return true;
    case SessionEnd::Then::settle:
        break;
    }
    {
        MutexLock lock(sessionLock_);
        life_.settle();
        shown_.role = Role::idle;
        shown_.sas.clear();
        shown_.telemetry = {};
        // A failure keeps its status, so the user can still read why it ended; otherwise the
        // status is emptied.
        if (life_.phase() != ControllerLife::Phase::failed) {
            shown_.status = {};
        }
    }
    latestFrame.set(nullptr); // before the state, so whoever sees the end finds no picture
    publish();
    return true;
}

// Takes the running parts out of the engine and stops them. Input goes first, so the peer can no
// longer act on this machine, and the transports last.
RemoteSessionEngine::EndedSession RemoteSessionEngine::releaseRunning(
    const std::string& reason, const SessionTransport* closedByCaller)
{
    inputInjector_->setEnabled(false);
    clipboard_->stop();
    // Called while running_ still holds the session, so whatever the transfers send on being
    // cancelled can still find it.
    fileTransfer_->cancelAll(reason);

    EndedSession ended;
    std::shared_ptr<SessionTransport> attempt;
    {
        MutexLock lock(sessionLock_);
        ended.number = life_.number();
        // Emptying running_ in one step is what makes late callbacks harmless: their comparison
        // with running_.session fails from here on.
        ended.running = std::exchange(running_, {});
        attempt = life_.holdAttempt(nullptr);
        ended.peer = shown_.peerID;
    }
    auto& running = ended.running;
    if (running.aliveMarks) {
        running.aliveMarks->cancel();
    }
    latestFrame.closeSources(ended.number);
    const auto transport = running.session ? running.session->transport() : nullptr;
    if (running.session) {
        running.session->end();
    }
    if (running.capture) {
        running.capture->stop();
    }
    videoSender_->reset();
    // Closes the session's transport and any outgoing attempt. Either may be null, and the one the
    // caller closes itself is passed over.
    for (const auto& connection : {transport, attempt}) {
        if (connection && connection.get() != closedByCaller) {
            connection->close();
        }
    }
    return ended;
}

// Completes the session's record and writes the audit entry. An end without a record, such as that
// of an attempt that never became a session, still updates the peer's status and is audited.
void RemoteSessionEngine::recordEndedSession(const EndedSession& ended, const std::string& reason, bool reconnecting)
{
    if (auto record = ended.running.record) {
        record->endedAt = platform_.clock->now();
        record->status = reconnecting ? std::string("reconnecting") : reason;
        if (const auto& session = ended.running.session) {
            const auto stats = session->transport()->stats();
            // Bytes in both directions are added up, so 300 sent and 200 received are recorded as
            // 500.
            record->bytesTransferred = stats.sent + stats.received;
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

} // namespace zr
