#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "Models/ProtocolMessages.h"
#include "Support/Bytes.h"
#include "Support/Error.h"
#include "Support/Json.h"

namespace zr {

using FrameHandler = std::function<void(WireFrameKind kind, Bytes payload)>;
using CloseHandler = std::function<void(const std::optional<Error>& error)>;
using SendCompletion = std::function<void(const std::optional<Error>& error)>;

// The life of the underlying connection, as the owner sees it.
enum class ConnectionState { setup, preparing, waiting, ready, failed, cancelled };

// Told of every state change before the transport acts on it; `error` is set for failed.
// ready comes once frames can pass, before any frame is handed over. A connection that cannot
// be made, or that the network breaks later, reports failed with the error and then
// cancelled; close() reports cancelled alone.
using ConnectionStateHandler = std::function<void(ConnectionState state, const std::optional<Error>& error)>;

struct TransportStats {
    std::uint64_t sent = 0; // bytes of every frame handed to the connection, headers included
    std::uint64_t received = 0; // bytes read, headers included

    bool operator==(const TransportStats&) const = default;
};

// A framed connection as the engine and the relay client see it: whole frames in, whole
// frames out, an end reported once. A frame is one kind byte, a 32-bit big-endian length
// and at most maxFrameBytes of payload.
class SessionTransport {
public:
    static constexpr std::size_t maxFrameBytes = 16'777'216;

    virtual ~SessionTransport() = default;

    // Set before start(); may be replaced or cleared later from any thread.
    virtual void setOnStateChange(ConnectionStateHandler handler) = 0;
    // Makes the connection: an outgoing one connects, an accepted one becomes ready. Only the
    // first call counts, and a closed transport never starts.
    virtual void start() = 0;

    // Frames that arrive while no handler is set are held, and handed to the next handler
    // set, in arrival order, before any later frame. Handlers may be called on any thread.
    virtual void setOnFrame(FrameHandler handler) = 0;
    virtual FrameHandler onFrame() const = 0;

    // Called at most once, with the error of the first close.
    virtual void setOnClose(CloseHandler handler) = 0;
    virtual CloseHandler onClose() const = 0;

    virtual TransportStats stats() const = 0;

    // The largest payload accepted from the peer from the next frame on (at most
    // maxFrameBytes); a larger one closes the connection with frameTooLarge. Any thread. A
    // host keeps it small until the peer is admitted, so an unauthenticated peer cannot make
    // it hold a large frame for long.
    virtual void setMaxIncomingFrameBytes(std::size_t bytes) = 0;

    // The most bytes of frames (headers included) that may wait to be written at once. A send
    // beyond it fails, and closes the transport with sendBudgetExceeded: a peer that stops
    // reading can make this side hold no more than that. Any thread; applies to later sends.
    virtual void setSendBudget(std::uint64_t bytes) = 0;
    // Bytes handed to send() and not yet written.
    virtual std::uint64_t queuedSendBytes() const = 0;

    // Any thread. The completion gets nothing once the frame is written, else frameTooLarge,
    // closed, or the network's error; frames still queued when the connection fails get that
    // failure's error, and after close() operation_aborted. It runs exactly once, later, on the
    // transport's queue, never inside this call, whether the frame was refused at once or
    // failed on the wire.
    virtual void send(WireFrameKind kind, Bytes payload, SendCompletion completion = nullptr) = 0;

    // Encodes the value as strict JSON and sends it as one frame; an encoding failure goes
    // to the completion, on the transport's queue like every other outcome, and nothing is sent.
    template <class T> void sendJSON(WireFrameKind kind, const T& value, SendCompletion completion = nullptr)
    {
        Bytes payload;
        try {
            payload = json::encode(value);
        } catch (const json::JsonError& error) {
            completeLater(std::move(completion), Error(error));
            return;
        }
        send(kind, std::move(payload), std::move(completion));
    }

    // Any thread, also from inside a handler. Only the first close reaches the close handler.
    virtual void close(std::optional<Error> error = std::nullopt) = 0;
    // Closes without waiting for the peer to end its side first: for a connection refused
    // before anything was exchanged, which has nothing left to deliver. Any thread.
    virtual void closeNow() = 0;
    // True once the transport has closed, whoever closed it.
    virtual bool isClosed() const = 0;

protected:
    // Runs a send completion with `error` on the transport's queue, never inline.
    virtual void completeLater(SendCompletion completion, Error error) = 0;
};

} // namespace zr
