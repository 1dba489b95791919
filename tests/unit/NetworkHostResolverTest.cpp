/*
 * Checks that slow, hung or failing host lookups hold up nothing but their own callers. Most tests
 * put a gate in place of the system's lookup, so the test thread decides when a name is answered;
 * completions turn each outcome into a string on a queue, which the test pops and compares. A
 * fixture test must call make() before it touches the resolver, which is built there around the
 * shared gate. The last two tests do without the fixture: one calls the real system lookup, the
 * other connects transports over loopback beside a resolver that hangs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "Network/FrameTransport.h"
#include "Network/HostResolver.h"
#include "support/HangingResolver.h"
#include "support/Sync.h"

namespace zr {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// The system lookup as the test lets it go: each call blocks until the test lets its name go,
// then answers with 192.0.2.1.
class GatedLookup {
public:
    HostResolver::Outcome operator()(const std::string& host, std::uint16_t port)
    {
        std::unique_lock lock(mutex_);
        // Counted before the wait, so calls() already sees a lookup that is still blocked.
        ++calls_[host];
        changed_.notify_all();
        // The condition is tested before sleeping, so a name let go before its lookup starts
        // passes straight through. Waiting releases the mutex, which lets other lookups, let() and
        // calls() in meanwhile.
        changed_.wait(lock, [&] { return all_ || let_.contains(host); });
        return HostResolver::Endpoints{tcp::endpoint(boost::asio::ip::make_address("192.0.2.1"), port)};
    }

    // A name stays let go: later lookups of it are answered without blocking.
    void let(const std::string& host)
    {
        std::lock_guard lock(mutex_);
        let_.insert(host);
        changed_.notify_all();
    }

    void letAll()
    {
        std::lock_guard lock(mutex_);
        all_ = true;
        changed_.notify_all();
    }

    int calls(const std::string& host)
    {
        std::lock_guard lock(mutex_);
        // A name never looked up gets an entry of 0 here, so even this read changes the map and
        // needs the lock.
        return calls_[host];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> calls_;
    std::set<std::string> let_;
    bool all_ = false;
};

class HostResolverTest : public ::testing::Test {
protected:
    // This body runs before any member is destroyed, so the gate, the resolver and the pool still
    // exist while the lookups drain. A test that never called make() has no resolver and nothing
    // to wait for.
    ~HostResolverTest() override
    {
        gate->letAll(); // no lookup thread outlives the test's gate
        test::eventually([&] { return !resolver || resolver->lookupsRunning() == 0; });
    }

    void make(Duration timeLimit = 60s, std::size_t maxLookups = SystemHostResolver::defaultMaxLookups)
    {
        SystemHostResolver::Options options;
        // The lambda holds its own reference to the gate, not to the fixture, so a blocked lookup
        // keeps the gate alive by itself.
        options.lookup = [gate = gate](const std::string& host, std::uint16_t port) { return (*gate)(host, port); };
        options.timeLimit = timeLimit;
        options.maxLookups = maxLookups;
        options.scheduler = std::make_shared<AsioScheduler>(pool);
        options.queue = SerialQueue::create("com.aldermoor.zrremote.test.resolver", pool);
        resolver = SystemHostResolver::create(std::move(options));
    }

    // Each outcome, as "<host> <address>" or "<host> error: <text>".
    HostResolver::Completion recorder(const std::string& host)
    {
        // Holding the queue by shared pointer keeps it valid for a completion that arrives late.
        // The host is only a label, so two asks for one name can be told apart as "first" and
        // "second".
        return [events = events, host](const HostResolver::Outcome& outcome) {
            if (const auto* error = std::get_if<Error>(&outcome)) {
                events->push(host + " error: " + error->description());
            } else {
                const auto& endpoints = std::get<HostResolver::Endpoints>(outcome);
                events->push(host + " " + (endpoints.empty() ? "none" : endpoints.front().address().to_string()));
            }
        };
    }

    // Declared first because the queue below is built on it, and so destroyed last, after the
    // resolver and queues that use it.
    IoPool pool{2};
    std::shared_ptr<SerialQueue> caller = SerialQueue::create("com.aldermoor.zrremote.test.caller", pool);
    std::shared_ptr<GatedLookup> gate = std::make_shared<GatedLookup>();
    std::shared_ptr<SystemHostResolver> resolver;
    std::shared_ptr<test::EventQueue<std::string>> events = std::make_shared<test::EventQueue<std::string>>();
    // Must come after events, which it dereferences when the fixture is built.
    test::EventQueue<std::string>& outcomes = *events;
};

TEST_F(HostResolverTest, NumericAddressesNeverWaitForALookup)
{
    make();
    // The name server hangs on a name: addresses in digits are answered all the same, without it.
    resolver->resolve("relay.hang.test", 443, recorder("relay.hang.test"));
    // Makes sure the name is blocked in the gate before the numeric addresses are tried.
    ASSERT_TRUE(test::eventually([&] { return gate->calls("relay.hang.test") == 1; }));
    const std::vector<std::pair<std::string, std::string>> rows{
        {"127.0.0.1", "127.0.0.1"}, {"192.168.1.20", "192.168.1.20"}, {"::1", "::1"}, {"[::1]", "::1"}};
    for (const auto& [host, address] : rows) {
        SCOPED_TRACE(host);
        lookUpHost(resolver, host, 49810, caller, recorder(host));
        EXPECT_EQ(outcomes.pop(), host + " " + address);
        EXPECT_EQ(gate->calls(host), 0);
    }
    // A name is looked up.
    lookUpHost(resolver, "studio.local", 49810, caller, recorder("studio.local"));
    EXPECT_TRUE(test::eventually([&] { return gate->calls("studio.local") == 1; }));
}

TEST_F(HostResolverTest, ANameThatHangsHoldsUpNoOtherAndASecondAskJoinsIt)
{
    make();
    resolver->resolve("relay.hang.test", 443, recorder("first"));
    resolver->resolve("relay.hang.test", 443, recorder("second"));
    resolver->resolve("host.example", 443, recorder("other"));
    gate->let("host.example");
    // Asked last but answered first, as the other name is still blocked.
    EXPECT_EQ(outcomes.pop(), "other 192.0.2.1");
    EXPECT_FALSE(outcomes.pop(200ms).has_value());
    // One lookup for both callers of the same name.
    EXPECT_EQ(gate->calls("relay.hang.test"), 1);
    EXPECT_EQ(resolver->lookupsRunning(), 1U);
    gate->let("relay.hang.test");
    // Collected in a set because the two callers may be answered in either order.
    std::set<std::string> answered{*outcomes.pop(), *outcomes.pop()};
    EXPECT_EQ(answered, (std::set<std::string>{"first 192.0.2.1", "second 192.0.2.1"}));
    EXPECT_TRUE(test::eventually([&] { return resolver->lookupsRunning() == 0; }));
}

TEST_F(HostResolverTest, AWaitBeyondTheTimeLimitFailsAndALaterAskLooksUpAfresh)
{
    make(300ms);
    // Read before the ask: read afterwards, part of the limit could already have passed and the
    // lower bound below could fail.
    const auto asked = std::chrono::steady_clock::now();
    resolver->resolve("relay.hang.test", 443, recorder("hung"));
    const auto outcome = outcomes.pop();
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(outcome, "hung error: " + std::string(SystemHostResolver::timedOutText));
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 5s);
    // The blocked lookup still runs: a caller now joins it, with its own limit.
    EXPECT_EQ(resolver->lookupsRunning(), 1U);
    resolver->resolve("relay.hang.test", 443, recorder("joined"));
    EXPECT_EQ(outcomes.pop(), "joined error: " + std::string(SystemHostResolver::timedOutText));
    EXPECT_EQ(gate->calls("relay.hang.test"), 1);
    // Once the system lets it go, its late answer reaches nobody, and the name is looked up again.
    gate->let("relay.hang.test");
    // Without this wait the next ask could join the old lookup instead of starting a new one, and
    // the count would stay at 1.
    ASSERT_TRUE(test::eventually([&] { return resolver->lookupsRunning() == 0; }));
    EXPECT_FALSE(outcomes.pop(200ms).has_value());
    resolver->resolve("relay.hang.test", 443, recorder("later"));
    EXPECT_EQ(outcomes.pop(), "later 192.0.2.1");
    EXPECT_EQ(gate->calls("relay.hang.test"), 2);
}

TEST_F(HostResolverTest, NamesBeyondTheLimitOfLookupsFailAtOnce)
{
    // Room for two lookups: a.test and b.test fill it and stay blocked, so the refusal of c.test
    // is the first outcome to arrive.
    make(60s, 2);
    resolver->resolve("a.test", 443, recorder("a"));
    resolver->resolve("b.test", 443, recorder("b"));
    resolver->resolve("c.test", 443, recorder("c"));
    EXPECT_EQ(outcomes.pop(), "c error: " + std::string(SystemHostResolver::tooManyText));
    // A name already being looked up is no further lookup.
    resolver->resolve("a.test", 443, recorder("a again"));
    gate->let("a.test");
    std::set<std::string> answered{*outcomes.pop(), *outcomes.pop()};
    EXPECT_EQ(answered, (std::set<std::string>{"a 192.0.2.1", "a again 192.0.2.1"}));
    // b.test still holds one of the two places. Asking for c.test before the lookup of a.test has
    // ended could get it refused again.
    ASSERT_TRUE(test::eventually([&] { return resolver->lookupsRunning() == 1; }));
    resolver->resolve("c.test", 443, recorder("c"));
    gate->let("c.test");
    EXPECT_EQ(outcomes.pop(), "c 192.0.2.1");
}

TEST(NetworkHostResolver, TheSystemLookupFindsLoopbackAndSaysWhyANameIsUnknown)
{
    const auto found = SystemHostResolver::systemLookup("localhost", 49810);
    ASSERT_TRUE(std::holds_alternative<HostResolver::Endpoints>(found));
    // localhost may give an IPv4 address, an IPv6 address or both, so each one found is checked.
    for (const auto& endpoint : std::get<HostResolver::Endpoints>(found)) {
        EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint.address().to_string();
        EXPECT_EQ(endpoint.port(), 49810);
    }
    // The .invalid domain is reserved never to exist, so this lookup has to fail.
    const auto unknown = SystemHostResolver::systemLookup("no-such-host.invalid", 49810);
    ASSERT_TRUE(std::holds_alternative<Error>(unknown));
    EXPECT_FALSE(std::get<Error>(unknown).description().empty());
}

// A connection to an address in digits is made while the lookup of a name hangs.
TEST(NetworkHostResolver, ATransportToAnAddressConnectsWhileANameHangs)
{
    IoPool pool(2);
    auto resolver = std::make_shared<test::HangingResolver>();
    // Port 0 lets the system pick a free port, read back below. Nothing calls accept: the kernel
    // completes the handshake for a listening socket, which is enough for the client to connect.
    tcp::acceptor listener(pool.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = listener.local_endpoint().port();

    auto named = FrameTransport::create(
        "relay.hang.test", port, TcpParameters{}, "com.aldermoor.zrremote.test.named", pool, resolver);
    test::EventQueue<ConnectionState> namedStates;
    named->setOnStateChange([&](ConnectionState state, const std::optional<Error>&) { namedStates.push(state); });
    named->start();
    // The named transport must be inside its lookup before the numeric one starts, or the test
    // would not show them side by side.
    ASSERT_TRUE(test::eventually([&] { return resolver->asked().size() == 1; }));

    auto numeric = FrameTransport::create(
        "127.0.0.1", port, TcpParameters{}, "com.aldermoor.zrremote.test.numeric", pool, resolver);
    test::EventQueue<ConnectionState> numericStates;
    numeric->setOnStateChange([&](ConnectionState state, const std::optional<Error>&) { numericStates.push(state); });
    const auto started = std::chrono::steady_clock::now();
    numeric->start();
    std::optional<ConnectionState> state;
    // Skips the states that come before ready. An empty pop ends the loop too, and the check after
    // it then fails.
    do {
        state = numericStates.pop();
    } while (state && *state != ConnectionState::ready);
    EXPECT_EQ(state, ConnectionState::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(resolver->asked(), std::vector<std::string>{"relay.hang.test"});

    // The named one never got past its lookup; closing it ends it all the same, and the hung
    // lookup keeps nothing of it.
    named->close();
    numeric->close();
    ConnectionState last{};
    // Reads states until none has come for 500 ms, keeping the last one.
    while (auto seen = namedStates.pop(500ms)) {
        last = *seen;
        EXPECT_NE(*seen, ConnectionState::ready);
    }
    EXPECT_EQ(last, ConnectionState::cancelled);
    // A weak pointer does not keep the transport alive, so it expires only once the hung lookup
    // and any pending work have dropped their references. The resolver is released after that
    // check, so the lookup is still hanging while it is made.
    const std::weak_ptr<FrameTransport> gone = named;
    named.reset();
    EXPECT_TRUE(test::eventually([&] { return gone.expired(); }));
    resolver->release();
}

} // namespace
} // namespace zr
