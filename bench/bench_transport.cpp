// Throughput of a loopback FrameTransport pair against plain Asio sockets moving the same
// frames in the same run.
#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "Network/FrameTransport.h"
#include "support/BenchMain.h"
#include "support/WaitableCount.h"

namespace {

using boost::asio::ip::tcp;
using zr::Bytes;

constexpr std::size_t sendWindow = 16; // frames in flight before the sender waits
constexpr std::size_t bytesPerIteration = 64 * 1024 * 1024;

// One thread can do both ends, because the kernel completes the connection from the listener's
// backlog before accept is called. Port zero lets the kernel choose a free port.
std::pair<tcp::socket, tcp::socket> loopbackPair(boost::asio::io_context& context)
{
    tcp::acceptor acceptor(context, {boost::asio::ip::address_v4::loopback(), 0});
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
    return {std::move(client), std::move(server)};
}

std::size_t framesPerIteration(std::size_t frameSize)
{
    // The 5 is the frame header, a kind byte and a four-byte length. A payload of 1024 bytes gives
    // 67,108,864 / 1029 = 65,217 frames and one of 256 KiB gives 255. The floor of 64 applies only
    // to payloads of about 1 MiB and more.
    return std::max<std::size_t>(64, bytesPerIteration / (frameSize + 5));
}

void reportRates(benchmark::State& state, std::size_t frames, std::size_t frameSize)
{
    const double total = static_cast<double>(state.iterations()) * static_cast<double>(frames);
    // A rate counter is divided by the measured time: 10 iterations of 255 frames in one second
    // are 2550 frames/s, and at 262,149 bytes each 668.5 MB/s.
    state.counters["fps"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
    state.counters["MBps"]
        = benchmark::Counter(total * static_cast<double>(frameSize + 5) / 1e6, benchmark::Counter::kIsRate);
}

void transportThroughput(benchmark::State& state, std::size_t frameSize)
{
    zr::IoPool pool(2);
    auto [a, b] = loopbackPair(pool.context());
    auto sender = zr::FrameTransport::create(std::move(a), "bench.sender", pool);
    auto receiver = zr::FrameTransport::create(std::move(b), "bench.receiver", pool);
    zr::bench::WaitableCount received;
    // Counts sends whose completion has not run yet. It is not reset between iterations, since the
    // last completions may come after the receiver has its frames, and each takes back its own
    // addition.
    zr::bench::WaitableCount inFlight;
    // Set before either end starts, so that no frame goes uncounted.
    receiver->setOnFrame([&](zr::WireFrameKind, Bytes) { received.add(); });
    sender->start();
    receiver->start();

    const std::size_t frames = framesPerIteration(frameSize);
    const Bytes pattern(frameSize, 0x5A);
    for (auto _ : state) {
        state.PauseTiming(); // the caller's buffers are not the transport's cost
        // Each send moves its payload away, so every iteration needs a new set.
        std::vector<Bytes> payloads(frames, pattern);
        // Nothing from the previous iteration can still arrive here, as that one waited for all
        // its frames.
        received.reset();
        state.ResumeTiming();
        for (auto& payload : payloads) {
            // Only this thread adds, so waiting for fewer than 16 and then adding one never puts
            // more than 16 in flight.
            inFlight.waitBelow(sendWindow);
            inFlight.add();
            sender->send(zr::WireFrameKind::encryptedPacket, std::move(payload),
                [&](const std::optional<zr::Error>&) { inFlight.subtract(); });
        }
        // The iteration ends when the frames have arrived, not when they have been handed over, so
        // the receiving work is timed too.
        received.waitAtLeast(frames);
    }
    reportRates(state, frames, frameSize);
    sender->close();
    receiver->close();
}

// The same frames, written one after another with async_write and read with async_read_some
// into one reused buffer: what the bytes cost without any framing work.
void socketThroughput(benchmark::State& state, std::size_t frameSize)
{
    zr::IoPool pool(2);
    auto sockets = loopbackPair(pool.context());
    tcp::socket& writer = sockets.first;
    tcp::socket& reader = sockets.second;
    const std::size_t frames = framesPerIteration(frameSize);
    const Bytes pattern(frameSize, 0x5A);
    // Five bytes like the transport's header, so both benchmarks move equally many bytes. The
    // length is big-endian: 1024 becomes 00 00 04 00.
    Bytes header{0x10};
    zr::appendBigEndian(header, static_cast<std::uint32_t>(frameSize));
    Bytes readBuffer(256 * 1024);

    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Bytes> payloads(frames, pattern);
        state.ResumeTiming();
        std::promise<void> done;
        const std::size_t totalBytes = frames * (frameSize + 5);
        std::size_t readBytes = 0;
        // A chain of reads in which each handler starts the next, so only one uses the shared
        // buffer at a time. It ends at the expected byte count or on an error, and so the promise
        // is set only once.
        std::function<void()> readMore = [&] {
            reader.async_read_some(
                boost::asio::buffer(readBuffer), [&](const boost::system::error_code& error, std::size_t n) {
                    readBytes += n;
                    if (error || readBytes >= totalBytes) {
                        done.set_value();
                    } else {
                        readMore();
                    }
                });
        };
        std::size_t next = 0;
        // The next frame is started only from the handler of the previous one, because overlapping
        // async_write calls on one socket could mix their bytes. The buffers only refer to the
        // header and payload, which must stay in place until the write is done.
        std::function<void()> writeNext = [&] {
            if (next == frames) {
                return;
            }
            const std::array buffers{boost::asio::buffer(header), boost::asio::buffer(payloads[next++])};
            boost::asio::async_write(writer, buffers, [&](const boost::system::error_code& error, std::size_t) {
                if (!error) {
                    writeNext();
                }
            });
        };
        // Both chains start on the pool, whose two threads let reading and writing overlap while
        // this thread waits.
        boost::asio::post(pool.context(), readMore);
        boost::asio::post(pool.context(), writeNext);
        done.get_future().wait();
    }
    reportRates(state, frames, frameSize);
}

} // namespace

int main(int argc, char** argv)
{
    for (const auto& [suffix, size] :
        {std::pair{"1k", std::size_t{1024}}, std::pair{"256k", std::size_t{256 * 1024}}}) {
        // Captured by value below, because the benchmarks run only after this loop has ended.
        const std::size_t frameSize = size;
        benchmark::RegisterBenchmark((std::string("transport_") + suffix).c_str(),
            [frameSize](benchmark::State& state) { transportThroughput(state, frameSize); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark((std::string("socket_") + suffix).c_str(),
            [frameSize](benchmark::State& state) { socketThroughput(state, frameSize); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    }
    std::vector<zr::bench::Figure> figures;
    // These names repeat the ones registered above, and the counter keys those set in reportRates.
    // A change in one place has to be made in the other.
    for (const char* name : {"transport_1k", "socket_1k", "transport_256k", "socket_256k"}) {
        figures.push_back({name, "fps", "frames/s"});
        figures.push_back({name, "MBps", "MB/s"});
    }
    return zr::bench::runBenchmarks(argc, argv, figures,
        {{"transport_1k_vs_socket", "transport_1k", "socket_1k", "MBps"},
            {"transport_256k_vs_socket", "transport_256k", "socket_256k", "MBps"}});
}
