/*
 * Finds the endpoints of a host without blocking the caller. lookUpHost answers numeric addresses
 * itself and passes names to a resolver, then moves the outcome onto the caller's queue. The
 * system resolver runs each blocking lookup on a detached thread, and callers asking for the same
 * host and port share it through running_. Whoever first takes a waiter's completion under mutex_,
 * the ended lookup or the waiter's deadline, is the one to answer it. Completions are called after
 * the mutex is released.
 */
#include "Network/HostResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>

#include "Support/Log.h"

namespace zr {

namespace {

const Log resolverLog("network.resolver");

Error resolverError(std::string_view text)
{
    return Error(std::runtime_error(std::string(text)));
}

// The error codes Asio's own resolver gives, so that callers see the texts they always saw.
Error lookupError(int code)
{
    namespace error = boost::asio::error;
    boost::system::error_code translated;
    switch (code) {
    case EAI_AGAIN:
        translated = error::host_not_found_try_again;
        break;
    case EAI_FAIL:
        translated = error::no_recovery;
        break;
    case EAI_FAMILY:
        translated = error::address_family_not_supported;
        break;
    case EAI_MEMORY:
        translated = error::no_memory;
        break;
    case EAI_SERVICE:
        translated = error::service_not_found;
        break;
    case EAI_SOCKTYPE:
        translated = error::socket_type_not_supported;
        break;
    case EAI_SYSTEM:
        // For this code the reason is in errno, so the translation has to follow getaddrinfo
        // directly, before another call can overwrite it.
        translated = boost::system::error_code(errno, boost::system::system_category());
        break;
    default: // EAI_NONAME, EAI_NODATA, EAI_ADDRFAMILY and the rest
        translated = error::host_not_found;
        break;
    }
    return Error(static_cast<std::error_code>(translated));
}

// Host "box" and port 443 give "box", a newline and "443", so one name on two ports means two
// lookups. expired() cuts at the newline to get the host back for its log line.
std::string keyOf(const std::string& host, std::uint16_t port)
{
    return host + '\n' + std::to_string(port);
}

} // namespace

std::shared_ptr<HostResolver> HostResolver::system()
{
    // Made on first use, which the language keeps thread-safe for a local static. The empty
    // options are filled with defaults by the constructor.
    static const std::shared_ptr<HostResolver> resolver = SystemHostResolver::create({});
    return resolver;
}

std::optional<boost::asio::ip::tcp::endpoint> numericEndpoint(std::string_view host, std::uint16_t port)
{
    // "[::1]" as URLs write it.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code error;
    // The overload with an error code is used because failing to parse is an ordinary result here:
    // it means that the host is a name.
    const auto address = boost::asio::ip::make_address(host, error);
    if (error) {
        return std::nullopt;
    }
    return boost::asio::ip::tcp::endpoint(address, port);
}

void lookUpHost(const std::shared_ptr<HostResolver>& resolver, const std::string& host, std::uint16_t port,
    const std::shared_ptr<SerialQueue>& queue, HostResolver::Completion completion)
{
    if (const auto endpoint = numericEndpoint(host, port)) {
        queue->post([completion = std::move(completion), endpoint = *endpoint] {
            completion(HostResolver::Endpoints{endpoint});
        });
        return;
    }
    // The conditional makes a temporary shared_ptr, and binding it to this reference keeps the
    // resolver alive until the function returns.
    const auto& chosen = resolver ? resolver : HostResolver::system();
    chosen->resolve(host, port,
        [weakQueue = std::weak_ptr<SerialQueue>(queue), completion = std::move(completion)](
            HostResolver::Outcome outcome) mutable {
            // Once the queue is gone the outcome is dropped and the completion does not run.
            if (const auto later = weakQueue.lock()) {
                later->post([completion = std::move(completion), outcome = std::move(outcome)]() mutable {
                    completion(std::move(outcome));
                });
            }
        });
}

// One caller of a lookup: answered once, by the lookup or by its time limit.
struct SystemHostResolver::Waiter {
    explicit Waiter(Completion done) : completion(std::move(done)) { }

    Completion completion; // taken under the resolver's mutex by whoever answers
    std::shared_ptr<ScheduledTask> deadline; // set under the resolver's mutex
};

std::shared_ptr<SystemHostResolver> SystemHostResolver::create(Options options)
{
    // The constructor is private, so make_shared cannot reach it. Ownership by a shared_ptr is
    // needed because resolve() uses shared_from_this().
    return std::shared_ptr<SystemHostResolver>(new SystemHostResolver(std::move(options)));
}

SystemHostResolver::SystemHostResolver(Options options) : options_(std::move(options))
{
    // The rest of the class uses the lookup, scheduler and queue without null checks, so absent
    // ones are filled in here.
    if (!options_.lookup) {
        options_.lookup = &SystemHostResolver::systemLookup;
    }
    if (!options_.scheduler) {
        options_.scheduler = AsioScheduler::shared();
    }
    if (!options_.queue) {
        options_.queue = SerialQueue::create("com.aldermoor.zrremote.resolver", IoPool::shared());
    }
}

std::size_t SystemHostResolver::lookupsRunning() const
{
    MutexLock lock(mutex_);
    // An ended lookup still counts until the completions it called have returned, as its thread
    // lowers the number after finished().
    return threads_;
}

void SystemHostResolver::resolve(const std::string& host, std::uint16_t port, Completion completion)
{
    const std::string key = keyOf(host, port);
    auto waiter = std::make_shared<Waiter>(std::move(completion));
    bool startLookup = false;
    bool refused = false;
    {
        MutexLock lock(mutex_);
        const auto found = running_.find(key);
        // Joining is tried before the limit is checked: with maxLookups at 16 and 16 threads
        // running, a caller for a name still in running_ joins it, while a new name is refused.
        if (found != running_.end()) {
            found->second->waiters.push_back(waiter);
        } else if (threads_ >= options_.maxLookups) {
            refused = true;
        } else {
            // The entry and the count are claimed before the thread exists, so a second caller for
            // this name joins at once and the limit cannot be overrun in between.
            running_.emplace(key, std::make_shared<Running>(Running{{waiter}}));
            ++threads_;
            startLookup = true;
        }
    }
    if (refused) {
        resolverLog.warning("not looking up ", host, ": ", tooManyText);
        // A refused waiter is in no entry and has no deadline, so this task is its only answer. It
        // is posted to keep the completion out of the resolve() call.
        options_.queue->post([waiter] { waiter->completion(resolverError(tooManyText)); });
        return;
    }
    auto deadline = options_.scheduler->schedule(
        options_.timeLimit, options_.queue, [weak = weak_from_this(), key, weakWaiter = std::weak_ptr<Waiter>(waiter)] {
            const auto self = weak.lock();
            const auto waiting = weakWaiter.lock();
            if (self && waiting) {
                self->expired(key, waiting);
            }
        });
    {
        MutexLock lock(mutex_);
        // A joined lookup can end, or the deadline can fire, between the two locks. The completion
        // is then already taken, so the deadline is not stored and gets cancelled below.
        if (waiter->completion) {
            waiter->deadline = deadline;
            deadline.reset();
        }
    }
    if (deadline) {
        deadline->cancel(); // answered already
    }
    if (startLookup) {
        // Detached: a lookup the system holds on to must not hold up whoever ends first.
        std::thread([self = shared_from_this(), key, host, port] {
            // finished() takes the mutex itself, so the lock for the count comes after it. The
            // captured self keeps the resolver alive until that lock has been released.
            self->finished(key, self->options_.lookup(host, port));
            MutexLock lock(self->mutex_);
            --self->threads_;
        }).detach();
    }
}

void SystemHostResolver::finished(const std::string& key, const Outcome& outcome)
{
    std::vector<std::pair<Completion, std::shared_ptr<ScheduledTask>>> answered;
    {
        MutexLock lock(mutex_);
        const auto found = running_.find(key);
        if (found == running_.end()) {
            return;
        }
        // Waiters that timed out are still listed, with an empty completion, and are skipped.
        // Taking the completion here makes a deadline that fires from now on find nothing to
        // answer.
        for (const auto& waiter : found->second->waiters) {
            if (waiter->completion) {
                answered.emplace_back(std::exchange(waiter->completion, nullptr), std::move(waiter->deadline));
            }
        }
        // Erased before the completions run, so one that calls resolve() for the same name again
        // cannot join this ended lookup.
        running_.erase(found);
    }
    for (auto& [completion, deadline] : answered) {
        // Null when resolve() has not stored the deadline yet; resolve() then cancels it itself.
        if (deadline) {
            deadline->cancel();
        }
        completion(outcome);
    }
}

void SystemHostResolver::expired(const std::string& key, const std::shared_ptr<Waiter>& waiter)
{
    Completion completion;
    {
        MutexLock lock(mutex_);
        // Only the completion is taken. The waiter stays in its entry and the lookup goes on, for
        // the other callers and for those still to join.
        completion = std::exchange(waiter->completion, nullptr);
        waiter->deadline.reset();
    }
    if (!completion) {
        return;
    }
    const auto host = key.substr(0, key.find('\n'));
    resolverLog.warning("looking up ", host, " took longer than ",
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeLimit).count(), " ms; giving up");
    completion(resolverError(timedOutText));
}

HostResolver::Outcome SystemHostResolver::systemLookup(const std::string& host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type and protocol yields each address once, instead of once for each kind
    // of socket.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_ADDRCONFIG leaves out address families this machine has no address for. AI_NUMERICSERV
    // says that the service is a number, which avoids a lookup of service names.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (result != 0) {
        return lookupError(result);
    }
    Endpoints endpoints;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) {
            continue;
        }
        boost::asio::ip::tcp::endpoint endpoint;
        // Checked before the copy because the endpoint's storage has a fixed size. The entry
        // already holds family, address and port in the system's layout, so it is copied whole.
        if (entry->ai_addrlen > endpoint.capacity()) {
            continue;
        }
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    // A list without IPv4 or IPv6 entries counts as an unknown host, so a successful outcome from
    // here holds at least one endpoint.
    if (endpoints.empty()) {
        return lookupError(EAI_NONAME);
    }
    return endpoints;
}

} // namespace zr
