/*
 * Keeps one control connection to the relay and opens a separate connection for each tunnel join.
 * start(), stop(), timers and transport events all pass through controlMutex_; most of them first
 * hop to the relay queue, where connectControlChannel() replaces the transport and controlOpened()
 * or controlClosed() carries on from there. Control frames bypass that queue and touch only state
 * under mutex_, which is the inner of the two locks. A tunnel request is parked as a Waiter under
 * its target until an answer, a time-out or a newer request ends it, while openRelayTunnel()
 * leaves its outcome to a TunnelJoin. Callbacks hold the client weakly, so queued work does
 * nothing once it is gone.
 */
#include "Network/RelayClient.h"

#include "Network/FrameTransport.h"
#include "Network/TransportError.h"
#include "Network/WebSocketTransport.h"
#include "Support/Log.h"
#include "Support/Text.h"

namespace zr {

namespace {

const Log relayClientLog("network.relay");

// Labels for the transports' queues. The two tunnel prefixes get the tunnel ID appended, which
// tells concurrent joins apart.
constexpr std::string_view controlQueueLabel = "com.aldermoor.zrremote.relay.ctrl";
constexpr std::string_view webSocketControlQueueLabel = "com.aldermoor.zrremote.relay.ws.ctrl";
constexpr std::string_view tunnelQueuePrefix = "com.aldermoor.zrremote.relay.tunnel.";
constexpr std::string_view webSocketTunnelQueuePrefix = "com.aldermoor.zrremote.relay.ws.";

Error connectionFailed(std::string_view text)
{
    return TransportError::connectionFailed(std::string(text));
}

// Leaves the transport with no handler of ours, so that its close reaches nobody.
void clearHandlers(SessionTransport& transport)
{
    // A null handler also releases whatever the old one captured. For a tunnel join this breaks
    // the cycle in which the transport holds its handlers and they hold the join.
    transport.setOnFrame(nullptr);
    transport.setOnClose(nullptr);
    transport.setOnStateChange(nullptr);
}

} // namespace

std::optional<WebSocketUrl> resolvedWebSocketURL(std::string_view relayHost)
{
    std::string text = trimmedWhitespaceAndNewlines(relayHost);
    if (text.starts_with("https://")) {
        text = "wss://" + text.substr(8);
    } else if (text.starts_with("http://")) {
        text = "ws://" + text.substr(7);
    } else if (!text.starts_with("wss://") && !text.starts_with("ws://")) {
        return std::nullopt;
    }
    if (!text.ends_with("/ws")) {
        text += text.ends_with('/') ? "ws" : "/ws";
    }
    return WebSocketUrl::tryParse(text);
}

// One tunnel request waiting for its "connect_response". It completes once: by the answer,
// by its time-out or by being superseded.
class RelayClient::Waiter {
public:
    explicit Waiter(TunnelCompletion completion) : completion_(std::move(completion)) { }

    // requestTunnel() sends the request before it attaches the timer, so the answer may already
    // have completed the waiter. The timer is then cancelled here instead of being stored, outside
    // the lock.
    void setTimeout(std::shared_ptr<ScheduledTask> task)
    {
        MutexLock lock(mutex_);
        if (done_) {
            lock.unlock();
            task->cancel();
            return;
        }
        timeout_ = std::move(task);
    }

    // The first caller to set done_ takes the completion and the timer out under the lock; later
    // callers return without effect. Both are used after the lock is released, so the completion
    // may call back into the client.
    void complete(TunnelResult result)
    {
        TunnelCompletion completion;
        std::shared_ptr<ScheduledTask> timeout;
        {
            MutexLock lock(mutex_);
            if (done_) {
                return;
            }
            done_ = true;
            completion = std::move(completion_);
            timeout = std::move(timeout_);
        }
        if (timeout) {
            timeout->cancel();
        }
        if (completion) {
            completion(std::move(result));
        }
    }

private:
    Mutex mutex_;
    bool done_ GUARDED_BY(mutex_) = false;
    TunnelCompletion completion_ GUARDED_BY(mutex_);
    std::shared_ptr<ScheduledTask> timeout_ GUARDED_BY(mutex_);
};

// One call of openRelayTunnel: the joining connection, completed once by whichever of
// "tunnel_ready", a failure, a close or the time-out comes first.
class RelayClient::TunnelJoin {
public:
    // `finished` runs once, when the join completes either way.
    TunnelJoin(
        std::shared_ptr<SessionTransport> transport, OpenTunnelCompletion completion, std::function<void()> finished)
        : transport_(std::move(transport))
        , completion_(std::move(completion))
        , finished_(std::move(finished))
    {
    }

    // If the join has already ended, nobody would cancel a timer stored now, so it is cancelled on
    // the spot.
    void setTimeout(std::shared_ptr<ScheduledTask> task)
    {
        MutexLock lock(mutex_);
        if (done_) {
            lock.unlock();
            task->cancel();
            return;
        }
        timeout_ = std::move(task);
    }

    // Hands the open transport to the caller. When another outcome came first, finish() returns an
    // empty pair and nothing happens.
    void succeed()
    {
        auto [completion, transport] = finish();
        if (completion) {
            completion(std::shared_ptr<SessionTransport>(transport));
        }
    }

    void fail(Error error)
    {
        auto [completion, transport] = finish();
        // The loser of a race gets an empty completion together with a null transport, so this
        // return also guards the dereference below.
        if (!completion) {
            return;
        }
        // finish() has already removed the handlers, so this close does not come back into fail().
        transport->close();
        completion(std::move(error));
    }

private:
    // Takes the call's outcome slot; the transport keeps no handler of the join afterwards,
    // so nothing of the join outlives it.
    std::pair<OpenTunnelCompletion, std::shared_ptr<SessionTransport>> finish()
    {
        // Everything is moved into locals so that the join's own lock is free while outside code
        // runs. `finished` takes the client's mutex_, and the completion may do anything.
        OpenTunnelCompletion completion;
        std::shared_ptr<SessionTransport> transport;
        std::shared_ptr<ScheduledTask> timeout;
        std::function<void()> finished;
        {
            MutexLock lock(mutex_);
            if (done_) {
                return {};
            }
            done_ = true;
            completion = std::move(completion_);
            transport = std::move(transport_);
            timeout = std::move(timeout_);
            finished = std::move(finished_);
        }
        if (timeout) {
            timeout->cancel();
        }
        // Gives back the place in joinsInFlight_ before the caller's completion runs, so that
        // completion can open another tunnel even if this join was the eighth.
        if (finished) {
            finished();
        }
        // This must happen before the completion runs: the caller installs its own handlers on the
        // transport there, and clearing later would wipe them out.
        clearHandlers(*transport);
        return {std::move(completion), std::move(transport)};
    }

    Mutex mutex_;
    bool done_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<SessionTransport> transport_ GUARDED_BY(mutex_);
    OpenTunnelCompletion completion_ GUARDED_BY(mutex_);
    std::shared_ptr<ScheduledTask> timeout_ GUARDED_BY(mutex_);
    std::function<void()> finished_ GUARDED_BY(mutex_);
};

std::shared_ptr<RelayClient> RelayClient::create(Options options)
{
    // The constructor is private, which rules out std::make_shared. The client must be owned by a
    // shared_ptr, because its callbacks depend on weak_from_this().
    return std::shared_ptr<RelayClient>(new RelayClient(std::move(options)));
}

// mainQueue has no fallback and must be set, since updateState() posts to it unconditionally. A
// pool passed in is kept by reference and must outlive the client.
RelayClient::RelayClient(Options options)
    : mainQueue_(std::move(options.mainQueue))
    , settings_(std::move(options.settings))
    , identity_(std::move(options.identity))
    , systemEvents_(std::move(options.systemEvents))
    , clock_(options.clock ? std::move(options.clock) : SystemClock::shared())
    , pool_(options.pool != nullptr ? *options.pool : IoPool::shared())
    , resolver_(std::move(options.resolver))
    , osVersion_(operatingSystemDescription(options.osRelease))
    , queue_(SerialQueue::create("com.aldermoor.zrremote.relay", pool_))
    , lastAckAt_(clock_->monotonicNow())
{
    // Assigned in the body because scheduler_ is declared before pool_: in the initialiser list
    // the fallback would use pool_ before it was bound.
    scheduler_ = options.scheduler ? std::move(options.scheduler) : std::make_shared<AsioScheduler>(pool_);
}

// Steps still queued find their weak pointer expired by now, so the connection, the timers and the
// observer are released here directly.
RelayClient::~RelayClient()
{
    {
        MutexLock control(controlMutex_);
        removeWakeObserver();
        cancelTimers();
        teardownControlTransport();
    }
    // Nobody could answer these any more.
    std::map<std::string, std::shared_ptr<Waiter>> waiting;
    {
        // The map is swapped out so that the completions below run without the lock. They run on
        // whichever thread destroys the client.
        MutexLock lock(mutex_);
        waiting.swap(pendingLookup_);
    }
    for (auto& [target, waiter] : waiting) {
        waiter->complete(connectionFailed(notConnectedText));
    }
}

RelaySettings RelayClient::settings() const
{
    // Without a callback the defaults apply, and their relayEnabled is false, so the client stays
    // disabled. Several callers hold controlMutex_ here, so the callback should not call start()
    // or stop().
    return settings_ ? settings_() : RelaySettings{};
}

RelayDeviceIdentity RelayClient::identity() const
{
    return identity_ ? identity_() : RelayDeviceIdentity{};
}

// Posts a step that runs only if the client still exists, and keeps it alive while the step runs.
// No lock is taken here; a step that needs controlMutex_ takes it itself.
template <class Step> void RelayClient::onQueue(Step step)
{
    queue_->post([weak = weak_from_this(), step = std::move(step)]() mutable {
        if (auto self = weak.lock()) {
            step(*self);
        }
    });
}

bool RelayClient::isControlConnected() const
{
    MutexLock lock(mutex_);
    return isControlConnected_;
}

// The flag behind isControlConnected() changes at once, while the published values follow when the
// main queue gets to them and may lag behind it.
void RelayClient::updateState(bool connected, std::string text)
{
    {
        MutexLock lock(mutex_);
        isControlConnected_ = connected;
    }
    mainQueue_->post([weak = weak_from_this(), connected, text = std::move(text)]() mutable {
        if (auto self = weak.lock()) {
            self->isConnectedToRelay_.set(connected);
            self->relayStatusText_.set(std::move(text));
        }
    });
}

void RelayClient::start()
{
    MutexLock control(controlMutex_);
    {
        MutexLock lock(mutex_);
        isStarted_ = true;
    }
    const auto current = settings();
    // isStarted_ is already true here, but neither the watchdog nor the observer is armed.
    // Enabling the relay in the settings later therefore takes another start().
    if (!current.relayEnabled || current.relayHost.empty()) {
        updateState(false, "Relay Disabled");
        return;
    }
    startWatchdog();
    installWakeObserver();
    // The posted step has to wait for controlMutex_. If stop() gets in first,
    // connectControlChannel() sees isStarted_ false and opens nothing.
    onQueue([](RelayClient& self) {
        MutexLock serialised(self.controlMutex_);
        self.connectControlChannel();
    });
}

// Clearing isStarted_ under controlMutex_ is what stops steps that are already queued, as they
// check it once they get the lock. Pending tunnel requests are not completed here; unless
// something else ends them first, their own time-outs do.
void RelayClient::stop()
{
    MutexLock control(controlMutex_);
    {
        MutexLock lock(mutex_);
        isStarted_ = false;
        isControlConnected_ = false;
    }
    removeWakeObserver();
    cancelTimers();
    teardownControlTransport();
    updateState(false, "Disconnected");
}

void RelayClient::cancelTimers()
{
    for (auto* task : {&watchdogTimer_, &reconnectTask_, &heartbeatTimer_}) {
        if (*task) {
            (*task)->cancel();
            task->reset();
        }
    }
    for (const auto& [due, task] : wakeTasks_) {
        task->cancel();
    }
    wakeTasks_.clear();
}

void RelayClient::teardownControlTransport()
{
    // The member is emptied and the handlers are removed before the close, so a deliberate
    // teardown is not reported as a lost connection and schedules no reconnect.
    if (auto transport = std::exchange(controlTransport_, nullptr)) {
        clearHandlers(*transport);
        transport->close();
    }
}

// Replaces whatever control connection exists with a new one. The reconnect task, the watchdog, a
// wake and start() all end up here, so the started and enabled checks are repeated at this point.
void RelayClient::connectControlChannel()
{
    const auto current = settings();
    {
        MutexLock lock(mutex_);
        if (!isStarted_) {
            return;
        }
    }
    if (!current.relayEnabled) {
        return;
    }
    // An older reconnect left pending would tear down the connection about to be opened.
    if (reconnectTask_) {
        reconnectTask_->cancel();
        reconnectTask_.reset();
    }
    if (heartbeatTimer_) {
        heartbeatTimer_->cancel();
        heartbeatTimer_.reset();
    }
    teardownControlTransport();
    {
        // Both times restart with the attempt: the watchdog measures its retry wait from
        // lastConnectAttemptAt_, and silence on the old connection must not count against the new
        // one.
        MutexLock lock(mutex_);
        isControlConnected_ = false;
        lastConnectAttemptAt_ = now();
        lastAckAt_ = now();
    }

    const std::weak_ptr<RelayClient> weakSelf = weak_from_this();
    std::shared_ptr<SessionTransport> transport;
    std::string status;
    // The form of the host setting picks the carrier. A URL gives a WebSocket and ignores
    // relayPort and relayUseTLS; a text that yields no URL gives framed TCP, which needs both.
    if (const auto url = resolvedWebSocketURL(current.relayHost)) {
        transport = WebSocketTransport::create(*url, std::string(webSocketControlQueueLabel), pool_, resolver_);
        status = url->host;
    } else {
        // No reconnect is scheduled on this path. The attempt time was recorded above, so a later
        // watchdog tick at least 12 s on reads the settings again.
        if (current.relayPort == 0) {
            relayClientLog.warning("relay port 0 is not a port; waiting for the watchdog");
            return;
        }
        auto tcp = FrameTransport::create(current.relayHost, current.relayPort,
            TcpParameters::makeParameters(current.relayUseTLS), std::string(controlQueueLabel), pool_, resolver_);
        tcp->setScheduler(scheduler_);
        transport = std::move(tcp);
        status = current.relayHost + ":" + std::to_string(current.relayPort);
    }
    // The transport owns its handlers, so a strong pointer to it inside them would keep it alive
    // for good.
    const std::weak_ptr<SessionTransport> weakTransport = transport;
    transport->setOnStateChange([weakSelf, weakTransport, status](ConnectionState state, const std::optional<Error>&) {
        if (state != ConnectionState::ready) {
            return;
        }
        if (auto self = weakSelf.lock()) {
            self->onQueue([weakTransport, status](RelayClient& client) {
                MutexLock control(client.controlMutex_);
                client.controlOpened(weakTransport.lock(), status);
            });
        }
    });
    // Frames are handled directly on the transport's queue, without controlMutex_, so this path
    // may use only what mutex_ guards.
    transport->setOnFrame([weakSelf](WireFrameKind kind, const Bytes& payload) {
        if (auto self = weakSelf.lock()) {
            self->handleControlFrame(kind, payload);
        }
    });
    transport->setOnClose([weakSelf, weakTransport](const std::optional<Error>& error) {
        if (auto self = weakSelf.lock()) {
            self->onQueue([weakTransport, error](RelayClient& client) {
                MutexLock control(client.controlMutex_);
                client.controlClosed(weakTransport.lock(), error);
            });
        }
    });
    // controlMutex_ stays held until this method returns, so open and close steps queued by the
    // new transport compare themselves with this value and not with the old one.
    controlTransport_ = transport;
    transport->start();
}

void RelayClient::controlOpened(const std::shared_ptr<SessionTransport>& transport, const std::string& statusText)
{
    // An opening posted by a connection that has since been replaced or released is dropped here.
    if (!transport || transport != controlTransport_) {
        return;
    }
    {
        MutexLock lock(mutex_);
        lastAckAt_ = now();
    }
    const auto current = settings();
    const auto me = identity();
    // Registration goes out before the first heartbeat, and before updateState() sets the flag
    // that requestTunnel() checks, so no tunnel request can precede it.
    transport->sendJSON(WireFrameKind::relayControl,
        RelayControlPacket::registration(
            me.deviceID, current.deviceDisplayName, current.hostAlias, osVersion_, me.publicKeyBase64));
    startHeartbeat();
    relayClientLog.info("connected to ", statusText);
    updateState(true, statusText);
}

// controlTransport_ keeps pointing at the closed transport until the next connect or teardown.
// That is why requestTunnel() also checks isControlConnected().
void RelayClient::controlClosed(const std::shared_ptr<SessionTransport>& transport, const std::optional<Error>& error)
{
    // Only the current connection's end matters; a replaced one was let go on purpose.
    if (!transport || transport != controlTransport_) {
        return;
    }
    relayClientLog.info("control connection closed", error ? ": " + error->description() : std::string());
    if (heartbeatTimer_) {
        heartbeatTimer_->cancel();
        heartbeatTimer_.reset();
    }
    updateState(false, "Offline");
    scheduleReconnect();
}

void RelayClient::scheduleReconnect()
{
    {
        MutexLock lock(mutex_);
        if (!isStarted_) {
            return;
        }
    }
    if (!settings().relayEnabled) {
        return;
    }
    // At most one reconnect is kept pending; a second close restarts the 5 s wait.
    if (reconnectTask_) {
        reconnectTask_->cancel();
    }
    reconnectTask_ = scheduler_->schedule(reconnectDelay, queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            MutexLock control(self->controlMutex_);
            self->connectControlChannel();
        }
    });
}

void RelayClient::startHeartbeat()
{
    {
        MutexLock lock(mutex_);
        lastAckAt_ = now();
    }
    // Beats fall 10, 22 and 34 s after the connection opened.
    rearm(heartbeatTimer_, heartbeatFirstDelay, heartbeatInterval, &RelayClient::heartbeatTick);
}

void RelayClient::rearm(
    std::shared_ptr<ScheduledTask>& timer, Duration first, Duration interval, void (RelayClient::*tick)())
{
    if (timer) {
        timer->cancel();
    }
    // The timer holds the client weakly, so a forgotten timer does not keep it alive. The tick is
    // a member function called with controlMutex_ held, as the REQUIRES annotations demand.
    timer = scheduler_->scheduleRepeating(first, interval, queue_, [weak = weak_from_this(), tick] {
        if (auto self = weak.lock()) {
            MutexLock control(self->controlMutex_);
            (self.get()->*tick)();
        }
    });
}

void RelayClient::heartbeatTick()
{
    const auto transport = controlTransport_;
    if (!transport) {
        return;
    }
    Duration silence;
    {
        MutexLock lock(mutex_);
        silence = now() - lastAckAt_;
    }
    // With no packet since opening, the beats at 10 and 22 s are still sent, and the one at 34 s
    // exceeds the 28 s limit. The close then leads through controlClosed() to a reconnect.
    if (silence > heartbeatSilenceLimit) {
        // The close handler only hops to the relay queue, so it may run under our mutex.
        transport->close(connectionFailed(heartbeatTimeoutText));
        return;
    }
    transport->sendJSON(WireFrameKind::relayControl, RelayControlPacket::heartbeat(identity().deviceID));
}

void RelayClient::startWatchdog()
{
    rearm(watchdogTimer_, watchdogInterval, watchdogInterval, &RelayClient::watchdogTick);
}

void RelayClient::watchdogTick()
{
    bool started = false;
    bool connected = false;
    Duration sinceAck{};
    std::optional<Duration> sinceAttempt;
    {
        MutexLock lock(mutex_);
        started = isStarted_;
        connected = isControlConnected_;
        sinceAck = now() - lastAckAt_;
        if (lastConnectAttemptAt_) {
            sinceAttempt = now() - *lastConnectAttemptAt_;
        }
    }
    const auto current = settings();
    if (!started || !current.relayEnabled || current.relayHost.empty()) {
        return;
    }
    // While connected, this backs up the heartbeat with a longer limit, 35 s against 28 s. While
    // not connected, an attempt 5 s old is left alone, but one 12 s old is replaced even if it is
    // still connecting.
    if ((connected && sinceAck > watchdogSilenceLimit)
        || (!connected && (!sinceAttempt || *sinceAttempt >= watchdogRetryAfter))) {
        relayClientLog.info(connected ? "relay silent; reconnecting" : "no relay connection; trying again");
        connectControlChannel();
    }
}

void RelayClient::installWakeObserver()
{
    // A repeated start() would otherwise leave two observers, and each wake would be handled
    // twice.
    removeWakeObserver();
    if (!systemEvents_) {
        return;
    }
    // The observer only posts: it runs on the events' thread, which stop() may wait for.
    wakeToken_ = systemEvents_->addWakeObserver([weak = weak_from_this(), queue = queue_] {
        queue->post([weak] {
            if (auto self = weak.lock()) {
                MutexLock control(self->controlMutex_);
                self->wakeFired();
            }
        });
    });
}

// The emptied token is also a signal: wakeFired() reads it to drop a wake that was posted before
// the removal.
void RelayClient::removeWakeObserver()
{
    if (systemEvents_ && wakeToken_) {
        systemEvents_->removeWakeObserver(*wakeToken_);
    }
    wakeToken_.reset();
}

void RelayClient::wakeFired()
{
    if (!wakeToken_) {
        return; // removed since the wake was posted
    }
    // Each wake gets its own fresh connection; a later one replaces an earlier one.
    std::erase_if(wakeTasks_, [this](const auto& entry) { return entry.first <= now(); });
    // The stored state and the settings are read when the 2 s are over, not now, so a relay
    // disabled in the meantime is not contacted.
    auto task = scheduler_->schedule(wakeDelay, queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            MutexLock control(self->controlMutex_);
            bool started = false;
            {
                MutexLock lock(self->mutex_);
                started = self->isStarted_;
            }
            if (started && self->settings().relayEnabled) {
                relayClientLog.info("woke from sleep; reconnecting");
                self->connectControlChannel();
            }
        }
    });
    // The handle is kept so that cancelTimers() can reach it; the due time lets the next wake
    // discard entries that have already run.
    wakeTasks_.emplace_back(now() + wakeDelay, std::move(task));
}

// Frames of another kind and packets that do not decode return before lastAckAt_ is touched, so
// they do not count as a sign of life.
void RelayClient::handleControlFrame(WireFrameKind kind, const Bytes& payload)
{
    if (kind != WireFrameKind::relayControl) {
        return;
    }
    const auto packet = json::tryDecode<RelayControlPacket>(payload);
    if (!packet) {
        relayClientLog.debug("ignored an unreadable control packet");
        return;
    }
    handleControlMessage(*packet);
}

void RelayClient::handleControlMessage(const RelayControlPacket& packet)
{
    {
        // Any decoded control packet proves the relay alive, whatever its action, so both the
        // heartbeat and the watchdog measure from here.
        MutexLock lock(mutex_);
        lastAckAt_ = now();
    }
    if (packet.action == RelayControlPacket::incomingTunnelAction) {
        const auto grant = packet.incomingTunnel();
        if (!grant) {
            return;
        }
        // The handler is copied out so that it runs without the lock and may call the client, for
        // instance to open the announced tunnel.
        IncomingTunnelHandler handler;
        {
            MutexLock lock(mutex_);
            handler = incomingTunnelHandler_;
        }
        if (handler) {
            handler(grant->tunnelID, grant->sessionToken);
        }
    } else if (packet.action == RelayControlPacket::connectResponseAction && packet.targetDeviceID) {
        std::shared_ptr<Waiter> waiter;
        {
            MutexLock lock(mutex_);
            // The relay's target must equal the normalised key under which requestTunnel() stored
            // the waiter. The entry is erased before completion, so the completion may ask for the
            // same target again.
            const auto found = pendingLookup_.find(*packet.targetDeviceID);
            if (found == pendingLookup_.end()) {
                return; // late, repeated, or for nobody
            }
            waiter = std::move(found->second);
            pendingLookup_.erase(found);
        }
        const auto outcome = packet.connectOutcome();
        if (const auto* grant = std::get_if<TunnelGrant>(&outcome)) {
            waiter->complete(*grant);
        } else {
            waiter->complete(connectionFailed(std::get<RelayControlPacket::Refusal>(outcome).reason));
        }
    }
}

void RelayClient::setOnIncomingRelayTunnel(IncomingTunnelHandler handler)
{
    MutexLock lock(mutex_);
    incomingTunnelHandler_ = std::move(handler);
}

void RelayClient::failLater(TunnelCompletion completion, Error error)
{
    // Posting keeps the completion out of the caller's own call. The lambda captures no client, so
    // the failure is still delivered if the client goes away first.
    queue_->post([completion = std::move(completion), error = std::move(error)] {
        if (completion) {
            completion(error);
        }
    });
}

// The transport is copied under controlMutex_ and used after its release, so a reconnect in
// between cannot destroy it during the send.
void RelayClient::requestTunnel(std::string_view target, TunnelCompletion completion)
{
    std::shared_ptr<SessionTransport> transport;
    {
        MutexLock control(controlMutex_);
        transport = controlTransport_;
    }
    if (!transport || !isControlConnected()) {
        failLater(std::move(completion), connectionFailed(notConnectedText));
        return;
    }
    const std::string key = RelayControlPacket::normalizedTarget(target);
    auto waiter = std::make_shared<Waiter>(std::move(completion));
    std::shared_ptr<Waiter> superseded;
    {
        // The waiter is stored before the request is sent, because an answer on the transport's
        // queue could otherwise arrive and find nobody. Each key has one slot, so a newer request
        // displaces the older one.
        MutexLock lock(mutex_);
        auto& slot = pendingLookup_[key];
        superseded = std::exchange(slot, waiter);
    }
    if (superseded) {
        // Posted so that the older request's completion does not run inside the newer caller's
        // call.
        queue_->post([superseded] { superseded->complete(connectionFailed(supersededText)); });
    }
    transport->sendJSON(WireFrameKind::relayControl, RelayControlPacket::requestConnect(identity().deviceID, key));
    // The map owns the waiter and the timer only watches it, so an answered request is not kept
    // alive for the rest of the 8 s.
    waiter->setTimeout(scheduler_->schedule(
        rendezvousTimeout, queue_, [weak = weak_from_this(), key, weakWaiter = std::weak_ptr<Waiter>(waiter)] {
            auto self = weak.lock();
            auto waiting = weakWaiter.lock();
            if (!self || !waiting) {
                return;
            }
            {
                MutexLock lock(self->mutex_);
                const auto found = self->pendingLookup_.find(key);
                // The pointer comparison protects a newer request: if A times out after B has
                // taken the same key, the entry found is B's and must stay.
                if (found == self->pendingLookup_.end() || found->second != waiting) {
                    return; // answered, or replaced by another request
                }
                self->pendingLookup_.erase(found);
            }
            waiting->complete(connectionFailed(rendezvousTimedOutText));
        }));
}

// Needs no control connection, only the current settings. The completion must be callable, as the
// early failures below invoke it without a check.
void RelayClient::openRelayTunnel(
    std::string tunnelID, std::string sessionToken, std::string_view role, OpenTunnelCompletion completion)
{
    const auto current = settings();
    const auto url = resolvedWebSocketURL(current.relayHost);
    if (!url && current.relayPort == 0) {
        queue_->post([completion = std::move(completion)] { completion(connectionFailed(invalidPortText)); });
        return;
    }
    {
        // The test and the increment share one lock, so concurrent calls cannot both take the last
        // place. With eight joins open the ninth fails; a join that has completed no longer
        // counts, even if its tunnel lives on.
        MutexLock lock(mutex_);
        if (joinsInFlight_ >= maxJoinsInFlight) {
            queue_->post([completion = std::move(completion)] { completion(connectionFailed(tooManyJoinsText)); });
            return;
        }
        ++joinsInFlight_;
    }
    std::shared_ptr<SessionTransport> transport;
    if (url) {
        transport
            = WebSocketTransport::create(*url, std::string(webSocketTunnelQueuePrefix) + tunnelID, pool_, resolver_);
    } else {
        auto tcp = FrameTransport::create(current.relayHost, current.relayPort,
            TcpParameters::makeParameters(current.relayUseTLS), std::string(tunnelQueuePrefix) + tunnelID, pool_,
            resolver_);
        tcp->setScheduler(scheduler_);
        transport = std::move(tcp);
    }
    auto join = std::make_shared<TunnelJoin>(transport, std::move(completion), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            MutexLock lock(self->mutex_);
            --self->joinsInFlight_;
        }
    });
    const std::weak_ptr<TunnelJoin> weakJoin = join;
    const std::weak_ptr<SessionTransport> weakTransport = transport;
    // The packet is built once, now, and sent when the transport becomes ready. tunnelID is moved
    // from here, so its use in the queue label above has to come first.
    auto sendJoin = [weakTransport,
                        packet = RelayControlPacket::joinTunnel(
                            identity().deviceID, std::move(tunnelID), std::move(sessionToken), role)] {
        if (auto joining = weakTransport.lock()) {
            joining->sendJSON(WireFrameKind::relayControl, packet);
        }
    };

    // The handlers hold the join; it lets go of them when it completes.
    transport->setOnStateChange([sendJoin, join](ConnectionState state, const std::optional<Error>& error) {
        if (state == ConnectionState::ready) {
            sendJoin();
        } else if (state == ConnectionState::failed) {
            join->fail(error.value_or(Error(TransportError::closed())));
        }
    });
    transport->setOnClose(
        [join](const std::optional<Error>& error) { join->fail(error.value_or(Error(TransportError::closed()))); });
    transport->setOnFrame([join](WireFrameKind kind, const Bytes& payload) {
        if (kind != WireFrameKind::relayControl) {
            return; // nothing of the session may pass before the relay admitted us
        }
        const auto packet = json::tryDecode<RelayControlPacket>(payload);
        if (!packet || packet->action != RelayControlPacket::tunnelReadyAction) {
            return;
        }
        // A refusal arrives under the same action as an admission, so the action alone does not
        // mean success.
        if (const auto refusal = packet->tunnelRefusal()) {
            join->fail(connectionFailed(refusal->reason));
        } else {
            join->succeed(); // clears this handler first: what follows is held for the caller
        }
    });
    // The 15 s cover connecting as well as the relay's answer. The weak pointer lets a finished
    // join go before its time is up.
    join->setTimeout(scheduler_->schedule(joinTimeout, queue_, [weakJoin] {
        if (auto joining = weakJoin.lock()) {
            joining->fail(connectionFailed(joinTimedOutText));
        }
    }));
    // Started last, so that the handlers and the time-out are in place before the first event.
    // After this method returns, the transport's handlers are what keep the join alive.
    transport->start();
}

} // namespace zr
