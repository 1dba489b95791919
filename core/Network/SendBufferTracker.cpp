#include "Network/SendBufferTracker.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zr {

// Shared with the poll timer's handler, which may outlive the tracker by one tick.
struct SendBufferTracker::State : std::enable_shared_from_this<State> {
    explicit State(const Strand& queueStrand) : strand(queueStrand), timer(queueStrand) { }

    struct Batch {
        std::uint64_t end = 0; // the byte count written once this batch was
        std::vector<SendCompletion> completions;
    };

    void check();
    void release(const std::optional<Error>& result);

    Strand strand;
    boost::asio::steady_timer timer;
    bool polling = false;
    int fd = -1;
    std::uint64_t written = 0;
    std::deque<Batch> batches;
};

SendBufferTracker::SendBufferTracker(const Strand& strand) : state_(std::make_shared<State>(strand))
{
}

SendBufferTracker::~SendBufferTracker()
{
    // The timer belongs to the strand; whatever is still held gets its one call there.
    boost::asio::post(state_->strand,
        [state = state_] { state->release(Error(std::make_error_code(std::errc::operation_canceled))); });
}

std::optional<std::size_t> SendBufferTracker::bufferedBytes(int fd)
{
    int buffered = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &buffered) != 0 || buffered < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(buffered);
}

void SendBufferTracker::written(int fd, std::size_t bytes, std::vector<SendCompletion> completions)
{
    auto& state = *state_;
    state.fd = fd;
    state.written += bytes;
    state.batches.push_back({state.written, std::move(completions)});
    state.check();
}

void SendBufferTracker::State::check()
{
    const auto buffered = bufferedBytes(fd);
    // A socket that cannot say (closed meanwhile) holds nothing back. TLS adds bytes of its
    // own, so what has left is underestimated: a frame is never released early.
    const std::uint64_t left = buffered ? written - std::min<std::uint64_t>(*buffered, written) : written;
    std::vector<SendCompletion> done;
    while (!batches.empty() && batches.front().end <= left) {
        for (auto& completion : batches.front().completions) {
            done.push_back(std::move(completion));
        }
        batches.pop_front();
    }
    if (!batches.empty() && !polling) {
        polling = true;
        timer.expires_after(pollInterval);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            self->polling = false;
            if (!error) {
                self->check();
            }
        });
    }
    for (const auto& completion : done) {
        if (completion) {
            completion(std::nullopt);
        }
    }
}

void SendBufferTracker::State::release(const std::optional<Error>& result)
{
    timer.cancel();
    auto held = std::exchange(batches, {});
    for (auto& batch : held) {
        for (const auto& completion : batch.completions) {
            if (completion) {
                completion(result);
            }
        }
    }
}

void SendBufferTracker::releaseAll(const std::optional<Error>& result)
{
    state_->release(result);
}

} // namespace zr
