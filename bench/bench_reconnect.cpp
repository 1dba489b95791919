// How fast a controller engine gets its session back after the connection drops: a host
// and a controller engine on loopback, in real time, with a forwarder between them that
// cuts every connection at once. The time from the cut to the first picture decoded in the
// restored session is set against the first reconnection delay the engine waits by design.
// Prints:
//   reconnect_after_drop_ms, reconnect_first_delay_ms
//   reconnect_after_drop_vs_first_delay_ratio   (target <= 1.2)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "Security/KeychainStore.h"
#include "Session/RemoteSessionEngine.h"
#include "Storage/UserDefaults.h"
#include "support/EngineHarness.h"
#include "support/TempDir.h"
#include "support/VideoSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

void print(const char* name, double value, const char* unit)
{
    std::printf("%s: %.6g %s\n", name, value, unit);
    std::fflush(stdout);
}

// Forwards every connection to 127.0.0.1:target until drop() cuts them all.
class Forwarder {
public:
    // Port 0 lets the system choose a free port, which port() reports. The thread starts in the
    // constructor body, when all members exist: acceptLoop uses mutex_, sockets_ and pumps_, which
    // are declared after thread_.
    explicit Forwarder(std::uint16_t target)
        : target_(target)
        , acceptor_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0})
    {
        thread_ = std::thread([this] { acceptLoop(); });
    }

    ~Forwarder()
    {
        // Set before the wake connection, so that acceptLoop finds the flag when its accept
        // returns.
        stopping_ = true;
        boost::system::error_code ignored;
        {
            // A blocked accept wakes for a connection, not for a close from another thread.
            tcp::socket wake(context_);
            wake.connect({boost::asio::ip::make_address("127.0.0.1"), port()}, ignored);
        }
        drop();
        // The accept thread is joined before the pumps because it is the one that appends to
        // pumps_; after this the vector no longer changes and can be walked without the lock.
        thread_.join();
        for (auto& pump : pumps_) {
            pump.join();
        }
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Cuts the connections but leaves the acceptor open, so the engine can come back through the
    // same port. The pump threads hold their own shared pointers, so clearing the list does not
    // destroy a socket that a pump still refers to.
    void drop()
    {
        std::lock_guard lock(mutex_);
        for (auto& socket : sockets_) {
            boost::system::error_code ignored;
            // The shutdown ends a read that a pump is blocked in. Errors are dropped, since the
            // other end may have closed the connection already.
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }
        sockets_.clear();
    }

private:
    void acceptLoop()
    {
        while (!stopping_) {
            auto client = std::make_shared<tcp::socket>(context_);
            boost::system::error_code error;
            acceptor_.accept(*client, error);
            // The flag is tested again here because the destructor's wake connection arrives as an
            // ordinary, successful accept.
            if (error || stopping_) {
                return;
            }
            auto server = std::make_shared<tcp::socket>(context_);
            server->connect({boost::asio::ip::make_address("127.0.0.1"), target_}, error);
            // When the target does not answer, the client socket goes out of scope and closes, so
            // the caller sees a lost connection and the loop takes the next one.
            if (error) {
                continue;
            }
            // Without this, small writes could be held back to be merged with later ones, and that
            // delay would count as reconnection time.
            client->set_option(tcp::no_delay(true));
            server->set_option(tcp::no_delay(true));
            std::lock_guard lock(mutex_);
            sockets_.push_back(client);
            sockets_.push_back(server);
            // Reading blocks, so each direction has a thread of its own. Finished threads stay in
            // pumps_ until the destructor joins them.
            pumps_.emplace_back([client, server] { pump(*client, *server); });
            pumps_.emplace_back([client, server] { pump(*server, *client); });
        }
    }

    static void pump(tcp::socket& from, tcp::socket& to)
    {
        std::vector<char> buffer(std::size_t{64} * 1024);
        for (;;) {
            boost::system::error_code error;
            // Returns as soon as some bytes are there, so a short message is passed on at once and
            // does not wait for the 64 KiB buffer to fill. The write below then sends the whole
            // piece.
            const auto count = from.read_some(boost::asio::buffer(buffer), error);
            if (error || count == 0) {
                break;
            }
            boost::asio::write(to, boost::asio::buffer(buffer.data(), count), error);
            if (error) {
                break;
            }
        }
        boost::system::error_code ignored;
        // Shutting down both directions also ends the opposite pump, which reads from this socket
        // and then shuts down the other one. The loss of one end thus reaches the other.
        to.shutdown(tcp::socket::shutdown_both, ignored);
    }

    std::uint16_t target_;
    boost::asio::io_context context_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<tcp::socket>> sockets_;
    std::vector<std::thread> pumps_;
};

// One engine in real time, with in-memory stores.
struct Side {
    // Declared first and so destroyed last: the device store and the analytics tracker are given
    // its path.
    zr::test::TempDir folder;
    std::shared_ptr<zr::ManualMainQueue> mainQueue = std::make_shared<zr::ManualMainQueue>();
    std::shared_ptr<zr::DeviceIdentityManager> identity;
    std::shared_ptr<zr::SettingsStore> settings;
    std::shared_ptr<zr::DeviceStore> deviceStore;
    std::shared_ptr<zr::RemoteSessionEngine> engine;

    explicit Side(const std::string& name, const std::shared_ptr<zr::test::SyntheticCaptureSource::Control>& screen)
    {
        auto keychain = std::make_shared<zr::KeychainStore>("bench." + name, true);
        identity = std::make_shared<zr::DeviceIdentityManager>(keychain);
        settings = std::make_shared<zr::SettingsStore>(std::make_shared<zr::UserDefaults>(std::nullopt), name);
        deviceStore = std::make_shared<zr::DeviceStore>(keychain, folder.path(), false);
        auto clock = zr::SystemClock::shared();
        zr::RemoteSessionPlatform platform;
        platform.mainQueue = mainQueue;
        // Each call makes a new source on the same shared control, so a capture started for the
        // restored session shows the same screen.
        platform.capture.sourceFactory
            = [screen] { return std::make_unique<zr::test::SyntheticCaptureSource>(screen); };
        platform.inputDevice = [] { return std::unique_ptr<zr::InputDevice>(); };
        platform.localIPv4Address = [] { return std::optional<std::string>("192.0.2.7"); };
        platform.osVersion = "Bench OS";
        // The relay is off, which leaves the direct path through the forwarder. Automatic
        // reconnection has to be on, since it is what is being timed.
        settings->relayEnabled.set(false);
        settings->autoReconnect.set(true);
        settings->deviceDisplayName.set(name);
        engine = zr::RemoteSessionEngine::create(identity, settings, deviceStore,
            zr::SecurityAuditLogger::create(mainQueue, std::nullopt, clock),
            std::make_shared<zr::AnalyticsTracker>(settings, folder.path(), false, clock),
            std::make_shared<zr::AuthRateLimiter>(5, 300.0, 300.0), std::move(platform));
    }
};

// Runs the sides' main queues on the calling thread while it waits, so work posted there moves on
// only during such a call. The queues run before each test of the condition, which therefore sees
// their latest effects. Returns false once the limit has passed.
bool waitFor(const std::vector<Side*>& sides, const std::function<bool()>& condition, Clock::duration limit)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        for (auto* side : sides) {
            side->mainQueue->runPending();
        }
        if (condition()) {
            return true;
        }
        // The pause also sets how finely the reconnection is timed: a restored picture can go
        // unnoticed for about 0.2 ms, little against a result in milliseconds.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Returns the milliseconds from the cut to the first new picture, or -1 when a step fails or runs
// out of time.
double measureOnce()
{
    auto screen = zr::test::SyntheticCaptureSource::makeControl(zr::test::quadrantPicture(640, 360));
    Side host("host", screen);
    Side controller("controller", screen);
    host.settings->directListenPort.set(zr::test::freeTcpPort());
    host.settings->allowIncomingConnections.set(true);
    host.engine->startHostAgent();
    // The forwarder takes its target port when it is built, so the host must be listening first.
    if (!waitFor(
            {&host}, [&] { return host.engine->listeningPort() != 0; }, std::chrono::seconds(5))) {
        return -1;
    }
    // Recorded before the controller connects, so the host already holds its public key when the
    // connection arrives.
    host.deviceStore->markTrusted(
        controller.identity->deviceID(), "controller", controller.identity->publicKeyBase64());
    Forwarder forwarder(host.engine->listeningPort());
    auto& viewer = *controller.engine;
    viewer.connect("127.0.0.1:" + std::to_string(forwarder.port()));
    const auto connectedWithPicture
        = [&] { return viewer.connectionState.value() == zr::DeviceStatus::connected && viewer.latestFrame.value(); };
    if (!waitFor({&host, &controller}, connectedWithPicture, std::chrono::seconds(10))) {
        std::fprintf(stderr, "bench_reconnect: no first session\n");
        return -1;
    }
    // Let the stream settle, then cut.
    waitFor(
        {&host, &controller}, [] { return false; }, std::chrono::milliseconds(300));
    // Read before the cut, so the time the engine takes to notice the loss is part of the result.
    const auto cutAt = Clock::now();
    forwarder.drop();
    // Just after the cut the viewer can still report the old session as connected. Waiting for
    // this state first keeps that session from passing for the restored one.
    if (!waitFor(
            {&host, &controller}, [&] { return viewer.connectionState.value() == zr::DeviceStatus::reconnecting; },
            std::chrono::seconds(5))) {
        std::fprintf(stderr, "bench_reconnect: no reconnection after the cut\n");
        return -1;
    }
    // The old session's last picture is still in latestFrame. Comparing with it makes the wait
    // below end on a new picture, not merely on the connected state.
    const auto before = viewer.latestFrame.value();
    const auto restored = [&] {
        return viewer.connectionState.value() == zr::DeviceStatus::connected && viewer.latestFrame.value()
            && viewer.latestFrame.value() != before;
    };
    if (!waitFor({&host, &controller}, restored, std::chrono::seconds(10))) {
        std::fprintf(stderr, "bench_reconnect: stuck at %d: %s\n", static_cast<int>(viewer.connectionState.value()),
            viewer.connectionStatusDetail.value().c_str());
        return -1;
    }
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - cutAt).count();
    viewer.disconnect("Bench done");
    host.engine->stopHostAgent();
    // The condition is never true, so this just runs both queues for 100 ms, giving work queued by
    // the two stops a chance to run before the objects are destroyed.
    waitFor(
        {&host, &controller}, [] { return false; }, std::chrono::milliseconds(100));
    return elapsed;
}

} // namespace

int main()
{
    std::vector<double> runs;
    // Each run builds its own pair of engines and its own forwarder. One failure ends the program
    // without printing figures.
    for (int run = 0; run < 3; ++run) {
        const double elapsed = measureOnce();
        if (elapsed < 0) {
            std::fprintf(stderr, "bench_reconnect: the session did not come back\n");
            return 1;
        }
        runs.push_back(elapsed);
    }
    std::sort(runs.begin(), runs.end());
    // With three runs this is element 1: sorted times of 1040, 1100 and 1300 would give 1100.
    const double median = runs[runs.size() / 2];
    const double firstDelay = std::chrono::duration<double, std::milli>(zr::ReconnectPolicy::delayFor(1)).count();
    print("reconnect_after_drop_ms", median, "ms");
    print("reconnect_first_delay_ms", firstDelay, "ms");
    // The median includes the delay itself, so 1.0 would mean no cost beyond it: a delay of 1000
    // ms and a median of 1100 ms give 1.1.
    print("reconnect_after_drop_vs_first_delay_ratio", median / firstDelay, "");
    return 0;
}
