/*
 * Watches the kernel's link, address and route tables and reports the network path to a handler
 * when it changes. start() opens two routing sockets, one for events and one for dumps, and hands
 * the work to the strand. There waitForEvents() leads to onReadable(), which drains the event
 * socket and has scheduleRead() set up a delayed reread(); that dumps the three tables, builds a
 * path and posts it to the caller's queue if it is new. The mutex guards the fields that start(),
 * cancel() and the strand share, while the sockets and the read state belong to the strand.
 */
#include "Platform/NetlinkPathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "Platform/HandlerGate.h"
#include "Platform/RtnetlinkMessages.h"
#include "Support/Error.h"
#include "Support/FileDescriptor.h"
#include "Support/Log.h"
#include "Support/SerialQueue.h"
#include "Support/ThreadSafety.h"

namespace zr {

namespace {

const Log netlinkPathMonitorLog("network.path");

// Dumps larger than one datagram arrive in several; the kernel fills at most this much.
constexpr std::size_t dumpBufferBytes = std::size_t{64} * 1024;
// An event longer than this is cut short by recvfrom, which does no harm, since onReadable() looks
// at the sender and not at the content.
constexpr std::size_t eventBufferBytes = std::size_t{16} * 1024;
constexpr int dumpAttempts = 3;
constexpr auto dumpReplyTimeout = std::chrono::seconds(2);

// A routing socket bound to the given multicast groups (none for one that only dumps).
FileDescriptor openRoutingSocket(std::uint32_t groups, int extraType)
{
    FileDescriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | extraType, NETLINK_ROUTE));
    if (socket.get() < 0) {
        throw std::system_error(errno, std::system_category(), "socket");
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    // With nl_pid left at zero the kernel assigns the socket a port number of its own, so several
    // of these sockets can exist in one process.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        throw std::system_error(errno, std::system_category(), "bind");
    }
    return socket;
}

} // namespace

// Shared, because work on the strand can outlast the monitor that owns it. The waiting and reading
// tasks capture it weakly and do nothing once it is gone; the closing task of cancel() holds it
// strongly.
struct NetlinkPathMonitor::Impl : std::enable_shared_from_this<Impl> {
    // Separate from Impl so that a report already posted to the queue keeps its handler and gate
    // alive without keeping the sockets' owner alive.
    struct Delivery {
        std::shared_ptr<TaskQueue> queue;
        UpdateHandler handler;
        HandlerGate gate;
    };

    explicit Impl(Options options) : options_(std::move(options)), strand_(SerialQueue::create("network-path")) { }

    void start(std::shared_ptr<TaskQueue> queue, UpdateHandler handler)
    {
        {
            MutexLock lock(mutex_);
            // started_ is set before the sockets are opened, so a start() that fails to open them
            // is used up as well, and so is one that comes after cancel().
            if (started_ || cancelled_) {
                netlinkPathMonitorLog.warning("the network path monitor starts only once");
                return;
            }
            started_ = true;
        }
        // Opened here, on the caller's thread: the sockets see its network namespace.
        FileDescriptor eventSocket;
        try {
            eventSocket = openRoutingSocket(
                RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
                SOCK_NONBLOCK);
            dumpSocket_ = openRoutingSocket(0, 0);
        } catch (const std::system_error& error) {
            netlinkPathMonitorLog.warning(
                "cannot watch the network path: ", error.what(), ": ", systemMessage(error.code().value()));
            return;
        }
        // More room for bursts (many routes at once); lost events only cost a fresh read.
        const int eventBuffer = 1 << 20;
        ::setsockopt(eventSocket.get(), SOL_SOCKET, SO_RCVBUF, &eventBuffer, sizeof eventBuffer);
        // Dumps use a blocking socket on the strand. With this limit a reply that does not come
        // makes recvmsg fail after two seconds, and dump() reports failed instead of holding the
        // strand for good.
        timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(dumpReplyTimeout).count(), 0};
        ::setsockopt(dumpSocket_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

        // release() gives up the descriptor to the stream_descriptor, which closes it when events_
        // is reset.
        events_ = std::make_unique<boost::asio::posix::stream_descriptor>(strand_->context(), eventSocket.release());
        {
            MutexLock lock(mutex_);
            delivery_ = std::make_shared<Delivery>();
            delivery_->queue = std::move(queue);
            delivery_->handler = std::move(handler);
        }
        // The first read reports the starting path without waiting for an event. The event socket
        // is already bound, so a change during that read stays queued there until waitForEvents()
        // looks.
        strand_->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->reread();
                self->waitForEvents();
            }
        });
    }

    void cancel()
    {
        std::shared_ptr<ScheduledTask> task;
        std::shared_ptr<Delivery> delivery;
        {
            MutexLock lock(mutex_);
            if (cancelled_) {
                return;
            }
            cancelled_ = true;
            // Both are taken out under the lock but used after it is released, so the scheduler's
            // and the gate's code, and the handler's destructor, do not run with the mutex held.
            task = std::move(debounceTask_);
            delivery = std::move(delivery_);
        }
        if (task) {
            task->cancel();
        }
        // When close() answers false the handler stays inside the Delivery and is destroyed with
        // its last reference.
        if (delivery && delivery->gate.close()) {
            // Nothing runs it any more: let it go here.
            UpdateHandler released = std::move(delivery->handler);
        }
        // The sockets are the strand's: closed there.
        strand_->post([self = shared_from_this()] {
            // This aborts a pending wait, whose handler then returns on operation_aborted or on
            // the empty events_. The task needs its strong reference because the monitor's
            // destructor also comes through here and may drop the last other one.
            self->events_.reset();
            self->dumpSocket_.reset();
        });
    }

private:
    bool isCancelled() const
    {
        MutexLock lock(mutex_);
        return cancelled_;
    }

    // On the strand from here on.

    void waitForEvents()
    {
        if (!events_ || isCancelled()) {
            return;
        }
        events_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
            boost::asio::bind_executor(
                strand_->strand(), [weak = weak_from_this()](const boost::system::error_code& error) {
                    if (auto self = weak.lock()) {
                        self->onReadable(error);
                    }
                }));
    }

    // Reads until the socket would block, so that a burst of events becomes one scheduled read,
    // and then waits again. The returns after a logged error start no new wait: watching ends
    // there.
    void onReadable(const boost::system::error_code& error)
    {
        if (error == boost::asio::error::operation_aborted || !events_ || isCancelled()) {
            return;
        }
        if (error) {
            netlinkPathMonitorLog.warning("stopped watching the network path: ", error.message());
            return;
        }
        bool changed = false;
        std::array<std::uint8_t, eventBufferBytes> buffer{};
        for (;;) {
            sockaddr_nl sender{};
            socklen_t senderLength = sizeof sender;
            const auto received = ::recvfrom(events_->native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (received >= 0) {
                // Only the kernel speaks for the routing tables; what the event says is read
                // afresh anyway.
                changed = changed || sender.nl_pid == 0;
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            if (errno == ENOBUFS) {
                // Events were lost: only a full read tells what changed.
                netlinkPathMonitorLog.debug("network events were lost; reading everything again");
                changed = true;
                continue;
            }
            netlinkPathMonitorLog.warning("stopped watching the network path: ", systemMessage(errno));
            return;
        }
        if (changed) {
            scheduleRead();
        }
        waitForEvents();
    }

    void scheduleRead()
    {
        // Later events do not push the read back. With a delay of 300 ms, events at 0, 100 and 250
        // ms lead to one read at about 300 ms, so a steady stream of changes cannot put it off
        // forever.
        if (pending_) {
            return;
        }
        pending_ = true;
        auto task = options_.scheduler->schedule(options_.debounce, strand_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->reread();
            }
        });
        // cancel() may have run on another thread while the task was being scheduled. It could not
        // have found the task in debounceTask_, so the task is cancelled here.
        MutexLock lock(mutex_);
        if (cancelled_) {
            task->cancel();
        } else {
            debounceTask_ = std::move(task);
        }
    }

    void reread()
    {
        if (isCancelled()) {
            return;
        }
        // Events from here on need another read.
        pending_ = false;
        // A failed read reports nothing, keeps last_ and schedules no retry; the next event brings
        // the next attempt.
        const auto snapshot = readSnapshot();
        if (!snapshot) {
            return;
        }
        auto path = rtnetlink::pathFrom(*snapshot, options_.isWireless);
        // last_ is empty at first, so the first successful read is reported whatever it contains.
        if (last_ == path) {
            return;
        }
        last_ = path;
        std::shared_ptr<Delivery> delivery;
        {
            MutexLock lock(mutex_);
            delivery = delivery_;
        }
        if (!delivery) {
            return;
        }
        // The task holds the Delivery and reaches the handler through its gate, the one cancel()
        // closes, because the queue may run it long after it was posted.
        delivery->queue->post(
            [delivery, path = std::move(path)] { delivery->gate.run([&] { delivery->handler(path); }); });
    }

    std::optional<rtnetlink::Snapshot> readSnapshot()
    {
        rtnetlink::Snapshot snapshot;
        // The tables are read one after the other, not as one atomic picture. A change between two
        // dumps raises an event of its own and so leads to another read.
        for (const std::uint16_t request : {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE}) {
            bool complete = false;
            for (int attempt = 0; attempt < dumpAttempts && !complete; ++attempt) {
                // Fresh for each attempt: what an interrupted dump had collected is dropped, so
                // that the retry does not add the same entries twice.
                rtnetlink::Snapshot part;
                const auto status = dump(request, part);
                if (status == rtnetlink::ParseStatus::interrupted) {
                    continue;
                }
                // Failed and malformed replies are not retried, and dump() has already logged
                // them.
                if (status != rtnetlink::ParseStatus::done) {
                    return std::nullopt;
                }
                complete = true;
                snapshot.links.insert(snapshot.links.end(), part.links.begin(), part.links.end());
                snapshot.addresses.insert(snapshot.addresses.end(), part.addresses.begin(), part.addresses.end());
                snapshot.defaultRoutes.insert(
                    snapshot.defaultRoutes.end(), part.defaultRoutes.begin(), part.defaultRoutes.end());
            }
            if (!complete) {
                netlinkPathMonitorLog.warning(
                    "the network tables kept changing while being read; trying again at the next change");
                return std::nullopt;
            }
        }
        return snapshot;
    }

    // Sends one request and passes the replies to parseDatagram() until it reports an end or an
    // error. It blocks the strand meanwhile, for up to the receive timeout per datagram.
    rtnetlink::ParseStatus dump(std::uint16_t type, rtnetlink::Snapshot& part)
    {
        // A new number for each request lets the parser tell this dump's replies from those still
        // queued for an earlier dump that was given up halfway.
        const std::uint32_t sequence = ++sequence_;
        // Room for the largest of the request headers, zeroed: every family, every table.
        struct {
            nlmsghdr header;
            std::array<std::uint8_t, NLMSG_ALIGN(sizeof(rtmsg)) + NLMSG_ALIGN(sizeof(ifinfomsg))> body;
        } request{};
        const std::size_t bodySize = type == RTM_GETLINK ? sizeof(ifinfomsg)
            : type == RTM_GETADDR                        ? sizeof(ifaddrmsg)
                                                         : sizeof(rtmsg);
        // NLMSG_LENGTH adds the 16-byte header: an address request with its 8-byte ifaddrmsg is 24
        // bytes long. sendto sends just that much of the larger struct.
        request.header.nlmsg_len = NLMSG_LENGTH(bodySize);
        request.header.nlmsg_type = type;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = sequence;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(dumpSocket_.get(), &request, request.header.nlmsg_len, 0,
                reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel)
            < 0) {
            netlinkPathMonitorLog.warning("cannot read the network tables: ", systemMessage(errno));
            return rtnetlink::ParseStatus::failed;
        }
        dumpBuffer_.resize(dumpBufferBytes);
        for (;;) {
            sockaddr_nl sender{};
            iovec vector{dumpBuffer_.data(), dumpBuffer_.size()};
            msghdr message{};
            message.msg_name = &sender;
            message.msg_namelen = sizeof sender;
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            // recvmsg rather than recvfrom, since msg_flags is what shows that a datagram did not
            // fit the buffer.
            const auto received = ::recvmsg(dumpSocket_.get(), &message, 0);
            if (received < 0) {
                if (errno == EINTR) {
                    continue;
                }
                netlinkPathMonitorLog.warning("cannot read the network tables: ", systemMessage(errno));
                return rtnetlink::ParseStatus::failed;
            }
            if (sender.nl_pid != 0) {
                continue;
            }
            if ((message.msg_flags & MSG_TRUNC) != 0) {
                netlinkPathMonitorLog.warning("cannot read the network tables: a reply was larger than expected");
                return rtnetlink::ParseStatus::failed;
            }
            const auto result = rtnetlink::parseDatagram(
                std::span<const std::uint8_t>(dumpBuffer_.data(), static_cast<std::size_t>(received)), sequence, part);
            switch (result.status) {
            // Continues the enclosing loop with the next datagram, while part keeps what was
            // parsed so far.
            case rtnetlink::ParseStatus::more:
                continue;
            case rtnetlink::ParseStatus::failed:
                netlinkPathMonitorLog.warning("cannot read the network tables: ", systemMessage(result.error));
                return result.status;
            case rtnetlink::ParseStatus::malformed:
                netlinkPathMonitorLog.warning("cannot read the network tables: the kernel's reply did not parse");
                return result.status;
            case rtnetlink::ParseStatus::done:
            case rtnetlink::ParseStatus::interrupted:
                return result.status;
            }
        }
    }

    const Options options_;
    const std::shared_ptr<SerialQueue> strand_;

    mutable Mutex mutex_;
    bool started_ GUARDED_BY(mutex_) = false;
    bool cancelled_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<ScheduledTask> debounceTask_ GUARDED_BY(mutex_);
    // Null until start() has opened the sockets, and again after cancel().
    std::shared_ptr<Delivery> delivery_ GUARDED_BY(mutex_);

    // The strand's own (set up by start() before the strand first runs).
    std::unique_ptr<boost::asio::posix::stream_descriptor> events_;
    FileDescriptor dumpSocket_;
    std::uint32_t sequence_ = 0;
    // True from the scheduling of a read until reread() begins it.
    bool pending_ = false;
    std::optional<NetworkPath> last_;
    std::vector<std::uint8_t> dumpBuffer_;
};

bool NetlinkPathMonitor::sysfsIsWireless(const std::string& name)
{
    const std::filesystem::path folder = std::filesystem::path("/sys/class/net") / name;
    // With an error_code, exists() answers false on a failure instead of throwing, so an interface
    // that has just vanished counts as not wireless.
    std::error_code error;
    return std::filesystem::exists(folder / "wireless", error) || std::filesystem::exists(folder / "phy80211", error);
}

std::shared_ptr<NetlinkPathMonitor> NetlinkPathMonitor::create(Options options)
{
    // Impl uses the scheduler and isWireless without testing them, so empty ones are replaced
    // before it is built.
    if (!options.scheduler) {
        options.scheduler = AsioScheduler::shared();
    }
    if (!options.isWireless) {
        options.isWireless = &NetlinkPathMonitor::sysfsIsWireless;
    }
    // The constructor is private, which rules out make_shared here.
    return std::shared_ptr<NetlinkPathMonitor>(new NetlinkPathMonitor(std::move(options)));
}

NetlinkPathMonitor::NetlinkPathMonitor(Options options) : impl_(std::make_shared<Impl>(std::move(options)))
{
}

NetlinkPathMonitor::~NetlinkPathMonitor()
{
    // Harmless after an explicit cancel(): the second call returns at once.
    impl_->cancel();
}

void NetlinkPathMonitor::start(std::shared_ptr<TaskQueue> queue, UpdateHandler handler)
{
    impl_->start(std::move(queue), std::move(handler));
}

void NetlinkPathMonitor::cancel()
{
    impl_->cancel();
}

} // namespace zr
