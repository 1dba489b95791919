#pragma once

#include <functional>
#include <optional>

#include "Models/ProtocolMessages.h"
#include "Support/Bytes.h"
#include "Support/Error.h"

namespace zr {

// Called once for every payload handed to a SessionPayloadSender: with no error when the
// sealed packet has been written to the session's connection, with the reason when it never
// will be (no session, sealing failed, the connection closed). It may run on any thread, and
// may run inside the send call when nothing could be sent.
using PayloadSent = std::function<void(const std::optional<Error>& error)>;

// How a session service reaches the peer: the session engine seals the payload under its
// send lock and hands the packet to the active transport, passing the transport's send
// completion on. The completion may be empty when the caller does not need it.
using SessionPayloadSender = std::function<void(SessionPayloadKind kind, Bytes payload, PayloadSent sent)>;

} // namespace zr
