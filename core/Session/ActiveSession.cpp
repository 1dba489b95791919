/*
 * Runs one connection after its handshake: received packets are opened with the session's cipher
 * and routed by payload kind to the decoder, the input, clipboard and file components or the
 * listener, while outgoing payloads are sealed and handed to the transport. Nothing can be sealed
 * or opened before startSealing, nor after end(), which drops the cipher for good. State shared
 * between threads sits under mutex_; methods copy a pointer out under that lock and make their
 * calls after releasing it. A second lock, sendLock_, keeps the order of sealing and the order of
 * sending the same.
 */
#include "Session/ActiveSession.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "Network/TransportError.h"
#include "Security/CryptoError.h"
#include "Session/HostVideoSender.h"
#include "Support/Json.h"
#include "Support/Log.h"
#include "Support/VideoPathProbe.h"

namespace zr {

namespace {

const Log activeSessionLog("session.active");

} // namespace

// --- The rate window.

SessionRateWindow::SessionRateWindow(MonotonicTime start) : windowStart_(start)
{
}

void SessionRateWindow::countBytes(std::int64_t bytes)
{
    MutexLock lock(mutex_);
    bytes_ += bytes;
}

std::optional<SessionRateWindow::Rates> SessionRateWindow::countFrame(MonotonicTime now)
{
    MutexLock lock(mutex_);
    ++frames_;
    const double elapsed = std::chrono::duration<double>(now - windowStart_).count();
    // Under a second both counts carry on into the next call. This also keeps the divisions below
    // away from a zero or tiny elapsed time.
    if (elapsed < 1.0) {
        return std::nullopt;
    }
    // For example, 30 frames and 250,000 bytes in 1.25 s give 24 fps and 1,600 kbps.
    const Rates rates{static_cast<double>(frames_) / elapsed, static_cast<double>(bytes_) * 8.0 / 1000.0 / elapsed};
    frames_ = 0;
    bytes_ = 0;
    windowStart_ = now;
    return rates;
}

// --- The session.

std::shared_ptr<ActiveSession> ActiveSession::create(
    Side side, std::shared_ptr<SessionTransport> transport, Environment environment, bool usesJPEG)
{
    std::shared_ptr<ActiveSession> session(
        new ActiveSession(side, std::move(transport), std::move(environment), usesJPEG));
    // The decoder's callbacks need weak_from_this(), which is empty until a shared_ptr owns the
    // session, so this cannot move into the constructor.
    if (side == Side::controller) {
        session->makeDecoder();
    }
    return session;
}

ActiveSession::ActiveSession(
    Side side, std::shared_ptr<SessionTransport> transport, Environment environment, bool usesJPEG)
    : side_(side)
    , transport_(std::move(transport))
    , environment_(std::move(environment))
    , usesJPEG_(usesJPEG)
    , lastRemoteActivityAt_(environment_.clock->monotonicNow())
{
}

void ActiveSession::makeDecoder()
{
    // The session owns the decoder and the decoder holds these callbacks; a strong pointer in them
    // would be a cycle that keeps both alive.
    std::weak_ptr<ActiveSession> weak = weak_from_this();
    auto decoder = HardwareVideoDecoder::create(
        [weak](const std::shared_ptr<const VideoImage>& image) {
            if (auto self = weak.lock(); self && image) {
                self->pictureDecoded(image);
            }
        },
        [weak] {
            if (auto self = weak.lock()) {
                // The single byte is only a filler, since receiveKeyframeRequest never reads the
                // body. Without a cipher the request is silently dropped.
                self->sendSealed(SessionPayloadKind::keyframeRequest, Bytes{1}, nullptr);
            }
        },
        environment_.clock);
    MutexLock lock(mutex_);
    decoder_ = std::move(decoder);
}

void ActiveSession::startSealing(std::shared_ptr<SessionCipherProtocol> cipher)
{
    MutexLock lock(mutex_);
    // ended_ is never cleared, so a handshake that finishes after end() cannot bring the session
    // back to sealing.
    if (!ended_) {
        cipher_ = std::move(cipher);
    }
}

bool ActiveSession::isSealing() const
{
    MutexLock lock(mutex_);
    return cipher_ != nullptr;
}

bool ActiveSession::hasDecodedPicture() const
{
    MutexLock lock(mutex_);
    return pictureDecoded_;
}

// Timer and decoder are taken out under the lock and stopped after it is released, so a callback
// that needs mutex_ meanwhile is not blocked. A second call finds both pointers null and does
// nothing more. A thread that already copied the cipher can still finish its packet with it.
void ActiveSession::end()
{
    std::shared_ptr<ScheduledTask> pingTimer;
    std::shared_ptr<HardwareVideoDecoder> decoder;
    {
        MutexLock lock(mutex_);
        ended_ = true;
        cipher_.reset();
        pingTimer = std::exchange(pingTimer_, nullptr);
        decoder = std::exchange(decoder_, nullptr);
    }
    if (pingTimer) {
        pingTimer->cancel();
    }
    if (decoder) {
        decoder->invalidate();
    }
}

// --- Frames after the handshake.

void ActiveSession::receiveFrame(WireFrameKind kind, const Bytes& payload)
{
    switch (kind) {
    case WireFrameKind::encryptedPacket:
    case WireFrameKind::ping:
    case WireFrameKind::pong:
        break;
    // These kinds return before the activity time is set, so they do not put off the stall check.
    case WireFrameKind::handshakeHello:
    case WireFrameKind::handshakeChallenge:
    case WireFrameKind::handshakeAuth:
    case WireFrameKind::handshakeResult:
    case WireFrameKind::relayControl:
        return;
    }
    const auto now = environment_.clock->monotonicNow();
    {
        // Noted before the packet is opened: the stall check measures whether frames arrive, not
        // what they contain.
        MutexLock lock(mutex_);
        lastRemoteActivityAt_ = now;
    }
    if (kind == WireFrameKind::encryptedPacket) {
        open(payload);
    } else if (kind == WireFrameKind::pong) {
        recordPong();
    } else {
        // The pong carries the ping's own payload back. Our side does not read it; recordPong goes
        // by the time the last ping was sent.
        transport_->send(WireFrameKind::pong, payload);
    }
}

void ActiveSession::open(ByteView packet)
{
    std::shared_ptr<SessionCipherProtocol> cipher;
    {
        MutexLock lock(mutex_);
        // The copy keeps the cipher alive through the opening even if end() resets the member on
        // another thread.
        cipher = cipher_;
    }
    // A packet that arrives before the handshake is done or after end() is dropped without being
    // reported as an integrity failure.
    if (!cipher) {
        return;
    }
    std::optional<OpenedPayload> opened;
    const videoprobe::TimePoint opening = videoprobe::now();
    try {
        opened.emplace(cipher->open(packet));
    } catch (const CryptoError& error) {
        if (const auto owner = listener()) {
            owner->integrityFailed(error == CryptoError::replayDetected());
        }
        // Any other exception is reported as a failed packet too, but never as a replay.
        return;
    } catch (const std::exception&) {
        if (const auto owner = listener()) {
            owner->integrityFailed(false);
        }
        return;
    }
    // Counts the sealed size, header and tag included, and only for packets that opened.
    environment_.rates->countBytes(static_cast<std::int64_t>(packet.size()));
    // The step is recorded for video only, and only when the start time taken above is not the
    // default value.
    if (auto* probe = videoprobe::installed();
        probe != nullptr && opening != videoprobe::TimePoint{} && opened->kind == SessionPayloadKind::videoFrame) {
        probe->step(videoprobe::Step::open, opening, std::chrono::steady_clock::now());
    }
    dispatch(opened->kind, opened->payload);
}

// --- Sending.

std::optional<std::string> ActiveSession::sendSealed(SessionPayloadKind kind, ByteView payload, SendCompletion sent)
{
    std::shared_ptr<SessionCipherProtocol> cipher;
    {
        MutexLock lock(mutex_);
        cipher = cipher_;
    }
    // The returned text is for sealing failures only. A missing cipher returns nullopt, as success
    // does, so a caller that must know the difference has to pass `sent`.
    if (!cipher) {
        if (sent) {
            sent(Error(TransportError::closed()));
        }
        return std::nullopt;
    }
    std::optional<std::string> failure;
    {
        // seal() takes the next sequence number, and the receiver refuses a number not above the
        // highest it has seen. If one thread sealed 7 and another 8, and 8 reached the transport
        // first, 7 would be refused as a replay; holding the lock across both steps prevents that.
        MutexLock sendLock(sendLock_);
        Bytes packet;
        try {
            packet = cipher->seal(kind, payload);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!failure) {
            transport_->send(WireFrameKind::encryptedPacket, std::move(packet), std::move(sent));
            return std::nullopt;
        }
    }
    // `sent` was not moved on this path, so it is still callable. It runs after sendLock_ is
    // released, so a completion that sends again does not block on its own thread's lock.
    if (sent) {
        sent(Error(std::runtime_error(*failure)));
    }
    return failure;
}

void ActiveSession::sendVideo(HostVideoSender& sender, const EncodedVideoFrame& frame)
{
    std::shared_ptr<SessionCipherProtocol> cipher;
    {
        MutexLock lock(mutex_);
        cipher = cipher_;
    }
    if (cipher) {
        // The sender gets the lock that sendSealed uses, not yet held, because video packets draw
        // on the same cipher's sequence numbers.
        sender.send(frame, *transport_, *cipher, sendLock_);
    }
}

// --- Keep-alive.

void ActiveSession::startPing()
{
    // The timer is made outside the lock and published below only if the session still runs. If
    // end() came first, the new timer itself becomes `previous` and is cancelled at once;
    // otherwise `previous` is the timer it replaces, so two never keep running.
    auto timer = environment_.scheduler->scheduleRepeating(
        pingFirstDelay, pingInterval, environment_.queue, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->pingTick();
            }
        });
    std::shared_ptr<ScheduledTask> previous;
    {
        MutexLock lock(mutex_);
        if (!ended_) {
            previous = std::exchange(pingTimer_, timer);
            // Silence is measured from here, so time spent before the keep-alive began does not
            // count towards a stall.
            lastRemoteActivityAt_ = environment_.clock->monotonicNow();
        } else {
            previous = timer;
        }
    }
    if (previous) {
        previous->cancel();
    }
}

void ActiveSession::stopPing()
{
    std::shared_ptr<ScheduledTask> timer;
    {
        MutexLock lock(mutex_);
        timer = std::exchange(pingTimer_, nullptr);
    }
    if (timer) {
        timer->cancel();
    }
}

void ActiveSession::pingTick()
{
    const auto now = environment_.clock->monotonicNow();
    bool stalled = false;
    {
        MutexLock lock(mutex_);
        if (ended_) {
            return;
        }
        // The limit is checked only at ticks. With nothing received since startPing, the ticks at
        // 2, 5 and 8 s still ping and the one at 11 s is the first past the 10 s limit. That tick
        // sends no ping and leaves the timer running, so later ticks report again until the owner
        // calls stopPing() or end().
        stalled = now - lastRemoteActivityAt_ > stallLimit;
        if (!stalled) {
            // Stored before the ping goes out, so that even a very quick pong finds its start
            // time.
            lastPingSentAt_ = now;
        }
    }
    if (!stalled) {
        transport_->send(WireFrameKind::ping, Bytes{1});
    } else if (const auto owner = listener()) {
        owner->sessionStalled(shared_from_this());
    }
}

void ActiveSession::recordPong()
{
    const auto now = environment_.clock->monotonicNow();
    std::optional<MonotonicTime> sent;
    {
        MutexLock lock(mutex_);
        sent = lastPingSentAt_;
    }
    const auto owner = listener();
    // A pong that comes before any ping was sent has no start time and is ignored.
    if (sent && owner) {
        owner->pongReceived(std::chrono::duration<double, std::milli>(now - *sent).count());
    }
}

// --- Pictures.

void ActiveSession::pictureDecoded(const std::shared_ptr<const VideoImage>& image)
{
    {
        MutexLock lock(mutex_);
        // Set before the listener is told, so hasDecodedPicture() already answers true inside its
        // callback.
        pictureDecoded_ = true;
    }
    const auto rates = environment_.rates->countFrame(environment_.clock->monotonicNow());
    if (const auto owner = listener()) {
        owner->pictureDecoded(shared_from_this(), image, rates);
    }
}

// --- Payload dispatch.

ActiveSession::Receiver ActiveSession::receiverOf(SessionPayloadKind kind)
{
    struct Route {
        SessionPayloadKind kind;
        Receiver receive;
    };
    using K = SessionPayloadKind;
    using S = ActiveSession;
    static constexpr std::array routes{
        Route{K::videoFrame, &S::receiveVideo},
        Route{K::inputEvent, &S::receiveInput},
        Route{K::clipboardText, &S::receiveClipboard},
        Route{K::fileOffer, &S::receiveFileMessage},
        Route{K::fileAccept, &S::receiveFileMessage},
        Route{K::fileChunk, &S::receiveFileMessage},
        Route{K::fileComplete, &S::receiveFileMessage},
        Route{K::fileCancel, &S::receiveFileMessage},
        Route{K::qualityChange, &S::receiveQualityChange},
        Route{K::sessionHeartbeat, &S::receiveHeartbeat},
        Route{K::sessionTerminate, &S::receiveTerminate},
        Route{K::keyframeRequest, &S::receiveKeyframeRequest},
    };
    static_assert(
        [] {
            // The sizes are compared first; when they differ the loop does not run, so it cannot
            // index past the shorter list.
            bool each = routes.size() == sessionPayloadKinds.size();
            for (std::size_t i = 0; each && i < routes.size(); ++i) {
                each = routes[i].kind == sessionPayloadKinds[i].kind && routes[i].receive != nullptr;
            }
            return each;
        }(),
        "every payload kind has one receiver, in the order of the kinds' list");
    // Looked up by comparison, so the routes do not depend on the numeric values of the kinds.
    for (const auto& route : routes) {
        if (route.kind == kind) {
            return route.receive;
        }
    }
    return nullptr;
}

void ActiveSession::dispatch(SessionPayloadKind kind, Bytes& payload)
{
    // Locked once and held through the receiver's call, so the owner cannot go away midway. Once
    // it is gone, no payload is handled, not even one meant for another component.
    const auto owner = listener();
    const Receiver receive = receiverOf(kind);
    if (owner && receive != nullptr && !(this->*receive)(owner, kind, payload)) {
        // The size is still the real one here: receiveVideo moves the payload away only on a path
        // that returns true.
        activeSessionLog.debug(
            "dropped a ", payloadKindName(kind), " payload of ", payload.size(), " bytes that does not decode");
    }
}

bool ActiveSession::receiveVideo(const std::shared_ptr<ActiveSessionListener>&, SessionPayloadKind, Bytes& payload)
{
    // A kind that this side has no use for counts as handled, so it is not logged as undecodable.
    // The other receivers that check the side do the same.
    if (side_ != Side::controller) {
        return true;
    }
    const auto header = VideoFrameHeader::decode(payload);
    if (!header) {
        return false;
    }
    if (payload.size() <= VideoFrameHeader::byteSize) {
        return true; // a header without a picture gives the decoder nothing to show
    }
    std::shared_ptr<HardwareVideoDecoder> decoder;
    {
        MutexLock lock(mutex_);
        decoder = decoder_;
    }
    if (decoder) {
        // The whole buffer is handed over with the offset just past the header, which saves
        // cutting the picture out into a buffer of its own.
        decoder->decode(*header, std::move(payload), VideoFrameHeader::byteSize);
    }
    return true;
}

bool ActiveSession::receiveInput(
    const std::shared_ptr<ActiveSessionListener>& /*owner*/, SessionPayloadKind, Bytes& payload)
{
    if (side_ != Side::host) {
        return true;
    }
    // Decoded even when the injector is gone, so the result tells only whether the body was
    // readable.
    const auto event = json::tryDecode<RemoteInputEvent>(payload);
    if (const auto input = environment_.input.lock(); event && input) {
        input->inject(*event);
    }
    return event.has_value();
}

bool ActiveSession::receiveClipboard(
    const std::shared_ptr<ActiveSessionListener>& /*owner*/, SessionPayloadKind, Bytes& payload)
{
    const auto clipboard = environment_.clipboard.lock();
    // The setting is asked for each message, so a change takes effect at the next one. An unset
    // function counts as off and must be tested first, because calling an empty std::function
    // throws. When off, the body is not even decoded.
    if (!clipboard || !environment_.clipboardSyncOn || !environment_.clipboardSyncOn()) {
        return true;
    }
    const auto message = json::tryDecode<ClipboardMessage>(payload);
    if (message) {
        clipboard->applyRemoteText(message->text);
    }
    return message.has_value();
}

bool ActiveSession::receiveFileMessage(
    const std::shared_ptr<ActiveSessionListener>& /*owner*/, SessionPayloadKind kind, Bytes& payload)
{
    // File messages are taken on both sides, unlike input; without a manager they are dropped
    // silently.
    if (const auto files = environment_.files.lock()) {
        files->handlePayload(kind, payload); // says itself what it could not read
    }
    return true;
}

bool ActiveSession::receiveQualityChange(
    const std::shared_ptr<ActiveSessionListener>& owner, SessionPayloadKind, Bytes& payload)
{
    if (side_ != Side::host) {
        return true;
    }
    const auto message = json::tryDecode<QualityChangeMessage>(payload);
    if (message) {
        owner->receiveQualityChange(message->preset);
    }
    return message.has_value();
}

bool ActiveSession::receiveHeartbeat(const std::shared_ptr<ActiveSessionListener>&, SessionPayloadKind, Bytes&)
{
    // Nothing is left to do: receiveFrame noted the peer's activity before the packet was opened.
    return true;
}

bool ActiveSession::receiveTerminate(
    const std::shared_ptr<ActiveSessionListener>& owner, SessionPayloadKind, Bytes& payload)
{
    // One that does not decode still ends the session.
    const auto message = json::tryDecode<SessionTerminateMessage>(payload);
    // An unreadable body gives the fallback reason here and false below, so dispatch logs it even
    // though the owner was told to end.
    owner->receiveTerminate(message ? message->reason : std::string("Terminated by peer"));
    return message.has_value();
}

bool ActiveSession::receiveKeyframeRequest(
    const std::shared_ptr<ActiveSessionListener>& owner, SessionPayloadKind, Bytes&)
{
    if (side_ == Side::host) {
        owner->receiveKeyframeRequest();
    }
    return true;
}

} // namespace zr
