#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "Support/Error.h"
#include "Support/Scheduler.h"
#include "Support/SerialQueue.h"
#include "Support/ThreadSafety.h"

namespace zr {

// Turns a host name into the addresses an outgoing connection tries. Transports go through
// lookUpHost(), which answers a numeric address itself: only names ever wait for a lookup.
class HostResolver {
public:
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    using Outcome = std::variant<Endpoints, Error>;
    using Completion = std::function<void(Outcome outcome)>;

    virtual ~HostResolver() = default;

    // The completion runs exactly once, on any thread, never inside this call.
    virtual void resolve(const std::string& host, std::uint16_t port, Completion completion) = 0;

    // The system's resolver, one for the whole process.
    static std::shared_ptr<HostResolver> system();
};

// An address written in digits (IPv4, or IPv6 with an optional zone) as an endpoint; none
// for a name.
std::optional<boost::asio::ip::tcp::endpoint> numericEndpoint(std::string_view host, std::uint16_t port);

// A transport's lookup: a numeric address at once, a name through `resolver` (the system's
// when null). The completion runs on `queue`, never inside this call. The lookup holds the
// queue weakly (and its caller's completion should hold its owner weakly too): a lookup that
// hangs keeps nothing of a connection given up alive, nor a queue past its pool.
void lookUpHost(const std::shared_ptr<HostResolver>& resolver, const std::string& host, std::uint16_t port,
    const std::shared_ptr<SerialQueue>& queue, HostResolver::Completion completion);

// The system resolver (getaddrinfo). Each name is looked up on a thread of its own, so a slow
// or hung name never holds up another; a caller asking for a name already being looked up
// joins that lookup. A caller still waiting after the time limit fails with "timed out" (the
// blocked lookup cannot be interrupted: its thread ends when the system lets it go, and later
// callers for that name join it, each with its own limit). At most `maxLookups` names are
// looked up at once; a further name fails at once.
class SystemHostResolver final : public HostResolver, public std::enable_shared_from_this<SystemHostResolver> {
public:
    // A working resolver answers in well under a second; glibc gives up on a silent server
    // after about ten (two tries of five seconds).
    static constexpr std::chrono::seconds defaultTimeLimit{15};
    static constexpr std::size_t defaultMaxLookups = 16;

    static constexpr std::string_view timedOutText = "name lookup timed out";
    static constexpr std::string_view tooManyText = "too many name lookups in progress";

    // Blocking: the addresses of host:port, or why there are none.
    using Lookup = std::function<Outcome(const std::string& host, std::uint16_t port)>;

    struct Options {
        Lookup lookup; // getaddrinfo when absent
        Duration timeLimit = defaultTimeLimit;
        std::size_t maxLookups = defaultMaxLookups;
        // Times the limits; real time on the shared pool when absent.
        std::shared_ptr<Scheduler> scheduler;
        std::shared_ptr<TaskQueue> queue;
    };

    static std::shared_ptr<SystemHostResolver> create(Options options);

    void resolve(const std::string& host, std::uint16_t port, Completion completion) override;

    // Lookups whose thread is still running, answered or not; once 0, no thread of this
    // resolver touches anything of its callers any more.
    std::size_t lookupsRunning() const;

    // getaddrinfo for a TCP connection, with the addresses this machine can use.
    static Outcome systemLookup(const std::string& host, std::uint16_t port);

private:
    struct Waiter;
    struct Running {
        std::vector<std::shared_ptr<Waiter>> waiters;
    };

    explicit SystemHostResolver(Options options);
    void finished(const std::string& key, const Outcome& outcome);
    void expired(const std::string& key, const std::shared_ptr<Waiter>& waiter);

    Options options_;
    mutable Mutex mutex_;
    std::map<std::string, std::shared_ptr<Running>> running_ GUARDED_BY(mutex_); // by host and port
    std::size_t threads_ GUARDED_BY(mutex_) = 0;
};

} // namespace zr
