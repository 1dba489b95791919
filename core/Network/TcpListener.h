#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "Support/Error.h"
#include "Support/Scheduler.h"
#include "Support/SerialQueue.h"
#include "Support/ThreadSafety.h"

namespace zr {

// A TCP listener on every local address (IPv6 with IPv4 mapped where the system allows,
// else IPv4) that hands each accepted connection on. Its handlers run on its queue.
class TcpListener : public std::enable_shared_from_this<TcpListener> {
public:
    enum class State { ready, failed, cancelled };

    using AcceptHandler = std::function<void(boost::asio::ip::tcp::socket socket)>;
    using StateHandler = std::function<void(State state, const std::optional<Error>& error)>;

    // After a failed accept (no descriptor left, say) the next one waits `acceptRetryDelay`
    // on `scheduler` (real time when none is given).
    static std::shared_ptr<TcpListener> create(std::uint16_t port, std::shared_ptr<SerialQueue> queue,
        IoPool& pool = IoPool::shared(), std::shared_ptr<Scheduler> scheduler = nullptr);

    static constexpr Duration acceptRetryDelay = std::chrono::milliseconds(100);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds and listens on the queue; reports ready, or failed with the error (a port in
    // use, for one) and then nothing more. Once.
    void start(AcceptHandler onAccept, StateHandler onState);
    // Stops accepting and reports cancelled (unless it failed). Any thread; final.
    void cancel();

    // The bound port once ready, else 0.
    std::uint16_t port() const;

private:
    TcpListener(
        std::uint16_t port, std::shared_ptr<SerialQueue> queue, IoPool& pool, std::shared_ptr<Scheduler> scheduler);

    void open();
    void acceptNext();
    void report(State state, const std::optional<Error>& error = std::nullopt);

    const std::uint16_t requestedPort_;
    const std::shared_ptr<SerialQueue> queue_;
    IoPool& pool_;
    const std::shared_ptr<Scheduler> scheduler_;

    // Queue only.
    boost::asio::ip::tcp::acceptor acceptor_;
    bool finished_ = false;
    std::shared_ptr<ScheduledTask> retry_;

    mutable Mutex mutex_;
    AcceptHandler onAccept_ GUARDED_BY(mutex_);
    StateHandler onState_ GUARDED_BY(mutex_);
    std::uint16_t boundPort_ GUARDED_BY(mutex_) = 0;
};

} // namespace zr
