#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Models/RelayControlPacket.h"
#include "Models/SystemEvents.h"
#include "Network/HostResolver.h"
#include "Network/SessionTransport.h"
#include "Network/WebSocketUrl.h"
#include "Support/Clock.h"
#include "Support/Error.h"
#include "Support/MainQueue.h"
#include "Support/OsVersion.h"
#include "Support/Published.h"
#include "Support/Scheduler.h"
#include "Support/SerialQueue.h"
#include "Support/ThreadSafety.h"

namespace zr {

// The settings the relay client works from, read afresh at every use.
struct RelaySettings {
    bool relayEnabled = false;
    std::string relayHost; // a bare host name (TCP) or an http(s):// or ws(s):// URL
    std::uint16_t relayPort = 0; // TCP only
    bool relayUseTLS = false; // TCP only
    std::string deviceDisplayName;
    std::string hostAlias;
};

// This device as the relay knows it.
struct RelayDeviceIdentity {
    std::string deviceID;
    std::string publicKeyBase64; // standard Base64 of the raw Ed25519 public key
};

// The WebSocket URL a relay setting names: "wss://" and "ws://" kept, "https://" and
// "http://" turned into them (prefixes in lower case only), "/ws" appended unless the text
// already ends in it (just "ws" after a trailing "/"). Nothing for a bare host name, or for
// a URL that does not parse; the relay is then reached over TCP.
std::optional<WebSocketUrl> resolvedWebSocketURL(std::string_view relayHost);

// Keeps this installation known to the relay server: one control connection while started,
// "register" on every connection that opens, heartbeats, a watchdog, reconnection, a fresh
// connection after every wake; over it, tunnels to other devices are requested and announced.
//
// Timed and connection work runs on the relay queue with the injected scheduler; control
// frames are handled on the control transport's queue; the two published properties change
// on the main queue only. Every completion is called exactly once, never inside the call that
// started it, and never while the client holds a lock.
class RelayClient : public std::enable_shared_from_this<RelayClient> {
public:
    static constexpr std::chrono::seconds heartbeatFirstDelay{10};
    static constexpr std::chrono::seconds heartbeatInterval{12};
    static constexpr std::chrono::seconds heartbeatSilenceLimit{28};
    static constexpr std::chrono::seconds watchdogInterval{20};
    static constexpr std::chrono::seconds watchdogSilenceLimit{35};
    static constexpr std::chrono::seconds watchdogRetryAfter{12};
    static constexpr std::chrono::seconds reconnectDelay{5};
    static constexpr std::chrono::seconds wakeDelay{2};
    static constexpr std::chrono::seconds rendezvousTimeout{8};
    // A relay that never answers "join_tunnel" must not hold a connect forever.
    static constexpr std::chrono::seconds joinTimeout{15};
    // Tunnel joins open at once; one more fails at once, so that a relay announcing tunnels
    // without end cannot take every descriptor.
    static constexpr std::size_t maxJoinsInFlight = 8;

    static constexpr std::string_view notConnectedText = "Relay server not connected.";
    static constexpr std::string_view rendezvousTimedOutText = "Relay rendezvous timed out.";
    static constexpr std::string_view supersededText = "Replaced by a newer tunnel request for the same device.";
    static constexpr std::string_view invalidPortText = "Invalid relay port.";
    static constexpr std::string_view joinTimedOutText = "Relay tunnel join timed out.";
    static constexpr std::string_view tooManyJoinsText = "Too many relay tunnel joins in progress.";
    static constexpr std::string_view heartbeatTimeoutText = "Heartbeat timeout";

    struct Options {
        std::shared_ptr<MainQueue> mainQueue;
        std::function<RelaySettings()> settings;
        std::function<RelayDeviceIdentity()> identity;
        // Wakes from sleep; none when absent.
        std::shared_ptr<SystemEvents> systemEvents;
        // The system clock and real time when absent.
        std::shared_ptr<Clock> clock;
        std::shared_ptr<Scheduler> scheduler;
        // Where "register" takes the distribution's name from.
        std::filesystem::path osRelease{zr::osReleasePath};
        // The shared pool when absent; the relay queue and every transport live on it.
        IoPool* pool = nullptr;
        // Looks up the relay's name; the system's when absent.
        std::shared_ptr<HostResolver> resolver;
    };

    using TunnelGrant = RelayControlPacket::TunnelGrant;
    using TunnelResult = std::variant<TunnelGrant, Error>;
    using TunnelCompletion = std::function<void(TunnelResult result)>;
    using OpenTunnelResult = std::variant<std::shared_ptr<SessionTransport>, Error>;
    using OpenTunnelCompletion = std::function<void(OpenTunnelResult result)>;
    using IncomingTunnelHandler = std::function<void(const std::string& tunnelID, const std::string& sessionToken)>;

    static std::shared_ptr<RelayClient> create(Options options);
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    // Main queue only.
    Published<bool>& isConnectedToRelay() { return isConnectedToRelay_; }
    Published<std::string>& relayStatusText() { return relayStatusText_; }

    // Any thread: the control connection is open and its registration sent.
    bool isControlConnected() const;

    // Any thread. start() (again) restarts the watchdog, the wake observer and the connection;
    // once stop() returns, nothing queued opens a connection until the next start().
    void start();
    void stop();

    // Asks the relay for a tunnel to a device ID or host alias (trimmed, upper-cased). Fails
    // with connectionFailed: not connected, no answer within rendezvousTimeout, a refusal
    // (the relay's text, or "Target offline"), missing credentials, or a newer request for
    // the same target. The completion runs on the control transport's queue or the relay queue.
    void requestTunnel(std::string_view target, TunnelCompletion completion);

    // Opens a connection to the relay on the control connection's carrier and joins the
    // tunnel with `role` (RelayControlPacket::hostRole or controllerRole). On success the
    // transport has no handlers: what the peer sends next is held until onFrame is set, and
    // the caller must set onClose. Fails with connectionFailed("Invalid relay port."), the
    // network's error, the relay's refusal ("Tunnel join failed" without a text), closed,
    // or after joinTimeout; the connection is then closed. With maxJoinsInFlight joins open it
    // fails at once with tooManyJoinsText and opens nothing.
    void openRelayTunnel(
        std::string tunnelID, std::string sessionToken, std::string_view role, OpenTunnelCompletion completion);

    // Called on the control transport's queue for each "incoming_tunnel" carrying both fields.
    void setOnIncomingRelayTunnel(IncomingTunnelHandler handler);

    // The relay queue, where timers fire; tests wait on it.
    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

private:
    class Waiter;
    class TunnelJoin;

    explicit RelayClient(Options options);

    RelaySettings settings() const;
    RelayDeviceIdentity identity() const;
    MonotonicTime now() const { return clock_->monotonicNow(); }

    // All below with controlMutex_ held.
    void connectControlChannel() REQUIRES(controlMutex_);
    void controlOpened(const std::shared_ptr<SessionTransport>& transport, const std::string& statusText)
        REQUIRES(controlMutex_);
    void controlClosed(const std::shared_ptr<SessionTransport>& transport, const std::optional<Error>& error)
        REQUIRES(controlMutex_);
    void startHeartbeat() REQUIRES(controlMutex_);
    void heartbeatTick() REQUIRES(controlMutex_);
    void startWatchdog() REQUIRES(controlMutex_);
    void watchdogTick() REQUIRES(controlMutex_);
    // Cancels `timer` and starts it again on the relay queue; each tick runs under the
    // control lock, and none once the client is gone.
    void rearm(std::shared_ptr<ScheduledTask>& timer, Duration first, Duration interval, void (RelayClient::*tick)())
        REQUIRES(controlMutex_);
    void scheduleReconnect() REQUIRES(controlMutex_);
    void installWakeObserver() REQUIRES(controlMutex_);
    void removeWakeObserver() REQUIRES(controlMutex_);
    void wakeFired() REQUIRES(controlMutex_);
    void teardownControlTransport() REQUIRES(controlMutex_);
    void cancelTimers() REQUIRES(controlMutex_);
    void updateState(bool connected, std::string text) REQUIRES(controlMutex_);

    // On the control transport's queue.
    void handleControlFrame(WireFrameKind kind, const Bytes& payload);
    void handleControlMessage(const RelayControlPacket& packet);

    template <class Step> void onQueue(Step step);
    void failLater(TunnelCompletion completion, Error error);

    std::shared_ptr<MainQueue> mainQueue_;
    std::function<RelaySettings()> settings_;
    std::function<RelayDeviceIdentity()> identity_;
    std::shared_ptr<SystemEvents> systemEvents_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Scheduler> scheduler_;
    IoPool& pool_;
    std::shared_ptr<HostResolver> resolver_;
    std::string osVersion_;
    std::shared_ptr<SerialQueue> queue_;

    Published<bool> isConnectedToRelay_{false};
    Published<std::string> relayStatusText_{std::string("Offline")};

    // Serialises the control connection's life: start(), stop() and the relay queue's steps.
    // Taken before mutex_; never held while a handler runs.
    Mutex controlMutex_;
    std::shared_ptr<SessionTransport> controlTransport_ GUARDED_BY(controlMutex_);
    std::shared_ptr<ScheduledTask> heartbeatTimer_ GUARDED_BY(controlMutex_);
    std::shared_ptr<ScheduledTask> watchdogTimer_ GUARDED_BY(controlMutex_);
    std::shared_ptr<ScheduledTask> reconnectTask_ GUARDED_BY(controlMutex_);
    // By due time.
    std::vector<std::pair<MonotonicTime, std::shared_ptr<ScheduledTask>>> wakeTasks_ GUARDED_BY(controlMutex_);
    std::optional<std::uint64_t> wakeToken_ GUARDED_BY(controlMutex_);

    mutable Mutex mutex_;
    bool isStarted_ GUARDED_BY(mutex_) = false;
    bool isControlConnected_ GUARDED_BY(mutex_) = false;
    MonotonicTime lastAckAt_ GUARDED_BY(mutex_);
    std::optional<MonotonicTime> lastConnectAttemptAt_ GUARDED_BY(mutex_); // none: the distant past
    std::map<std::string, std::shared_ptr<Waiter>> pendingLookup_ GUARDED_BY(mutex_);
    IncomingTunnelHandler incomingTunnelHandler_ GUARDED_BY(mutex_);
    std::size_t joinsInFlight_ GUARDED_BY(mutex_) = 0;
};

} // namespace zr
