#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Models/DeviceModels.h"
#include "Network/HostResolver.h"
#include "Network/RelayClient.h"
#include "Network/SessionTransport.h"
#include "Security/AuditLogger.h"
#include "Security/DeviceIdentityManager.h"
#include "Session/ActiveSession.h"
#include "Session/ControllerAttempt.h"
#include "Session/ControllerHandshake.h"
#include "Session/ControllerTarget.h"
#include "Storage/DeviceStore.h"
#include "Storage/SettingsStore.h"
#include "Support/Scheduler.h"
#include "Support/SerialQueue.h"
#include "Support/ThreadSafety.h"

namespace zr {

// The controller's way to a host: the target a connect names, remembered for reconnecting with
// its passphrase and the identity keys saved devices pin; the direct attempt with its readiness
// limit and its fall-back, the relay attempt (the wait for the relay's control channel, the
// tunnel's request and join); each attempt's handshake and its answer limits. Its attempts ask
// it for their answer limits, fall-backs and start; the rest they tell the session's owner.
class ControllerConnector final : public ControllerAttemptListener,
                                  public std::enable_shared_from_this<ControllerConnector> {
public:
    static constexpr Duration directReadinessLimit = std::chrono::milliseconds(2500);
    // A relay attempt waits for the relay's control channel this many looks, this far apart.
    static constexpr int relayControlLooks = 15;
    static constexpr Duration relayControlLookInterval = std::chrono::milliseconds(400);

    struct Environment {
        std::shared_ptr<DeviceIdentityManager> identity;
        std::shared_ptr<SettingsStore> settings;
        std::shared_ptr<DeviceStore> deviceStore;
        std::shared_ptr<SecurityAuditLogger> auditLogger;
        std::shared_ptr<RelayClient> relayClient;
        std::shared_ptr<Scheduler> scheduler;
        std::shared_ptr<SerialQueue> queue; // for the limits and the relay's steps
        IoPool* pool = nullptr; // required
        std::shared_ptr<HostResolver> resolver; // the system's when absent
        std::string osVersion;
        Duration answerTimeLimit{};
        std::string directQueueLabel;
        std::weak_ptr<ControllerSessionOwner> owner;
        // Main queue: the addresses the local network's browse resolved for a device ID (any
        // letter case), where it was found; none when absent.
        std::function<std::vector<std::string>(const std::string& deviceID)> localNetworkAddresses;
    };

    static std::shared_ptr<ControllerConnector> create(Environment environment);
    ControllerConnector(const ControllerConnector&) = delete;
    ControllerConnector& operator=(const ControllerConnector&) = delete;

    // Main queue. The target the input names, with the settings and saved devices as they are
    // now; nothing for an invalid one. The passphrase is the one reconnections use from now.
    std::optional<ControllerTarget> resolve(const std::string& targetInput,
        const std::optional<std::string>& directHost, std::optional<std::uint16_t> directPort,
        const std::optional<std::string>& passphrase);
    // Main queue. Remembers the target for reconnecting, and the saved devices' keys for the
    // attempts, then starts its attempt.
    void connect(const ControllerTarget& target, const std::optional<std::string>& passphrase);
    // A new attempt to the remembered target, if there is one.
    void reconnect();
    bool hasRememberedTarget() const;

    // ControllerAttemptListener.
    void scheduleAnswerLimit(
        const std::shared_ptr<ControllerAttempt>& attempt, ControllerHandshake::Phase phase) override;
    void connectDirect(const std::string& host, std::uint16_t port, const std::optional<std::string>& passphrase,
        const std::optional<std::string>& fallbackRelayTarget, const std::vector<std::string>& fallbackHosts) override;
    void connectViaRelay(const std::string& targetDeviceID, const std::optional<std::string>& passphrase) override;
    std::shared_ptr<ActiveSession> startControllerSession(const std::shared_ptr<ControllerAttempt>& attempt,
        const std::shared_ptr<SessionCipherProtocol>& cipher, const VerifiedHost& host,
        const HandshakeResult& result) override;

private:
    // What a connect leaves for reconnecting.
    struct Remembered {
        std::optional<std::string> targetDeviceID;
        std::optional<std::string> directHost;
        std::optional<std::uint16_t> directPort;
        std::vector<std::string> fallbackHosts; // the device's addresses after directHost
        std::optional<std::string> passphrase;
    };

    explicit ControllerConnector(Environment environment);
    std::shared_ptr<ControllerSessionOwner> owner() const;
    bool isCurrentNumber(std::uint64_t number) const;
    Remembered remembered() const;

    // Runs `request` on the queue once the relay's control channel is up, or after
    // `relayControlLooks` looks when it does not come up.
    void whenRelayControlReady(Task request);
    void requestRelayTunnel(
        std::uint64_t number, const std::string& targetDeviceID, const std::optional<std::string>& passphrase);
    void joinRelayTunnel(
        std::uint64_t number, const RelayClient::TunnelGrant& grant, const std::optional<std::string>& passphrase);
    // The attempt over `transport` becomes the running session and says hello once the
    // transport is ready (at once for a relay tunnel, which `relayNumber` numbers already).
    void performHandshake(const std::shared_ptr<SessionTransport>& transport, ConnectionMode mode,
        const std::optional<std::string>& passphrase, ControllerAttempt::Setup setup,
        std::optional<std::uint64_t> relayNumber = std::nullopt);
    ControllerHandshakeEnvironment handshakeEnvironment(const std::optional<std::string>& passphrase) const;
    // The transport's frames, state and close go to the attempt; a direct one that may fall
    // back gets its readiness limit.
    void wireAttempt(
        const std::shared_ptr<ControllerAttempt>& attempt, const std::shared_ptr<SessionTransport>& transport);

    const Environment environment_;

    mutable Mutex mutex_; // guards the fields below
    Remembered remembered_ GUARDED_BY(mutex_);
    // Identity keys saved devices pin, by upper-cased device ID, as of the last connect.
    std::vector<std::pair<std::string, std::string>> pinnedKeys_ GUARDED_BY(mutex_);
    std::shared_ptr<ScheduledTask> relayWaitTimer_ GUARDED_BY(mutex_); // the relay wait's next look
};

} // namespace zr
