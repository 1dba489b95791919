// Throughput of 256 KiB frames between the two ends of a relay tunnel (two relay clients and
// the test relay on loopback), against a direct FrameTransport pair in the same run, and the
// time from asking for a tunnel to both ends joined.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "Network/FrameTransport.h"
#include "Network/RelayClient.h"
#include "Network/TlsClient.h"
#include "support/BenchMain.h"
#include "support/RelayTestServer.h"
#include "support/TestTls.h"
#include "support/WaitableCount.h"

namespace {

namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;
using zr::Bytes;
using zr::test::RelayCarrier;

constexpr std::size_t frameSize = 256 * 1024;
constexpr std::size_t framesPerIteration = 256; // 64 MiB
// With 256 KiB frames this allows 4 MiB of payload in flight.
constexpr std::size_t sendWindow = 16; // frames in flight before the sender waits

// Sends the frames from one end and waits until the other end has them all.
void pump(benchmark::State& state, zr::SessionTransport& sender, zr::SessionTransport& receiver)
{
    // Both counters live on this stack frame and the callbacks refer to them, so the function must
    // not return while a callback can still run.
    zr::bench::WaitableCount received;
    zr::bench::WaitableCount inFlight;
    receiver.setOnFrame([&](zr::WireFrameKind, const Bytes&) { received.add(1); });
    const Bytes pattern(frameSize, 0x5A);
    for (auto _ : state) {
        state.PauseTiming(); // the caller's buffers are not the transport's cost
        // Each payload is moved into send, so a fresh set is needed for every iteration. It is
        // built while the timer is paused.
        std::vector<Bytes> payloads(framesPerIteration, pattern);
        // The previous iteration waited for all of its 256 frames, so none of them can arrive late
        // and be counted here.
        received.reset();
        state.ResumeTiming();
        for (auto& payload : payloads) {
            // Waiting for fewer than 16 before adding one keeps the count at 16 or less. The
            // completion callback of each send makes room for the next.
            inFlight.waitBelow(sendWindow);
            inFlight.add(1);
            sender.send(zr::WireFrameKind::encryptedPacket, std::move(payload),
                [&](const std::optional<zr::Error>&) { inFlight.subtract(); });
        }
        // The iteration ends when the receiver has the frames, not when the sender has handed them
        // over; otherwise data still on its way would count as delivered.
        received.waitAtLeast(framesPerIteration);
    }
    // Below 1 means none left: the last frame can be received before its send callback has run,
    // and that callback still uses inFlight.
    inFlight.waitBelow(1);
    receiver.setOnFrame(nullptr);
    const double frames = static_cast<double>(state.iterations()) * framesPerIteration;
    // Counts 262,149 bytes a frame, the size tlsStreamThroughput writes, so the rates compare like
    // with like. One iteration is 256 such frames, about 67.1 MB in units of a million bytes, and
    // the counter divides the total by the elapsed time.
    state.counters["MBps"]
        = benchmark::Counter(frames * static_cast<double>(frameSize + 5) / 1e6, benchmark::Counter::kIsRate);
}

void directThroughput(benchmark::State& state)
{
    zr::IoPool pool(2);
    tcp::acceptor acceptor(pool.context(), {boost::asio::ip::address_v4::loopback(), 0});
    tcp::socket client(pool.context());
    // Connecting before accepting works on one thread because the system completes the connection
    // in the listening socket's queue.
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    auto sender = zr::FrameTransport::create(std::move(client), "bench.sender", pool);
    auto receiver = zr::FrameTransport::create(std::move(accepted), "bench.receiver", pool);
    sender->start();
    receiver->start();
    pump(state, *sender, *receiver);
    sender->close();
    receiver->close();
}

// One TLS connection on loopback, as each leg of the wss path has (same library, same
// defaults): what it carries bounds a path through two such legs.
void tlsStreamThroughput(benchmark::State& state)
{
    const zr::test::TestCertificates certificates("IP:127.0.0.1");
    ssl::context serverTls(ssl::context::tls_server);
    serverTls.use_certificate_chain_file(certificates.serverCertFile().string());
    serverTls.use_private_key_file(certificates.serverKeyFile().string(), ssl::context::pem);
    const auto clientTls = zr::makeTlsClientContext(TLS1_2_VERSION);
    clientTls->load_verify_file(certificates.caFile().string());

    boost::asio::io_context context;
    tcp::acceptor acceptor(context, {boost::asio::ip::address_v4::loopback(), 0});
    ssl::stream<tcp::socket> client(tcp::socket(context), *clientTls);
    client.next_layer().connect(acceptor.local_endpoint());
    ssl::stream<tcp::socket> server(acceptor.accept(), serverTls);
    for (auto* socket : {&client.next_layer(), &server.next_layer()}) {
        socket->set_option(tcp::no_delay(true));
    }
    // Each side of a handshake blocks until it hears from the other, so the two cannot run one
    // after the other on the same thread.
    std::thread serverHandshake([&] { server.handshake(ssl::stream_base::server); });
    client.handshake(ssl::stream_base::client);
    serverHandshake.join();

    // One buffer serves all frames, so no allocation per frame enters the timing.
    const Bytes frame(frameSize + 5, 0x5A);
    Bytes received(frame.size());
    for (auto _ : state) {
        // The socket buffers cannot be counted on to hold 64 MiB. A blocking writer on the same
        // thread as the reader could fill them and never return.
        std::thread sender([&] {
            for (std::size_t i = 0; i < framesPerIteration; ++i) {
                boost::asio::write(client, boost::asio::buffer(frame));
            }
        });
        for (std::size_t i = 0; i < framesPerIteration; ++i) {
            boost::asio::read(server, boost::asio::buffer(received));
        }
        // Joined within the iteration, so two senders never write to the same TLS stream at once.
        sender.join();
    }
    const double frames = static_cast<double>(state.iterations()) * framesPerIteration;
    state.counters["MBps"]
        = benchmark::Counter(frames * static_cast<double>(frame.size()) / 1e6, benchmark::Counter::kIsRate);
}

// A promise can be fulfilled only once, so each device serves a single incoming tunnel.
struct RelayDevice {
    std::shared_ptr<zr::RelayClient> client;
    std::promise<zr::RelayClient::TunnelGrant> incoming;
};

// Blocks until the join has finished and turns a failure into an exception, so the caller deals
// only with a working transport.
std::shared_ptr<zr::SessionTransport> awaitJoin(std::future<zr::RelayClient::OpenTunnelResult> joined)
{
    auto result = joined.get();
    if (const auto* error = std::get_if<zr::Error>(&result)) {
        throw std::runtime_error("join failed: " + error->description());
    }
    return std::get<std::shared_ptr<zr::SessionTransport>>(result);
}

// Brings up a relay and two clients, asks for a tunnel as the controller, joins both ends and then
// runs the same pump as the direct case. The benchmark library may call this several times while
// it settles on an iteration count, and each call builds a new tunnel.
void relayThroughput(benchmark::State& state, RelayCarrier carrier)
{
    const zr::test::TestCertificates certificates("IP:127.0.0.1");
    const zr::test::ScopedTrustStore trust(certificates.caFile());
    zr::test::RelayTestServer server(
        {.certFile = certificates.serverCertFile(), .keyFile = certificates.serverKeyFile(), .threads = 4});
    zr::IoPool pool(2);
    auto mainQueue = std::make_shared<zr::ThreadedMainQueue>();

    // The closures copy the settings and the device name, so they do not depend on this function's
    // arguments staying alive.
    auto makeDevice = [&](const std::string& deviceID) {
        auto device = std::make_shared<RelayDevice>();
        device->client = zr::RelayClient::create({
            .mainQueue = mainQueue,
            .settings = [settings = server.settings(carrier)] { return settings; },
            .identity =
                [deviceID] {
                    return zr::RelayDeviceIdentity{deviceID, "S0VZLQ=="};
                },
            .pool = &pool,
        });
        // The device owns the client and the client holds this callback. A shared pointer here
        // would form a cycle that keeps both alive for good, hence the weak one.
        device->client->setOnIncomingRelayTunnel(
            [device = std::weak_ptr<RelayDevice>(device)](const std::string& tunnelID, const std::string& token) {
                if (auto self = device.lock()) {
                    self->incoming.set_value({tunnelID, token});
                }
            });
        device->client->start();
        return device;
    };
    auto host = makeDevice("ZR-BENCH-HOST");
    auto controller = makeDevice("ZR-BENCH-CTRL");
    while (!host->client->isControlConnected() || !controller->client->isControlConnected()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The clients count as connected once "register" is sent; the relay may still be reading
    // it, so a first request can come back refused.
    auto requestTunnel = [&] {
        // The callback refers to this local promise, which is sound only because the function
        // waits for the answer before it returns.
        std::promise<zr::RelayClient::TunnelResult> requested;
        controller->client->requestTunnel(
            "ZR-BENCH-HOST", [&](zr::RelayClient::TunnelResult result) { requested.set_value(std::move(result)); });
        return requested.get_future().get();
    };
    auto began = std::chrono::steady_clock::now();
    auto result = requestTunnel();
    // Allows up to 100 more tries, 10 ms apart, so about a second of pauses. The start time is
    // taken again for each try, which keeps refused requests and pauses out of setup_ms.
    for (int attempt = 0; attempt < 100 && std::holds_alternative<zr::Error>(result); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        began = std::chrono::steady_clock::now();
        result = requestTunnel();
    }
    // Reached with an error only when the last try was refused too. The run is then marked as
    // failed and no throughput is measured.
    if (const auto* error = std::get_if<zr::Error>(&result)) {
        state.SkipWithError(("tunnel request failed: " + error->description()).c_str());
        return;
    }
    const auto grant = std::get<zr::RelayClient::TunnelGrant>(result);
    // The host learns of the tunnel through its own callback, so this waits for the announcement,
    // which brings the tunnel ID and token the host joins with.
    const auto announced = host->incoming.get_future().get();
    std::promise<zr::RelayClient::OpenTunnelResult> hostJoined;
    std::promise<zr::RelayClient::OpenTunnelResult> controllerJoined;
    // Both joins are started before either is awaited, so neither end has to finish before the
    // other has begun.
    host->client->openRelayTunnel(announced.tunnelID, announced.sessionToken, zr::RelayControlPacket::hostRole,
        [&](zr::RelayClient::OpenTunnelResult joined) { hostJoined.set_value(std::move(joined)); });
    controller->client->openRelayTunnel(grant.tunnelID, grant.sessionToken, zr::RelayControlPacket::controllerRole,
        [&](zr::RelayClient::OpenTunnelResult joined) { controllerJoined.set_value(std::move(joined)); });
    const auto hostEnd = awaitJoin(hostJoined.get_future());
    const auto controllerEnd = awaitJoin(controllerJoined.get_future());
    // Covers the accepted request, the announcement to the host and both joins.
    const double setupMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();

    hostEnd->setOnClose([](const std::optional<zr::Error>&) {});
    controllerEnd->setOnClose([](const std::optional<zr::Error>&) {});
    // Frames go one way, from the controller to the host.
    pump(state, *controllerEnd, *hostEnd);
    // A plain value without the rate flag, so it is reported in milliseconds as it stands and not
    // divided by time.
    state.counters["setup_ms"] = setupMs;
    // The ends are closed and the clients stopped while the pool, the main queue and the relay
    // server, all declared earlier, still exist.
    controllerEnd->close();
    hostEnd->close();
    host->client->stop();
    controller->client->stop();
}

} // namespace

int main(int argc, char** argv)
{
    // Wall time is needed here: the transports work on pool threads, and the CPU time of the
    // benchmark's own thread would leave that out. Five repetitions are reduced to aggregates such
    // as the median.
    benchmark::RegisterBenchmark("direct_256k", directThroughput)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(
        "relay_tcp_256k", [](benchmark::State& state) { relayThroughput(state, RelayCarrier::tcp); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(
        "relay_wss_256k", [](benchmark::State& state) { relayThroughput(state, RelayCarrier::wss); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("tls_stream_256k", tlsStreamThroughput)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    // The names in these tables must match the registered benchmarks and the counters they set.
    // Only the relay runs set setup_ms, so only they are listed with it.
    return zr::bench::runBenchmarks(argc, argv,
        {{"direct_256k", "MBps", "MB/s"}, {"relay_tcp_256k", "MBps", "MB/s"}, {"relay_wss_256k", "MBps", "MB/s"},
            {"tls_stream_256k", "MBps", "MB/s"}, {"relay_tcp_256k", "setup_ms", "ms"},
            {"relay_wss_256k", "setup_ms", "ms"}},
        {{"relay_tunnel_vs_direct", "relay_tcp_256k", "direct_256k", "MBps"},
            {"relay_wss_tunnel_vs_direct", "relay_wss_256k", "direct_256k", "MBps"},
            {"relay_wss_tunnel_vs_tls_stream", "relay_wss_256k", "tls_stream_256k", "MBps"}});
}
