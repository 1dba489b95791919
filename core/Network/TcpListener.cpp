/*
 * Opens a listening TCP socket and passes accepted connections to a handler, with the socket work
 * serialized on one queue. start() and cancel() post to that queue; open() binds, reports ready
 * and begins a loop in which acceptNext() rearms itself after each connection. The acceptor, the
 * finished flag and the retry task are touched on the queue and need no lock, while the mutex
 * guards the handlers and bound port, which other threads reach. A failed or cancelled report ends
 * the listener for good.
 */
#include "Network/TcpListener.h"

#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include "Support/Log.h"

namespace zr {

namespace {

const Log tcpListenerLog("network.listener");

} // namespace

// The constructor is private, which rules out make_shared; shared ownership is required because
// the posted work calls shared_from_this().
std::shared_ptr<TcpListener> TcpListener::create(
    std::uint16_t port, std::shared_ptr<SerialQueue> queue, IoPool& pool, std::shared_ptr<Scheduler> scheduler)
{
    return std::shared_ptr<TcpListener>(new TcpListener(port, std::move(queue), pool, std::move(scheduler)));
}

// The acceptor takes its strand from the member queue_, as the parameter has been moved from by
// then; queue_ must stay declared before acceptor_.
TcpListener::TcpListener(
    std::uint16_t port, std::shared_ptr<SerialQueue> queue, IoPool& pool, std::shared_ptr<Scheduler> scheduler)
    : requestedPort_(port)
    , queue_(std::move(queue))
    , pool_(pool)
    , scheduler_(scheduler ? std::move(scheduler) : AsioScheduler::shared())
    , acceptor_(queue_->strand())
{
}

TcpListener::~TcpListener() = default;

std::uint16_t TcpListener::port() const
{
    MutexLock lock(mutex_);
    return boundPort_;
}

void TcpListener::start(AcceptHandler onAccept, StateHandler onState)
{
    {
        MutexLock lock(mutex_);
        onAccept_ = std::move(onAccept);
        onState_ = std::move(onState);
    }
    queue_->post([self = shared_from_this()] { self->open(); });
}

void TcpListener::cancel()
{
    queue_->post([self = shared_from_this()] {
        if (self->finished_) {
            return;
        }
        boost::system::error_code ignored;
        // Closing completes a pending accept with operation_aborted, which lets go of the
        // reference its handler holds on the listener.
        self->acceptor_.close(ignored);
        if (self->retry_) {
            self->retry_->cancel();
        }
        self->report(State::cancelled);
    });
}

void TcpListener::report(State state, const std::optional<Error>& error)
{
    // Set before the handler runs, so queue work that follows sees the listener as ended.
    if (state != State::ready) {
        finished_ = true;
    }
    // Called from a copy outside the lock, so the handler may call port(), which takes the same
    // mutex. A final state also drops both handlers and whatever they captured.
    StateHandler handler;
    {
        MutexLock lock(mutex_);
        handler = onState_;
        if (state != State::ready) {
            onState_ = nullptr;
            onAccept_ = nullptr;
        }
    }
    if (handler) {
        handler(state, error);
    }
}

void TcpListener::open()
{
    // A cancel() that reached the queue first has already ended the listener.
    if (finished_) {
        return;
    }
    using boost::asio::ip::tcp;
    boost::system::error_code error;
    const auto tryOpen = [&](const tcp& protocol) {
        // The second attempt must start from a closed acceptor, since opening one that is already
        // open fails.
        error = {};
        acceptor_.close(error);
        error = {};
        acceptor_.open(protocol, error);
        // Has to be set before bind. If the system refuses it, the remaining steps are skipped and
        // IPv4 gets its turn.
        if (!error && protocol == tcp::v6()) {
            acceptor_.set_option(boost::asio::ip::v6_only(false), error);
        }
        if (!error) {
            acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
        }
        if (!error) {
            acceptor_.bind(tcp::endpoint(protocol, requestedPort_), error);
        }
        if (!error) {
            acceptor_.listen(boost::asio::socket_base::max_listen_connections, error);
        }
        return !error;
    };
    // A port in use is reported as it is; another IPv6 failure leads to an IPv4 attempt, which
    // leaves `error` clear if it succeeds.
    if (!tryOpen(tcp::v6()) && error != boost::asio::error::address_in_use && !tryOpen(tcp::v4())) {
        // fall through with the IPv4 error
    }
    if (error) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        tcpListenerLog.warning("cannot listen on port ", requestedPort_, ": ", error.message());
        report(State::failed, Error(std::error_code(error.value(), std::system_category())));
        return;
    }
    {
        MutexLock lock(mutex_);
        // With a requested port of 0 the system picks one, so the number is read back, before
        // ready is reported.
        boundPort_ = acceptor_.local_endpoint(error).port();
    }
    report(State::ready);
    acceptNext();
}

void TcpListener::acceptNext()
{
    // The new socket runs on the pool's context, not on this strand; only the completion handler
    // is bound to the strand.
    acceptor_.async_accept(pool_.context(),
        boost::asio::bind_executor(queue_->strand(),
            [self = shared_from_this()](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
                // An accept may have succeeded just before cancel() ran; its socket is then closed
                // by its destructor and not handed on.
                if (self->finished_) {
                    return;
                }
                if (error == boost::asio::error::operation_aborted) {
                    return;
                }
                if (!error) {
                    AcceptHandler handler;
                    {
                        MutexLock lock(self->mutex_);
                        handler = self->onAccept_;
                    }
                    if (handler) {
                        handler(std::move(socket));
                    }
                } else {
                    // A connection that went away before it was accepted, or a shortage of
                    // descriptors: the listener itself goes on, after a pause, since the
                    // connection that could not be taken is still waiting and an accept at
                    // once would fail again at once.
                    tcpListenerLog.info("accept failed: ", error.message());
                    // The weak pointer keeps a waiting retry from holding the listener alive,
                    // unlike a pending accept, which does.
                    self->retry_ = self->scheduler_->schedule(
                        acceptRetryDelay, self->queue_, [weak = std::weak_ptr<TcpListener>(self)] {
                            if (auto listener = weak.lock(); listener && !listener->finished_) {
                                listener->acceptNext();
                            }
                        });
                    return;
                }
                self->acceptNext();
            }));
}

} // namespace zr
