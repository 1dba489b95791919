#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Capture/HardwareVideoDecoder.h"
#include "Input/InputInjector.h"
#include "Models/DeviceModels.h"
#include "Models/ProtocolMessages.h"
#include "Models/VideoImage.h"
#include "Network/SessionTransport.h"
#include "Security/SessionCipher.h"
#include "Support/Clock.h"
#include "Support/Scheduler.h"
#include "Support/SerialQueue.h"
#include "Support/ThreadSafety.h"
#include "Transfer/ClipboardManager.h"
#include "Transfer/FileTransferManager.h"

namespace zr {

class ActiveSession;
class HostVideoSender;
struct EncodedVideoFrame;

// Frames and received bytes counted per window of at least a second. One window runs for the
// engine's whole life, across its sessions; its own lock.
class SessionRateWindow {
public:
    struct Rates {
        double fps = 0;
        double kbps = 0;
    };

    explicit SessionRateWindow(MonotonicTime start);

    void countBytes(std::int64_t bytes);
    // Counts one frame; once its window is a second old or more, closes it with its rates.
    std::optional<Rates> countFrame(MonotonicTime now);

private:
    Mutex mutex_;
    std::int64_t frames_ GUARDED_BY(mutex_) = 0;
    std::int64_t bytes_ GUARDED_BY(mutex_) = 0;
    MonotonicTime windowStart_ GUARDED_BY(mutex_);
};

// What a running session's payloads, timers and pictures ask of its owner (the session engine),
// besides what goes straight to the components its environment names.
// Called on transport, decoder and timer threads, never under the session's lock.
class ActiveSessionListener {
public:
    virtual ~ActiveSessionListener() = default;
    virtual void receiveQualityChange(QualityPreset preset) = 0;
    virtual void receiveTerminate(const std::string& reason) = 0;
    virtual void receiveKeyframeRequest() = 0;
    // A packet failed to open: a replay, or one that does not authenticate.
    virtual void integrityFailed(bool replay) = 0;
    // Nothing came from the peer for longer than the stall limit.
    virtual void sessionStalled(const std::shared_ptr<ActiveSession>& session) = 0;
    virtual void pongReceived(double rttMs) = 0;
    // `rates` once a window closed with this picture.
    virtual void pictureDecoded(const std::shared_ptr<ActiveSession>& session,
        const std::shared_ptr<const VideoImage>& image, const std::optional<SessionRateWindow::Rates>& rates)
        = 0;
};

// The connection of the one session that runs (or of the controller's attempt that is to
// become it): its transport, its cipher once the handshake gave one, the controller's picture
// decoder, the keep-alive and stall timer, sealed sending and opening, and the dispatch of the
// opened payloads by kind. The same for both roles; the owner keeps the published state and the
// teardown, which calls end(). Its own lock, never held across a call out.
class ActiveSession final : public std::enable_shared_from_this<ActiveSession> {
public:
    enum class Side { host, controller };

    struct Environment {
        std::weak_ptr<ActiveSessionListener> listener;
        std::shared_ptr<Clock> clock;
        std::shared_ptr<Scheduler> scheduler;
        std::shared_ptr<SerialQueue> queue; // for the keep-alive's ticks
        std::shared_ptr<SessionRateWindow> rates;
        // Where the peer's input, clipboard and file messages go (the host's input only). Held
        // weakly: they are the owner's, and end with it, not with the last session.
        std::weak_ptr<InputInjector> input;
        std::weak_ptr<ClipboardManager> clipboard;
        std::weak_ptr<FileTransferManager> files;
        // Whether the peer's clipboard is taken, as the setting is now; none takes it.
        std::function<bool()> clipboardSyncOn;
    };

    static constexpr Duration pingFirstDelay = std::chrono::seconds(2);
    static constexpr Duration pingInterval = std::chrono::seconds(3);
    static constexpr Duration stallLimit = std::chrono::seconds(10);
    // Why a session ends whose peer went silent, or stopped reading what it was sent.
    static constexpr std::string_view stalledReason = "Connection stalled (>10s silent) \u2014 auto-reconnecting";

    // A controller's session decodes the host's pictures; a host's sends JPEG pictures when
    // `usesJPEG`.
    static std::shared_ptr<ActiveSession> create(
        Side side, std::shared_ptr<SessionTransport> transport, Environment environment, bool usesJPEG = false);

    const std::shared_ptr<SessionTransport>& transport() const { return transport_; }
    bool usesJPEG() const { return usesJPEG_; }

    // Payloads are sealed and opened with `cipher` from now on (the handshake is done).
    void startSealing(std::shared_ptr<SessionCipherProtocol> cipher);
    bool isSealing() const;
    // Whether a picture was decoded since the session began.
    bool hasDecodedPicture() const;

    // The frames of an established connection after its handshake, for both roles: sealed
    // packets, pings (answered) and pongs, each counting as the peer's activity. Other kinds
    // are the handshake's and are ignored here.
    void receiveFrame(WireFrameKind kind, const Bytes& payload);

    // Seals one payload and hands it to the transport. Returns why it could not be sealed;
    // `sent` hears of the transport's completion, or of why nothing was sent.
    std::optional<std::string> sendSealed(SessionPayloadKind kind, ByteView payload, SendCompletion sent);
    void sendVideo(HostVideoSender& sender, const EncodedVideoFrame& frame);

    // The keep-alive: a ping every interval, the stall check before each.
    void startPing();
    void stopPing();

    // Ends what the session runs (timers, decoder, cipher); the owner closes the transport.
    void end();

private:
    ActiveSession(Side side, std::shared_ptr<SessionTransport> transport, Environment environment, bool usesJPEG);
    void makeDecoder();
    void open(ByteView packet);
    void dispatch(SessionPayloadKind kind, Bytes& payload);
    void pingTick();
    void recordPong();
    void pictureDecoded(const std::shared_ptr<const VideoImage>& image);
    std::shared_ptr<ActiveSessionListener> listener() const { return environment_.listener.lock(); }

    // Each returns false when the payload's body does not decode (and so was dropped). The
    // payload is the opened one, which a receiver that keeps it (the video's) takes over.
    using Receiver = bool (ActiveSession::*)(const std::shared_ptr<ActiveSessionListener>&, SessionPayloadKind, Bytes&);
    static Receiver receiverOf(SessionPayloadKind kind);
    bool receiveVideo(const std::shared_ptr<ActiveSessionListener>& listener, SessionPayloadKind, Bytes& payload);
    bool receiveInput(const std::shared_ptr<ActiveSessionListener>& listener, SessionPayloadKind, Bytes& payload);
    bool receiveClipboard(const std::shared_ptr<ActiveSessionListener>& listener, SessionPayloadKind, Bytes& payload);
    bool receiveFileMessage(
        const std::shared_ptr<ActiveSessionListener>& listener, SessionPayloadKind kind, Bytes& payload);
    bool receiveQualityChange(
        const std::shared_ptr<ActiveSessionListener>& listener, SessionPayloadKind, Bytes& payload);
    bool receiveHeartbeat(const std::shared_ptr<ActiveSessionListener>& listener, SessionPayloadKind, Bytes&);
    bool receiveTerminate(const std::shared_ptr<ActiveSessionListener>& listener, SessionPayloadKind, Bytes& payload);
    bool receiveKeyframeRequest(const std::shared_ptr<ActiveSessionListener>& listener, SessionPayloadKind, Bytes&);

    const Side side_;
    const std::shared_ptr<SessionTransport> transport_;
    const Environment environment_;
    const bool usesJPEG_;

    mutable Mutex mutex_;
    bool ended_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<SessionCipherProtocol> cipher_ GUARDED_BY(mutex_);
    std::shared_ptr<HardwareVideoDecoder> decoder_ GUARDED_BY(mutex_);
    bool pictureDecoded_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<ScheduledTask> pingTimer_ GUARDED_BY(mutex_);
    std::optional<MonotonicTime> lastPingSentAt_ GUARDED_BY(mutex_);
    MonotonicTime lastRemoteActivityAt_ GUARDED_BY(mutex_){};

    Mutex sendLock_; // sealing and handing to the transport are one step
};

} // namespace zr
