#include "Network/FrameTransport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "Network/TlsClient.h"
#include "Network/TransportError.h"

namespace zr {

namespace {

// Enough iovecs for many small frames in one sendmsg, few enough to stay under IOV_MAX.
constexpr std::size_t maxFramesPerWrite = 32;
constexpr std::size_t maxBytesPerWrite = std::size_t{1024} * 1024;

// The socket option that caps TCP's retransmission back-off (Linux 6.15 and later; older
// C libraries do not name it yet).
#ifndef TCP_RTO_MAX_MS
constexpr int TCP_RTO_MAX_MS = 44;
#endif

Error networkError(const boost::system::error_code& error)
{
    return Error(static_cast<std::error_code>(error));
}

// After a reset the socket is closed at once; after the peer's orderly end it waits for ours.
bool wasReset(boost::asio::ip::tcp::socket& socket)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0
        && info.tcpi_state == TCP_CLOSE;
}

} // namespace

std::shared_ptr<FrameTransport> FrameTransport::create(std::string host, std::uint16_t port, TcpParameters parameters,
    std::string queueLabel, IoPool& pool, std::shared_ptr<HostResolver> resolver)
{
    return std::shared_ptr<FrameTransport>(new FrameTransport(pool, SerialQueue::create(std::move(queueLabel), pool),
        std::move(host), port, parameters, std::nullopt, std::move(resolver)));
}

std::shared_ptr<FrameTransport> FrameTransport::create(
    boost::asio::ip::tcp::socket socket, std::string queueLabel, IoPool& pool)
{
    boost::system::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    return std::shared_ptr<FrameTransport>(new FrameTransport(pool, SerialQueue::create(std::move(queueLabel), pool),
        remote.address().to_string(), remote.port(), TcpParameters{}, std::move(socket), nullptr));
}

FrameTransport::FrameTransport(IoPool& pool, std::shared_ptr<SerialQueue> queue, std::string host, std::uint16_t port,
    TcpParameters parameters, std::optional<Socket> accepted, std::shared_ptr<HostResolver> resolver)
    : FramedTransportBase(queue)
    , queue_(std::move(queue))
    , host_(std::move(host))
    , port_(port)
    , parameters_(parameters)
    , accepted_(accepted.has_value())
    , resolver_(std::move(resolver))
    , plain_(std::move(accepted))
    , reader_(maxFrameBytes)
    , sendBuffer_(queue_->strand())
    , scheduler_(std::make_shared<AsioScheduler>(pool))
{
}

FrameTransport::~FrameTransport() = default;

std::shared_ptr<FrameTransport> FrameTransport::self()
{
    return std::static_pointer_cast<FrameTransport>(shared_from_this());
}

FrameTransport::Socket& FrameTransport::socket()
{
    return tls_ ? tls_->next_layer() : *plain_;
}

void FrameTransport::applySocketOptions(Socket& socket)
{
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    const int idle = 15;
    const int interval = 5;
    const int count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    capRetransmitBackoff(socket);
}

void FrameTransport::capRetransmitBackoff(Socket& socket)
{
    // Kernels without the option refuse it and keep their own back-off.
    const int limit = static_cast<int>(maxRetransmitInterval.count());
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_RTO_MAX_MS, &limit, sizeof limit);
}

void FrameTransport::setScheduler(std::shared_ptr<Scheduler> scheduler)
{
    MutexLock lock(mutex_);
    scheduler_ = std::move(scheduler);
}

void FrameTransport::start()
{
    boost::asio::post(queue_->strand(), [self = self()] {
        if (self->started_ || self->cancelled_ || self->isClosed()) {
            return;
        }
        self->started_ = true;
        if (self->accepted_) {
            applySocketOptions(self->socket());
            self->becomeReady();
            return;
        }
        self->notifyState(ConnectionState::preparing);
        self->resolve();
    });
}

void FrameTransport::resolve()
{
    // A started connection lives on while its name is looked up, as it does once connected;
    // a close lets go of it, and the lookup itself holds it only weakly.
    lookupHold_ = self();
    lookUpHost(
        resolver_, host_, port_, queue_, [weak = std::weak_ptr<FrameTransport>(self())](HostResolver::Outcome outcome) {
            const auto self = weak.lock();
            if (!self || self->cancelled_) {
                return;
            }
            self->lookupHold_.reset();
            if (const auto* error = std::get_if<Error>(&outcome)) {
                self->fail(
                    TransportError::connectionFailed("cannot resolve " + self->host_ + ": " + error->description()));
                return;
            }
            self->connect(std::get<HostResolver::Endpoints>(outcome));
        });
}

void FrameTransport::connect(const HostResolver::Endpoints& endpoints)
{
    if (parameters_.useTLS) {
        tlsContext_ = makeTlsClientContext(TLS1_3_VERSION);
        tls_ = std::make_unique<TlsStream>(queue_->context(), *tlsContext_);
    } else {
        plain_.emplace(queue_->context());
    }
    boost::asio::async_connect(
        socket(), endpoints, onQueue([self = self()](const boost::system::error_code& error, const auto& /*endpoint*/) {
            if (self->cancelled_) {
                return;
            }
            if (error) {
                self->fail(networkError(error));
                return;
            }
            applySocketOptions(self->socket());
            if (self->tls_) {
                self->handshake();
            } else {
                self->becomeReady();
            }
        }));
}

void FrameTransport::handshake()
{
    if (const auto error = prepareTlsClient(tls_->native_handle(), host_)) {
        fail(Error(error));
        return;
    }
    tls_->async_handshake(
        boost::asio::ssl::stream_base::client, onQueue([self = self()](const boost::system::error_code& error) {
            if (self->cancelled_) {
                return;
            }
            if (error) {
                self->fail(networkError(error));
                return;
            }
            self->tlsEstablished_ = true;
            self->becomeReady();
        }));
}

void FrameTransport::becomeReady()
{
    notifyState(ConnectionState::ready);
    if (isClosed()) {
        return;
    }
    ready_ = true;
    readNext();
    writeNext();
}

void FrameTransport::fail(Error error)
{
    // The first failure wins; after a close, an error of the dying connection is no failure.
    if (failure_ || isClosed()) {
        return;
    }
    failure_ = error;
    ready_ = false;
    notifyState(ConnectionState::failed, error);
    close(std::move(error));
}

void FrameTransport::readNext()
{
    reading_ = true;
    const auto target = reader_.prepare();
    auto handler = onQueue(
        [self = self()](const boost::system::error_code& error, std::size_t count) { self->onRead(error, count); });
    if (tls_) {
        tls_->async_read_some(boost::asio::buffer(target.data(), target.size()), std::move(handler));
    } else {
        plain_->async_read_some(boost::asio::buffer(target.data(), target.size()), std::move(handler));
    }
}

void FrameTransport::onRead(const boost::system::error_code& error, std::size_t count)
{
    reading_ = false;
    if (cancelled_ || isClosed()) {
        if (std::exchange(shutdownAfterRead_, false)) {
            startTlsShutdown();
        }
        return;
    }
    if (count > 0) {
        countReceived(count);
        reader_.setMaxPayloadBytes(maxIncomingFrameBytes());
        const auto result = reader_.commit(count, [this](WireFrameKind kind, Bytes payload) {
            deliverFrame(kind, std::move(payload));
            return !isClosed(); // a handler may close the transport
        });
        switch (result.status) {
        case FrameReader::Status::ok:
            break;
        case FrameReader::Status::stopped:
            return;
        case FrameReader::Status::invalidHeader:
            close(TransportError::invalidHeader());
            return;
        case FrameReader::Status::frameTooLarge:
            close(TransportError::frameTooLarge(static_cast<std::int64_t>(result.announcedLength)));
            return;
        }
    }
    if (error) {
        const bool endOfStream = error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated;
        if (endOfStream && wasReset(socket())) {
            // A reset that a write reported first reads as a plain end of stream here.
            fail(networkError(boost::asio::error::connection_reset));
        } else if (!endOfStream) {
            fail(networkError(error));
        } else if (reader_.insidePayload()) {
            close(TransportError::closed());
        } else {
            close(); // a clean end between frames
        }
        return;
    }
    readNext();
}

void FrameTransport::send(WireFrameKind kind, Bytes payload, SendCompletion completion)
{
    if (payload.size() > maxFrameBytes) {
        completeLater(std::move(completion), TransportError::frameTooLarge(static_cast<std::int64_t>(payload.size())));
        return;
    }
    const std::uint64_t frameBytes = payload.size() + FrameHeader::byteSize;
    if (!countSendUnlessClosed(frameBytes)) {
        completeLater(std::move(completion), TransportError::closed());
        return;
    }
    if (!takeSendBudget(frameBytes, completion)) {
        return;
    }
    const FrameHeader header{.kind = rawValue(kind), .length = static_cast<std::uint32_t>(payload.size())};
    Outgoing item{.header = header.encode(), .payload = std::move(payload), .completion = std::move(completion)};
    boost::asio::post(queue_->strand(), [self = self(), item = std::move(item)]() mutable {
        self->writeQueue_.push_back(std::move(item));
        if (self->writesInFlight_ == 0) {
            self->writeNext();
        }
    });
}

void FrameTransport::writeNext()
{
    if (cancelled_) {
        // The connection is gone: everything still queued fails with the connection's
        // failure, or as aborted after a close.
        auto abandoned = std::exchange(writeQueue_, {});
        const Error reason = failure_.value_or(networkError(boost::asio::error::operation_aborted));
        for (auto& item : abandoned) {
            if (item.completion) {
                item.completion(reason);
            }
        }
        return;
    }
    if (!ready_ || writeQueue_.empty() || writesInFlight_ > 0) {
        return;
    }
    std::vector<boost::asio::const_buffer> buffers;
    std::size_t bytes = 0;
    for (const auto& item : writeQueue_) {
        if (writesInFlight_ == maxFramesPerWrite || (writesInFlight_ > 0 && bytes >= maxBytesPerWrite)) {
            break;
        }
        buffers.emplace_back(item.header.data(), item.header.size());
        if (!item.payload.empty()) {
            buffers.emplace_back(item.payload.data(), item.payload.size());
        }
        bytes += item.header.size() + item.payload.size();
        ++writesInFlight_;
    }
    auto handler = onQueue([self = self()](const boost::system::error_code& error, std::size_t written) {
        const std::size_t done = std::exchange(self->writesInFlight_, 0);
        std::vector<SendCompletion> completions;
        completions.reserve(done);
        std::uint64_t queued = 0;
        for (std::size_t i = 0; i < done; ++i) {
            auto& item = self->writeQueue_.front();
            queued += item.header.size() + item.payload.size();
            completions.push_back(std::move(item.completion));
            self->writeQueue_.pop_front();
        }
        self->returnSendBudget(queued);
        if (!error && !self->cancelled_) {
            // Complete once the bytes have left the kernel's buffer, not when they entered it.
            self->sendBuffer_.written(self->socket().native_handle(), written, std::move(completions));
            self->writeNext();
            return;
        }
        std::optional<Error> result;
        if (error) {
            // A write that failed may have left part of a frame behind: the stream is broken.
            self->fail(networkError(error));
            result = self->failure_.value_or(networkError(error));
            self->sendBuffer_.releaseAll(result);
        }
        for (const auto& completion : completions) {
            if (completion) {
                completion(result);
            }
        }
        self->writeNext();
    });
    if (tls_) {
        boost::asio::async_write(*tls_, buffers, std::move(handler));
    } else {
        boost::asio::async_write(*plain_, buffers, std::move(handler));
    }
}

void FrameTransport::cancelConnection()
{
    boost::asio::post(queue_->strand(), [self = self()] {
        self->cancelled_ = true;
        self->lookupHold_.reset();
        self->ready_ = false;
        // Frames the kernel still holds were written; it sends them while the end lingers.
        self->sendBuffer_.releaseAll(self->failure_);
        if (self->tlsEstablished_ && !self->failure_) {
            self->shutdownTls();
        } else if (self->plain_ && self->plain_->is_open() && !self->failure_ && !self->closeNow_) {
            self->lingerThenClose();
        } else {
            self->closeSocket();
        }
        if (self->writesInFlight_ == 0) {
            self->writeNext();
        }
        self->notifyState(ConnectionState::cancelled);
    });
}

void FrameTransport::closeNow()
{
    closeNow_ = true;
    close();
}

void FrameTransport::closeAtDeadline()
{
    // An orderly end waits for the peer; one that never answers gets the socket closed here.
    std::shared_ptr<Scheduler> scheduler;
    {
        MutexLock lock(mutex_);
        scheduler = scheduler_;
    }
    shutdownDeadline_ = scheduler->schedule(tlsShutdownTimeout, queue_, [weak = weak_from_this()] {
        if (auto self = std::static_pointer_cast<FrameTransport>(weak.lock())) {
            self->closeSocket();
        }
    });
}

void FrameTransport::shutdownTls()
{
    // close_notify tells the peer that the stream ended here rather than being cut off. The
    // shutdown waits for the peer's close_notify, so a peer that never answers gets the
    // socket closed at the deadline, which ends the shutdown too.
    closeAtDeadline();
    // The shutdown needs the stream to itself: with a read of ours still under way in the TLS
    // stream, it could stall without ever sending close_notify (seen under load, and whenever
    // a connection was replaced right after it opened). The read is cancelled and the
    // shutdown starts once its handler has run.
    if (reading_) {
        shutdownAfterRead_ = true;
        boost::system::error_code ignored;
        socket().cancel(ignored);
        return;
    }
    startTlsShutdown();
}

void FrameTransport::startTlsShutdown()
{
    tls_->async_shutdown(onQueue([self = self()](const boost::system::error_code& /*error*/) {
        self->shutdownDeadline_->cancel();
        self->closeSocket();
    }));
}

void FrameTransport::lingerThenClose()
{
    // Our end follows what the system still holds to send; the peer's bytes are read and
    // dropped until it ends too. Closing with unread bytes would reset the connection, which
    // throws away what is not yet sent: the peer would miss our last frames (a terminate, say)
    // and take the end for a dropped link.
    closeAtDeadline();
    boost::system::error_code ignored;
    plain_->cancel(ignored); // our read loop ends; the drain below takes over
    plain_->shutdown(Socket::shutdown_send, ignored);
    drained_.resize(16'384);
    drainUntilPeerEnds();
}

void FrameTransport::drainUntilPeerEnds()
{
    plain_->async_read_some(boost::asio::buffer(drained_),
        onQueue([self = self()](const boost::system::error_code& error, std::size_t /*count*/) {
            if (!error) {
                self->drainUntilPeerEnds();
                return;
            }
            self->shutdownDeadline_->cancel();
            self->closeSocket();
        }));
}

void FrameTransport::closeSocket()
{
    if (tls_ || plain_) {
        boost::system::error_code ignored;
        socket().shutdown(Socket::shutdown_both, ignored);
        socket().close(ignored);
    }
}

} // namespace zr
