#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Models/DeviceModels.h"
#include "Models/ServicePublisher.h"
#include "Network/RelayClient.h"
#include "Network/SessionTransport.h"
#include "Network/TcpListener.h"
#include "Security/AuditLogger.h"
#include "Security/DeviceIdentityManager.h"
#include "Security/RateLimiter.h"
#include "Session/HandshakeSlots.h"
#include "Session/HostConnection.h"
#include "Session/SourcePenalties.h"
#include "Storage/DeviceStore.h"
#include "Storage/SettingsStore.h"
#include "Support/Clock.h"
#include "Support/MainQueue.h"
#include "Support/Scheduler.h"
#include "Support/SerialQueue.h"
#include "Support/ThreadSafety.h"

namespace zr {

// The host's side before a session: the direct listener and its DNS-SD advertisement, the
// relay's incoming tunnels, and each incoming connection's handshake with its limits (slots,
// guessing budgets, the time limit). Connections go on to its connection listener (the
// engine), which admits them. start() and stop() run on the main queue.
class HostAgent : public std::enable_shared_from_this<HostAgent> {
public:
    static constexpr std::uint16_t defaultListenPort = 49810;
    static constexpr std::string_view serviceType = "_zrremote._tcp";

    struct Environment {
        std::shared_ptr<DeviceIdentityManager> identity;
        std::shared_ptr<SettingsStore> settings;
        std::shared_ptr<DeviceStore> deviceStore;
        std::shared_ptr<SecurityAuditLogger> auditLogger;
        std::shared_ptr<AuthRateLimiter> rateLimiter;
        std::shared_ptr<RelayClient> relayClient;
        std::shared_ptr<MainQueue> mainQueue;
        std::shared_ptr<Clock> clock;
        std::shared_ptr<Scheduler> scheduler;
        IoPool* pool = nullptr; // required
        std::shared_ptr<SerialQueue> listenerQueue;
        std::shared_ptr<SerialQueue> timerQueue; // for the handshakes' time limits
        std::function<std::unique_ptr<ServicePublisher>()> servicePublisher;
        std::function<std::optional<std::string>()> localIPv4Address;
        std::string osVersion;
        Duration handshakeTimeLimit{};
        std::string connectionQueueLabel;
        // On the main queue: whether the listener runs now, and when it could not start, why
        // (the system's words); nothing while it runs, starts, or is off.
        std::function<void(bool listening, const std::optional<std::string>& failure)> onListening;
        std::weak_ptr<HostConnectionListener> connections;
    };

    // A relayed peer sends its hello as soon as its tunnel is joined.
    static constexpr Duration relayedSilenceLimit = std::chrono::seconds(2);

    static std::shared_ptr<HostAgent> create(Environment environment);
    ~HostAgent();
    HostAgent(const HostAgent&) = delete;
    HostAgent& operator=(const HostAgent&) = delete;

    void start();
    void stop();
    // The port the listener is bound to while it runs, else 0.
    std::uint16_t listeningPort() const;
    void handleIncomingRelayTunnel(const std::string& tunnelID, const std::string& token);

private:
    explicit HostAgent(Environment environment);

    // Stops the listener and its advertisement; returns the next listener's generation.
    std::uint64_t withdrawListener();
    ServiceAdvertisement makeAdvertisement(std::uint16_t port, std::uint16_t settingPort) const;
    // Starts listener_; its reports count while `generation` is the current one. The audit
    // log's listening entry names `settingPort`, the port the settings give.
    void startListening(std::uint64_t generation, std::uint16_t settingPort);
    void listenerStateChanged(std::uint64_t generation, std::uint16_t settingPort, TcpListener::State state,
        const std::optional<std::string>& failure);
    // `source` as Session/SourcePenalties.h keys it.
    void handleIncomingHostTransport(const std::shared_ptr<SessionTransport>& transport, ConnectionMode mode,
        bool alreadyStarted, const std::string& source);
    HostHandshakeEnvironment handshakeEnvironment(const std::string& source) const;
    void handshakeDeadline(const std::weak_ptr<HostConnection>& connection);
    void onMain(Task task);

    const Environment environment_;

    // Main queue only.
    std::shared_ptr<TcpListener> listener_;
    std::unique_ptr<ServicePublisher> publisher_;
    // The current listener's advertisement, published once it listens.
    std::optional<ServiceAdvertisement> advertisement_;
    std::atomic<std::uint64_t> listenerGeneration_{0}; // changed on the main queue only

    mutable Mutex portLock_;
    std::uint16_t listeningPort_ GUARDED_BY(portLock_) = 0;

    // Incoming connections still in their handshake; its own lock.
    const std::shared_ptr<HandshakeSlots> handshakeSlots_ = HandshakeSlots::create();
    // Sources that stall or fail their handshakes are refused for a while; its own lock.
    const std::shared_ptr<SourcePenalties> penalties_ = std::make_shared<SourcePenalties>();
    // Failed passphrase proofs per party (a source address or /64, or a relayed device), and the
    // proofs checked host-wide (at most 60 a minute); their own locks.
    const std::shared_ptr<AuthRateLimiter> proofsBySource_ = std::make_shared<AuthRateLimiter>(10, 300.0, 300.0);
    const std::shared_ptr<ProofChecks> proofChecks_ = std::make_shared<ProofChecks>();
    // Approval requests per party: five a minute; and how many each asked in the last ten
    // minutes, its standing (never a lock-out: the five a minute hold it to 50).
    const std::shared_ptr<AuthRateLimiter> approvalsBySource_ = std::make_shared<AuthRateLimiter>(5, 60.0, 60.0);
    const std::shared_ptr<AuthRateLimiter> approvalHistory_ = std::make_shared<AuthRateLimiter>(64, 600.0, 0.0);

    // Connections refused or ended before their handshake, counted by kind and written to the
    // log folded, a line per kind per interval with its count: an attacker reconnecting at once
    // must not fill the disk.
    enum class Refused { penalised, full, ownLimit, earlyDrop, timedOut };
    static constexpr std::size_t refusedKinds = 5;
    static constexpr Duration refusedLogInterval = std::chrono::seconds(10);
    void countRefused(Refused kind);
    static void logRefused(const std::array<std::uint64_t, refusedKinds>& counts);
    Mutex refusedLock_;
    std::array<std::uint64_t, refusedKinds> refusedCounts_ GUARDED_BY(refusedLock_){};
    std::optional<MonotonicTime> refusedSince_ GUARDED_BY(refusedLock_);
};

} // namespace zr
