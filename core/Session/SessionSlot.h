#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Capture/ScreenCaptureEngine.h"
#include "Models/DeviceModels.h"
#include "Session/ActiveSession.h"
#include "Session/ConnectionStatus.h"
#include "Session/ControllerLife.h"
#include "Support/Scheduler.h"
#include "Support/Uuid.h"

namespace zr {

enum class SessionRole { idle, host, controller };

// What the screens are shown of the session, besides the state its life gives.
struct SessionShown {
    SessionRole role = SessionRole::idle;
    std::string peerID;
    std::string peerName;
    ConnectionStatus status;
    std::string sas;
    std::optional<std::string> error;
    SessionTelemetry telemetry;
};

// The running session and what runs with it.
struct RunningSession {
    std::shared_ptr<ActiveSession> session;
    std::shared_ptr<ScreenCaptureEngine> capture;
    std::optional<SessionRecord> record;
    std::shared_ptr<ScheduledTask> aliveMarks; // while the record is open

    // `session` runs from now, with its record; returns the alive marks it replaces, for the
    // caller to cancel outside the lock.
    std::shared_ptr<ScheduledTask> start(
        std::shared_ptr<ActiveSession> started, SessionRecord startedRecord, std::shared_ptr<ScheduledTask> marks)
    {
        session = std::move(started);
        record = std::move(startedRecord);
        return std::exchange(aliveMarks, std::move(marks));
    }
};

// The history record of a session that starts `now`.
inline SessionRecord startedSessionRecord(const std::string& peerID, const std::string& peerName,
    SessionRecord::SessionDirection direction, ConnectionMode mode, Date now)
{
    SessionRecord record;
    record.id = Uuid::random();
    record.remoteDeviceID = peerID;
    record.remoteDeviceName = peerName;
    record.direction = direction;
    record.mode = mode;
    record.startedAt = now;
    record.status = "active";
    return record;
}

// How a session ends, and what follows. With `onlyFor`, only that session ends, and not while
// the local user ends it. `closedByCaller`: a transport the caller closes itself once its last
// frame is out.
struct SessionEnd {
    enum class Then { settle, reconnect, reconnectNow };
    std::string reason;
    Then then = Then::settle;
    std::optional<std::uint64_t> onlyFor;
    const SessionTransport* closedByCaller = nullptr;
};

// The one session, as the controller's side reaches it in the session engine that holds it: its
// life, what it shows and what runs, under the engine's one lock, and its ends.
class SessionSlot {
public:
    using Change = std::function<void(ControllerLife& life, SessionShown& shown, RunningSession& running)>;
    using View
        = std::function<void(const ControllerLife& life, const SessionShown& shown, const RunningSession& running)>;

    virtual ~SessionSlot() = default;
    // Runs `view` under the session lock.
    virtual void inspect(const View& view) const = 0;
    // Runs `change` under the session lock, then publishes what is shown.
    virtual void change(const Change& change) = 0;
    // The same without publishing: what changes is shown with the next publish.
    virtual void changeUnshown(const Change& change) = 0;
    virtual void publish() = 0;

    // Returns whether this call ended the session (only that call may schedule a reconnection).
    virtual bool endSession(const SessionEnd& end) = 0;
    // The connection of session `number` closed or went silent: a controller reconnects when
    // its policy says so.
    virtual void endDropped(const std::string& reason, std::uint64_t number) = 0;
    // The running session ends and its peer is told why; returns whether a session ended.
    virtual bool endTellingPeer(const std::string& reason) = 0;

    // What a new session runs with.
    virtual ActiveSession::Environment sessionEnvironment() = 0;
    // The history is marked alive this often while the session now started runs.
    virtual std::shared_ptr<ScheduledTask> markSessionAlive() = 0;
    virtual void sendEncrypted(SessionPayloadKind kind, ByteView payload) = 0;
};

} // namespace zr
