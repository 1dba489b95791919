#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "Network/SessionTransport.h"
#include "Support/SerialQueue.h"

namespace zr {

// Holds the completions of written frames until their bytes have left the socket's send
// buffer, not merely entered it: the kernel keeps bytes there until the peer acknowledges
// them (SIOCOUTQ). A sender that paces itself on completions then follows the link, and
// what waits for it anywhere (the kernel, the queues along the path) stays about what that
// sender has in flight instead of seconds of it. Used on one strand only; completions run there.
class SendBufferTracker {
public:
    // How often the kernel's count is read again while frames are held.
    static constexpr auto pollInterval = std::chrono::milliseconds(2);

    explicit SendBufferTracker(const Strand& strand);
    ~SendBufferTracker();
    SendBufferTracker(const SendBufferTracker&) = delete;
    SendBufferTracker& operator=(const SendBufferTracker&) = delete;

    // `bytes` (at least what the frames carry) were just written to socket `fd`, ending with
    // the frames of `completions`, in order. Completions whose bytes have left run at once.
    void written(int fd, std::size_t bytes, std::vector<SendCompletion> completions);

    // Runs every completion still held with `result`: the connection is going.
    void releaseAll(const std::optional<Error>& result);

    // Bytes written to `fd` that its send buffer still holds (not yet acknowledged), or
    // nullopt when the kernel cannot say.
    static std::optional<std::size_t> bufferedBytes(int fd);

private:
    struct State;

    std::shared_ptr<State> state_;
};

} // namespace zr
