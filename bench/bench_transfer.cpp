// File transfer between two managers over a sealed loopback session against a plain socket
// copy of the same file, in the same run. The receiving manager runs in a child process, so
// that its peak resident size can be read apart from the sender's.
//
// Also the rates of the steps a chunk goes through (SHA-256, sealing and opening, Base64),
// and the transfer against its floor on this machine: the sender hashes the whole file
// before it may offer it, and the receiver hashes it all again as it arrives, so a transfer
// can never be faster than two SHA-256 passes over the file in sequence.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_set>
#include <variant>

#include "Platform/OpenSslCrypto.h"
#include "Support/Base64.h"
#include "Support/SerialQueue.h"
#include "Transfer/FileChunkCodec.h"
#include "Transfer/FileTransferManager.h"
#include "support/SealedLink.h"

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using zr::FileTransferItem;

// Both processes count on this exact size: the child's copy loop reads this many bytes per round
// before it acknowledges, so the source file must come out at exactly 268,435,456 bytes.
constexpr std::uint64_t fileBytes = 256ULL * 1024 * 1024;
// The parent and the child loop by this same count, in the transfers as in the copies. Should the
// two sides differ, one would wait for a transfer or an acknowledgement that never comes.
constexpr int repetitions = 3;
constexpr std::size_t copyBuffer = 256 * 1024;

[[noreturn]] void die(const std::string& what)
{
    std::perror(what.c_str());
    std::exit(1);
}

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) {
            // The number is parsed from what follows the colon: std::stol skips the leading blanks
            // and stops at the unit. For "VmRSS:   5120 kB" the text after the colon gives 5120.
            return std::stol(line.substr(field.size() + 1));
        }
    }
    // No line starts with the field's name, or the file could not be opened.
    return -1;
}

// One write may take only part of the data, so the pointer and the remaining size advance by what
// was accepted until nothing is left. A size of zero writes nothing, and a failed write ends the
// process.
void writeAll(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n <= 0) {
            die("write");
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

int acceptOne(int listener)
{
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
        die("accept");
    }
    // Without this, Nagle's algorithm could hold back small writes such as the one-byte
    // acknowledgement and add its delay to the measured times.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Succeeds as soon as the listener has room in its backlog, so the parent may connect before the
// child has reached its accept.
int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        die("connect");
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Waits for transfers of a manager to finish.
class Finished {
public:
    // Subscribes on the main queue and returns only when that is done, so a transfer started
    // afterwards cannot finish unnoticed. The callback keeps a pointer to this object and replaces
    // the whole snapshot at each change.
    explicit Finished(zr::Published<std::vector<FileTransferItem>>& items, zr::MainQueue& mainQueue)
    {
        zr::runSync(mainQueue, [&] {
            subscription_ = items.subscribe([this](const std::vector<FileTransferItem>& list) {
                std::lock_guard lock(mutex_);
                items_ = list;
                changed_.notify_all();
            });
        });
    }
    // The first finished item not yet returned.
    FileTransferItem next()
    {
        // Blocks without a time limit. The list is scanned again after each wakeup, so a spurious
        // one does no harm, and an item that finished before the call is found at once. Finished
        // does not mean completed: the caller has to check the status.
        std::unique_lock lock(mutex_);
        for (;;) {
            for (const auto& item : items_) {
                if (item.isFinished() && !seen_.contains(item.id)) {
                    seen_.insert(item.id);
                    return item;
                }
            }
            changed_.wait(lock);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FileTransferItem> items_;
    // A finished item can still be in later snapshots, so its id is kept here. Otherwise the
    // second call could return the first transfer again.
    std::unordered_set<zr::Uuid> seen_;
    // Declared last and so destroyed first, while the mutex, the condition and the list that its
    // callback uses still exist.
    zr::Subscription subscription_;
};

// One end of the session, built alike in both processes. Members are destroyed in reverse order,
// so the pool, whose context the socket runs on, outlives the link and the manager.
struct Side {
    zr::IoPool pool{2};
    std::shared_ptr<zr::ThreadedMainQueue> mainQueue = std::make_shared<zr::ThreadedMainQueue>();
    std::shared_ptr<zr::test::SealedEndpoint> link;
    std::shared_ptr<zr::FileTransferManager> manager;

    Side(int fd, std::unique_ptr<zr::SessionCipherProtocol> cipher, const fs::path& downloads)
    {
        // The Asio socket takes over the descriptor and closes it, so the caller must not close it
        // as well.
        tcp::socket socket(pool.context(), tcp::v4(), fd);
        link = zr::test::SealedEndpoint::create(
            zr::FrameTransport::create(std::move(socket), "com.aldermoor.zrremote.bench", pool), std::move(cipher));
        manager = zr::FileTransferManager::create({
            .mainQueue = mainQueue,
            .destinationDirectory = downloads,
            .maxFileSizeBytesProvider = nullptr,
            .fileQueue = zr::SerialQueue::create("com.aldermoor.zrremote.bench.files", pool),
            .clock = nullptr,
        });
        // Outgoing payloads go from the manager to the link, and the next call joins the opposite
        // direction. Both are in place before the link starts, so that no payload arrives without
        // a handler.
        manager->setSendPayload(link->sender());
        link->setOnPayload(
            [this](zr::SessionPayloadKind kind, zr::Bytes payload) { manager->handlePayload(kind, payload); });
        link->start();
    }
    ~Side()
    {
        // Stops every path into the manager, and lets it go while the main queue still runs.
        link->transport()->setOnFrame(nullptr);
        link->close();
        // The empty task waits its turn behind work already queued on the transport, so a frame
        // handler that was under way has returned before the manager is released.
        zr::runSync(*link->transport()->queue(), [] {});
        manager.reset();
        // The same for the main queue: tasks the manager left there run before the members are
        // destroyed.
        zr::runSync(*mainQueue, [] {});
    }
    // The payload handler holds a pointer to this object, so a copy would leave it pointing at the
    // wrong one.
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;
};

// Accepts two connections in a fixed order, first the sealed session and then the plain copy. The
// parent must connect in that same order.
void runReceiver(int listener, std::unique_ptr<zr::SessionCipherProtocol> cipher, const fs::path& downloads, int report)
{
    long idleKiB = 0;
    {
        Side side(acceptOne(listener), std::move(cipher), downloads);
        Finished finished(side.manager->items(), *side.mainQueue);
        // Read with the session and the manager already in place, so that their own memory is not
        // counted as growth during the transfers.
        idleKiB = statusKiB("VmRSS");
        for (int i = 0; i < repetitions; ++i) {
            const auto item = finished.next();
            if (item.status != FileTransferItem::Status::completed) {
                std::fprintf(stderr, "receiving failed: %s\n", item.errorMessage.value_or("?").c_str());
                std::exit(1);
            }
            fs::remove(*item.savedPath);
        }
    }
    // VmHWM is the highest value of the process's whole life. It has to be read before the plain
    // copy, or that copy's buffer could count towards the transfer's peak.
    const long peakKiB = statusKiB("VmHWM");

    const int fd = acceptOne(listener);
    std::vector<char> buffer(copyBuffer);
    for (int i = 0; i < repetitions; ++i) {
        const fs::path target = downloads / "copy.bin";
        std::FILE* out = std::fopen(target.c_str(), "wb");
        std::uint64_t received = 0;
        // The plain stream has no frames, so the end of a file is known by its byte count alone.
        // The sender waits for the acknowledgement before the next round, so a read cannot run
        // into the following file.
        while (received < fileBytes) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) {
                die("read");
            }
            std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out);
            received += static_cast<std::uint64_t>(n);
        }
        std::fclose(out);
        // Sent only after the file is closed, so that the sender's time includes writing the copy
        // out.
        const char ack = 1;
        writeAll(fd, &ack, 1);
        fs::remove(target);
    }
    ::close(fd);
    // The parent reads both figures with a single read, in this order. They are few enough bytes
    // for the pipe to take them in one piece.
    const long figures[2] = {idleKiB, peakKiB};
    writeAll(report, figures, sizeof figures);
}

double seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// The best of a few runs of `work`, in MB/s of `bytes` each.
template <class Work> double bestRate(std::uint64_t bytes, Work&& work)
{
    // A start value longer than any real run, so the first run replaces it. Keeping the shortest
    // time gives the highest rate: 268,435,456 bytes in 0.2 s are 268.4 / 0.2 = 1342 MB/s, with a
    // megabyte of 1,000,000 bytes.
    double best = 1e9;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, seconds(std::chrono::steady_clock::now() - start));
    }
    return static_cast<double>(bytes) / 1e6 / best;
}

// Rates of the steps of one chunk, each over 64 MiB worth of chunks.
struct StepRates {
    double sha256 = 0;
    double sealOpen = 0;
    double base64Encode = 0;
    double base64Decode = 0;
};

StepRates measureSteps()
{
    constexpr std::size_t rounds = 256; // chunks of 256 KiB
    std::vector<std::uint8_t> data(zr::FileTransferManager::chunkSize);
    // A fixed seed gives the same bytes in each run. The state wraps at 32 bits, and its top byte
    // is used because the low bits of such a generator repeat after short periods.
    std::uint32_t state = 777;
    for (auto& byte : data) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    // The steps are all rated by these raw bytes, not by the longer Base64 text or sealed packet,
    // so their figures can be compared directly.
    const std::uint64_t bytes = std::uint64_t{rounds} * data.size();
    StepRates rates;
    rates.sha256 = bestRate(bytes, [&] {
        zr::crypto::Sha256Hasher hasher;
        for (std::size_t i = 0; i < rounds; ++i) {
            hasher.update(data);
        }
        hasher.finish();
    });
    std::string text;
    rates.base64Encode = bestRate(bytes, [&] {
        for (std::size_t i = 0; i < rounds; ++i) {
            text = zr::base64::encode(data);
        }
    });
    // Decodes the text left by the encoding runs above, so the two measurements cannot change
    // places.
    rates.base64Decode = bestRate(bytes, [&] {
        for (std::size_t i = 0; i < rounds; ++i) {
            if (!zr::base64::decode(text)) {
                die("base64");
            }
        }
    });
    // A whole chunk message as it goes over the wire, sealed by one side and opened by the other.
    const std::string chunk = zr::filechunk::encode(zr::Uuid::random(), 1, 2, data);
    // Two matching ends of one session. Packets are opened in the order they were sealed, one at a
    // time.
    auto [sealer, opener] = zr::test::sessionCipherPair();
    rates.sealOpen = bestRate(bytes, [&] {
        for (std::size_t i = 0; i < rounds; ++i) {
            const auto packet = sealer->seal(zr::SessionPayloadKind::fileChunk, zr::asBytes(chunk));
            if (opener->open(packet).payload.size() != chunk.size()) {
                die("open");
            }
        }
    });
    return rates;
}

} // namespace

int main()
{
    // The process id keeps runs that overlap from sharing a folder.
    const fs::path folder = fs::temp_directory_path() / ("zr-bench-transfer-" + std::to_string(::getpid()));
    fs::create_directories(folder / "downloads");
    const fs::path source = folder / "source.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::vector<char> block(1024 * 1024);
        std::uint32_t state = 12345;
        // 256 blocks of 1 MiB give the exact file size. A size that is no multiple of the block
        // would be overshot, and the receiver's byte count would no longer match. The generator's
        // state carries on from block to block.
        for (std::uint64_t written = 0; written < fileBytes; written += block.size()) {
            for (auto& byte : block) {
                state = state * 1664525U + 1013904223U;
                byte = static_cast<char>(state >> 24);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at zero, so the kernel picks a free one at bind and getsockname reads it
    // back. Listening starts before the fork, so the child inherits a socket that can already take
    // connections.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        die("listen");
    }
    const std::uint16_t port = ntohs(address.sin_port);
    // Made before the fork, so that each process gets its half of the same session without any
    // exchange of keys.
    auto [senderCipher, receiverCipher] = zr::test::sessionCipherPair();
    int report[2];
    if (::pipe(report) != 0) {
        die("pipe");
    }

    // Forks before either side creates its pool and main queue: a child process gets only the
    // calling thread, so threads started earlier would be missing there.
    const pid_t child = ::fork();
    if (child < 0) {
        die("fork");
    }
    if (child == 0) {
        ::close(report[0]);
        runReceiver(listener, std::move(receiverCipher), folder / "downloads", report[1]);
        // Leaves without exit handlers and without flushing the stdio buffers inherited from the
        // parent.
        std::_Exit(0);
    }
    ::close(report[1]);

    double transferBest = 1e9;
    {
        Side side(connectTo(port), std::move(senderCipher), folder / "sender-downloads");
        // Declared after the side and so destroyed before it, while the manager and the main queue
        // it subscribed to still exist.
        Finished finished(side.manager->items(), *side.mainQueue);
        for (int i = 0; i < repetitions; ++i) {
            // The clock starts before the offer, so the sender's own hashing of the file is part
            // of the time.
            const auto start = std::chrono::steady_clock::now();
            const auto result = side.manager->initiateSend(source);
            if (!std::holds_alternative<zr::Uuid>(result)) {
                std::fprintf(stderr, "send refused: %s\n", std::get<zr::Error>(result).description().c_str());
                return 1;
            }
            const auto item = finished.next();
            if (item.status != FileTransferItem::Status::completed) {
                std::fprintf(stderr, "sending failed: %s\n", item.errorMessage.value_or("?").c_str());
                return 1;
            }
            const double took = seconds(std::chrono::steady_clock::now() - start);
            std::fprintf(stderr, "transfer %d: %.3f s\n", i, took);
            transferBest = std::min(transferBest, took);
        }
        side.link->close();
    }

    double copyBest = 1e9;
    {
        const int fd = connectTo(port);
        std::vector<char> buffer(copyBuffer);
        for (int i = 0; i < repetitions; ++i) {
            const auto start = std::chrono::steady_clock::now();
            std::FILE* in = std::fopen(source.c_str(), "rb");
            std::size_t n = 0;
            while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
                writeAll(fd, buffer.data(), n);
            }
            std::fclose(in);
            char ack = 0;
            // Writing only fills socket buffers; the acknowledgement shows that the receiver has
            // the whole file written. Without this wait the copy would look faster than it is.
            if (::read(fd, &ack, 1) != 1) {
                die("ack");
            }
            const double took = seconds(std::chrono::steady_clock::now() - start);
            std::fprintf(stderr, "copy %d: %.3f s\n", i, took);
            copyBest = std::min(copyBest, took);
        }
        ::close(fd);
    }

    long figures[2] = {0, 0};
    // Blocks until the child reports. The parent has closed its own write end, so if the child
    // dies early the read returns zero and the run stops here instead of hanging.
    if (::read(report[0], figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) {
        die("report");
    }
    int status = 0;
    ::waitpid(child, &status, 0);

    // What one SHA-256 pass over the file costs here, read as the sender reads it; a transfer
    // makes two (sender and receiver), one after the other.
    const double hashRate = bestRate(fileBytes, [&] {
        zr::crypto::Sha256Hasher hasher;
        std::FILE* in = std::fopen(source.c_str(), "rb");
        std::vector<std::uint8_t> buffer(copyBuffer);
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
            hasher.update(zr::ByteView(buffer.data(), n));
        }
        std::fclose(in);
        hasher.finish();
    });
    // Turns the rate back into the seconds of the best pass: 268.4 MB at 1342 MB/s are 0.2 s.
    const double hashSeconds = static_cast<double>(fileBytes) / 1e6 / hashRate;
    // Only now, since the hash pass above still reads the source file.
    fs::remove_all(folder);
    const StepRates steps = measureSteps();

    const double megabytes = static_cast<double>(fileBytes) / 1e6;
    std::printf("file_transfer_MBps: %.1f MB/s\n", megabytes / transferBest);
    std::printf("socket_copy_MBps: %.1f MB/s\n", megabytes / copyBest);
    std::printf("sha256_pass_MBps: %.1f MB/s\n", megabytes / hashSeconds);
    std::printf("sha256_MBps: %.1f MB/s\n", steps.sha256);
    std::printf("chunk_seal_open_MBps: %.1f MB/s\n", steps.sealOpen);
    std::printf("base64_encode_MBps: %.1f MB/s\n", steps.base64Encode);
    std::printf("base64_decode_MBps: %.1f MB/s\n", steps.base64Decode);
    // Two passes in sequence halve the rate: at 0.2 s a pass the bound is 268.4 / 0.4 = 671 MB/s.
    std::printf("sha256_bound_MBps: %.1f MB/s\n", megabytes / (2 * hashSeconds));
    // Times are divided the other way round to give a ratio of speeds: a copy of 0.3 s against a
    // transfer of 0.6 s gives 0.5, half the speed of the socket.
    std::printf("file_transfer_vs_socket_ratio: %.3f\n", copyBest / transferBest);
    // 1 would mean a transfer that costs no more than its two hash passes; 0.4 s of hashing in a
    // transfer of 0.5 s gives 0.8.
    std::printf("file_transfer_vs_sha256_bound_ratio: %.3f\n", 2 * hashSeconds / transferBest);
    std::printf("receiver_idle_rss: %.1f MiB\n", static_cast<double>(figures[0]) / 1024.0);
    std::printf("receiver_peak_rss_above_idle: %.1f MiB\n", static_cast<double>(figures[1] - figures[0]) / 1024.0);
    return 0;
}
