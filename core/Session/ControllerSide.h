#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Models/NetworkPathMonitor.h"
#include "Session/ControllerConnector.h"
#include "Session/SessionSlot.h"
#include "Storage/AnalyticsTracker.h"
#include "Support/Clock.h"
#include "Support/MainQueue.h"

namespace zr {

// The controller's role: its connects, the attempts its connector runs (which it numbers and
// turns into the running session), what they show, and the reconnection after a drop, a wake or
// a new network path. The session itself, its ends and what is published are the slot's.
class ControllerSide final : public ControllerSessionOwner, public std::enable_shared_from_this<ControllerSide> {
public:
    static constexpr Duration keyframeCheckDelay = std::chrono::milliseconds(500);

    struct Environment {
        std::weak_ptr<SessionSlot> slot;
        std::shared_ptr<AnalyticsTracker> analytics;
        std::shared_ptr<MainQueue> mainQueue;
        std::shared_ptr<Clock> clock;
        std::function<std::string(std::string_view key)> translate;
        // The connector's; its settings, stores, relay, scheduler and queue (the session
        // queue, for timers and delayed work) serve this side too. Its owner is set here.
        ControllerConnector::Environment connector;
    };

    static std::shared_ptr<ControllerSide> create(Environment environment);
    ControllerSide(const ControllerSide&) = delete;
    ControllerSide& operator=(const ControllerSide&) = delete;

    // Main queue. Connects to a device ID, a host alias, a typed "host:port" or a saved device's
    // address; the running session, if any, ends first.
    void connect(const std::string& targetInput, const std::optional<std::string>& directHost,
        std::optional<std::uint16_t> directPort, const std::optional<std::string>& unattendedPassphrase);
    // Drops the current connection and connects again at once with the remembered target.
    void reconnectNow();
    // The next try after a drop of session `number`, or the failure once the tries are used up.
    void scheduleReconnection(const std::string& reason, std::uint64_t number);
    // After a wake or a switch of network path, a connection under way comes back after `delay`.
    void comeBackAfter(Duration delay);
    void networkPathChanged(const NetworkPath& path);
    // Keeps the task that will reconnect; a user's end or a new connect cancels it.
    void setPendingReconnection(std::shared_ptr<ScheduledTask> task);

    // ControllerSessionOwner.
    void directAttemptStarting(const std::string& host, std::uint16_t port) override;
    std::uint64_t relayAttemptStarting() override;
    void relayTunnelOpening() override;
    std::uint64_t installAttempt(
        const std::shared_ptr<SessionTransport>& transport, std::optional<std::uint64_t> relayNumber) override;
    bool isCurrentNumber(std::uint64_t number) const override;
    bool isCurrentAttempt(std::uint64_t number, const SessionTransport* transport) const override;
    void relayAttemptFailed(std::uint64_t number, const Error& error) override;
    void failConnection(const std::string& message) override;
    void controllerConnectionClosed(std::uint64_t number, bool stalled) override;
    void controllerChallengeAnswered(const VerifiedHost& host) override;
    void controllerRefused(const std::optional<std::string>& reason) override;
    std::shared_ptr<ActiveSession> startControllerSession(const ControllerSessionStart& start) override;

private:
    explicit ControllerSide(Environment environment);
    std::shared_ptr<SessionSlot> slot() const { return environment_.slot.lock(); }
    void onMain(Task task);
    // A keyframe is asked for when no picture came soon after the start.
    void scheduleKeyframeCheck();

    Environment environment_;
    std::shared_ptr<ControllerConnector> connector_;
    // Session queue only.
    std::optional<std::string> lastPathSignature_;
};

} // namespace zr
