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

    // Frames that arrive while no handler is set are held, and handed to the next handler
    // set, in arrival order, before any later frame. Handlers may be called on any thread.
    virtual void setOnFrame(FrameHandler handler) = 0;
    virtual FrameHandler onFrame() const = 0;

    // Called at most once, with the error of the first close.
    virtual void setOnClose(CloseHandler handler) = 0;
    virtual CloseHandler onClose() const = 0;

    virtual TransportStats stats() const = 0;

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

protected:
    // Runs a send completion with `error` on the transport's queue, never inline.
    virtual void completeLater(SendCompletion completion, Error error) = 0;
};

} // namespace zr
