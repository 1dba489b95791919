/*
 * Runs two FileTransferManager objects against each other over a sealed loopback link and checks
 * what they publish, send and save. setUp() wires a Peer so that outgoing payloads are recorded
 * and then given to the link, while incoming ones go to the manager and are then recorded. Other
 * threads fill these records under the peer's mutex, so tests poll them until a condition holds.
 * GatedQueue and the link's hold() freeze a transfer at a chosen stage, and hand-built messages
 * sent straight through the link stand for a misbehaving peer. The last tests compare the
 * filechunk functions with the general JSON code.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "Platform/OpenSslCrypto.h"
#include "Support/SerialQueue.h"
#include "Support/Text.h"
#include "Transfer/FileChunkCodec.h"
#include "Transfer/FileTransferError.h"
#include "Transfer/FileTransferManager.h"
#include "support/Loopback.h"
#include "support/SealedLink.h"
#include "support/Sync.h"
#include "support/TempDir.h"

namespace zr {
namespace {

namespace fs = std::filesystem;
using Status = FileTransferItem::Status;
using Kind = SessionPayloadKind;
// The chunk test below expects 600,000 bytes to split into 262,144 + 262,144 + 75,712, so a full
// chunk is 262,144 bytes. Sizes written as multiples of this constant land exactly on a chunk
// boundary.
constexpr std::size_t chunk = FileTransferManager::chunkSize;

// One of the manager's queues, which a test can stop: the file queue, to catch a transfer
// before its offer; the receive queue, to keep received chunks waiting there.
class GatedQueue final : public TaskQueue {
public:
    explicit GatedQueue(std::shared_ptr<TaskQueue> inner) : inner_(std::move(inner)) { }

    // The flag is tested and the task forwarded under one lock, so a task posted during resume()
    // can't get ahead of those that were waiting. The inner queue must not run a task from within
    // its own post(): if that task posted here again, it would lock mutex_ twice.
    void post(Task task) override
    {
        std::lock_guard lock(mutex_);
        if (paused_) {
            waiting_.push_back(std::move(task));
        } else {
            inner_->post(std::move(task));
        }
    }
    // Tasks end up running on the inner queue, held back or not, so that queue is the one to ask.
    bool isCurrent() const override { return inner_->isCurrent(); }

    // Stops tasks posted from now on. Those already handed to the inner queue still run, so a test
    // that wants to catch a piece of work must pause before causing it.
    void pause()
    {
        std::lock_guard lock(mutex_);
        paused_ = true;
    }
    // Passes the waiting tasks on in the order they were posted. Without a pause before it the
    // deque is empty and nothing happens, which lets TearDown() call it whatever the test did.
    void resume()
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
        for (auto& task : waiting_) {
            inner_->post(std::move(task));
        }
        waiting_.clear();
    }
    // Returns once everything posted before has run.
    void drain()
    {
        // Tasks held back by pause() are not in the inner queue yet, so they are not waited for:
        // call resume() first.
        runSync(*inner_, [] {});
    }

private:
    std::shared_ptr<TaskQueue> inner_;
    // Guards paused_ and waiting_, and keeps the order of tasks between post() and resume().
    std::mutex mutex_;
    bool paused_ = false;
    std::deque<Task> waiting_;
};

struct Payload {
    Kind kind;
    // A copy of the payload's text, made before the bytes are moved on to the link.
    std::string json;
};

// One peer: a manager on one end of a sealed loopback session, with everything it sends and
// receives recorded.
struct Peer {
    fs::path downloads;
    std::shared_ptr<test::SealedEndpoint> link;
    std::shared_ptr<GatedQueue> files;
    std::shared_ptr<GatedQueue> receives;
    std::shared_ptr<FileTransferManager> manager;
    Subscription subscription;

    // Guards items, sent and received, which are filled from queue threads while the test thread
    // reads them. It is mutable so that the const readers can lock it.
    mutable std::mutex mutex;
    std::vector<FileTransferItem> items; // the latest published list
    // Filled before the link gets the payload, so a payload that hold() keeps back already counts
    // as sent.
    std::vector<Payload> sent;
    std::vector<Payload> received; // after the manager handled each

    std::vector<Payload> sentOf(Kind kind) const { return filter(sent, kind); }
    std::vector<Payload> receivedOf(Kind kind) const { return filter(received, kind); }
    // Returns a copy made under the lock, so later updates don't alter what the caller holds. An
    // id that hasn't been published yet gives nullopt.
    std::optional<FileTransferItem> item(Uuid id) const
    {
        std::lock_guard lock(mutex);
        for (const auto& item : items) {
            if (item.id == id) {
                return item;
            }
        }
        return std::nullopt;
    }
    std::vector<FileTransferItem> list() const
    {
        std::lock_guard lock(mutex);
        return items;
    }

private:
    // The callers pass a reference to sent or received without holding the lock. That works
    // because the vector is not looked into until the lock is taken here.
    std::vector<Payload> filter(const std::vector<Payload>& from, Kind kind) const
    {
        std::lock_guard lock(mutex);
        std::vector<Payload> out;
        for (const auto& payload : from) {
            if (payload.kind == kind) {
                out.push_back(payload);
            }
        }
        return out;
    }
};

// Makes repeatable content: the same size and seed give the same bytes, and a shorter size gives a
// prefix of a longer one. Without the i >> 12 term the bytes would repeat every 256, and two
// swapped chunks would look the same. With seed 7, byte 0 is 7, byte 1 is 138 and byte 4096 is 8.
// One chunk spans 64 steps of 4096, so neighbouring chunks differ by 64 at each position.
Bytes filePattern(std::size_t size, std::uint8_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed + (i >> 12)) & 0xFF);
    }
    return bytes;
}

// Replaces a file of the same name. The stream closes on return, so the content is on disk before
// the caller sends the file.
void writeFile(const fs::path& path, ByteView bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const fs::path& path)
{
    // A file that can't be opened yields no characters, so the result is empty and a comparison
    // with real content fails without an exception.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string sha256Hex(ByteView bytes)
{
    return hexString(crypto::sha256(bytes));
}

// Every name in a folder, hidden ones included.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    // With an error_code, a folder that doesn't exist gives an empty list instead of an exception.
    // Tests can thus look at a download folder that may not have been created.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to let tests compare whole lists.
    std::ranges::sort(names);
    return names;
}

std::string lowercase(std::string text)
{
    for (auto& c : text) {
        // tolower() is undefined for negative values other than EOF, and char may be signed, hence
        // the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string encode(const json::Json& message)
{
    return json::dump(message);
}

// Fixture with two peers that share one pool and one main queue. A test that needs other size
// limits sets controllerLimit or hostLimit before connect(), because setUp() copies the value into
// the manager's provider and later changes have no effect. The test body has to call connect()
// itself; until then the peers' links and managers are null.
class FileTransferTest : public ::testing::Test {
protected:
    // Takes the peers apart in an order that leaves no callback running. Sending and frame
    // handling are switched off and the link is closed, then an empty task on the transport's
    // queue waits out a callback already under way there. After that the file queue is released
    // and drained, so work a test held back has run while the manager still exists. A peer that
    // was never connected has a null link and is passed over.
    void TearDown() override
    {
        // Nothing may reach a peer's records once the test is over.
        for (auto* peer : {&controller, &host}) {
            if (peer->link) {
                EXPECT_EQ(peer->link->openFailures(), 0U);
                // A connection queue may be waiting for room on a stopped receive queue.
                peer->receives->resume();
                peer->manager->setSendPayload(nullptr);
                peer->link->transport()->setOnFrame(nullptr);
                peer->link->close();
                runSync(*peer->link->transport()->queue(), [] {});
                peer->files->resume();
                peer->files->drain();
            }
        }
        // Lists already on their way to the main queue are published while both subscriptions
        // still stand; after that the subscriptions can go.
        flushMainQueue();
        controller.subscription.reset();
        host.subscription.reset();
    }

    // Connects the two peers; the host's downloads go to `hostDownloads` when given.
    void connect(std::optional<fs::path> hostDownloads = std::nullopt)
    {
        auto sockets = test::socketPair(pool);
        auto [controllerLink, hostLink] = test::sealedPair(std::move(sockets.first), std::move(sockets.second), pool);
        setUp(controller, controllerLink, controllerDir.path() / "Downloads", controllerLimit);
        setUp(host, hostLink, hostDownloads.value_or(hostDir.path() / "Downloads"), hostLimit);
    }

    // Builds one end of the session. Recording, payload handling and the item subscription are in
    // place before link->start() at the end, so the first message that arrives finds its handler.
    void setUp(Peer& peer, std::shared_ptr<test::SealedEndpoint> link, fs::path downloads, std::uint64_t limit)
    {
        peer.downloads = std::move(downloads);
        peer.link = std::move(link);
        peer.files = std::make_shared<GatedQueue>(SerialQueue::create("com.aldermoor.zrremote.test.files", pool));
        peer.receives = std::make_shared<GatedQueue>(std::make_shared<ThreadedMainQueue>());
        peer.manager = FileTransferManager::create({
            .mainQueue = mainQueue,
            .destinationDirectory = peer.downloads,
            .maxFileSizeBytesProvider = [limit] { return limit; },
            .fileQueue = peer.files,
            .receiveQueue = peer.receives,
            .clock = nullptr,
        });
        // The inner block releases the mutex before the payload goes to the link. Whatever the
        // link does in that call, it can't block on the peer's records because of this thread.
        peer.manager->setSendPayload([&peer, sender = peer.link->sender()](Kind kind, Bytes payload, PayloadSent sent) {
            {
                std::lock_guard lock(peer.mutex);
                peer.sent.push_back({kind, std::string(asText(payload))});
            }
            sender(kind, std::move(payload), std::move(sent));
        });
        peer.link->setOnPayload([&peer](Kind kind, Bytes payload) {
            // The manager handles the payload before it is recorded, so an entry in received means
            // that handlePayload() has returned. If the manager makes the connection queue wait
            // for room, the entry is missing for that long, and the hold-back test below depends
            // on this.
            peer.manager->handlePayload(kind, payload);
            std::lock_guard lock(peer.mutex);
            peer.received.push_back({kind, std::string(asText(payload))});
        });
        // Subscribes on the main queue, where the lists are published, so no list can arrive
        // halfway through. Each callback brings the whole list and replaces the former copy.
        runSync(*mainQueue, [&peer] {
            peer.subscription = peer.manager->items().subscribe([&peer](const std::vector<FileTransferItem>& items) {
                std::lock_guard lock(peer.mutex);
                peer.items = items;
            });
        });
        peer.link->start();
    }

    // A refusal is recorded as a failure but doesn't stop the test; the caller then gets a default
    // Uuid. Tests that expect a refusal call initiateSend() themselves.
    Uuid send(Peer& from, const fs::path& file)
    {
        auto result = from.manager->initiateSend(file);
        if (const auto* error = std::get_if<Error>(&result)) {
            ADD_FAILURE() << "send refused: " << error->description();
            return Uuid();
        }
        return std::get<Uuid>(result);
    }

    // Waits for exactly this status. A transfer that ends in another one uses up the whole wait,
    // and the failure message then names the status it has. The item is read again afterwards, so
    // the result can be newer than the one that met the condition. If there is no item, a default
    // one is returned and the caller's checks fail on it.
    FileTransferItem waitFor(const Peer& peer, Uuid id, Status status)
    {
        const bool reached = test::eventually([&] {
            const auto item = peer.item(id);
            return item && item->status == status;
        });
        const auto item = peer.item(id);
        EXPECT_TRUE(reached) << "status is " << (item ? std::string(rawValue(item->status)) : "absent");
        return item.value_or(FileTransferItem{});
    }

    void waitUntil(const std::function<bool()>& condition, const char* what)
    {
        EXPECT_TRUE(test::eventually(condition)) << what;
    }

    // Main-queue changes asked for so far have been published.
    void flushMainQueue()
    {
        runSync(*mainQueue, [] {});
    }

    // Using a name again overwrites the earlier source file, so an earlier send of that name must
    // be done reading it.
    fs::path sourceFile(const std::string& name, ByteView content)
    {
        const fs::path path = sources.path() / name;
        writeFile(path, content);
        return path;
    }

    // An item that hasn't been published counts as not ended, so this can be polled straight after
    // a send.
    static bool ended(const Peer& peer, Uuid id)
    {
        const auto item = peer.item(id);
        return item && item->isFinished();
    }

    // How many of the files the host saved whole.
    template <typename Files> std::size_t delivered(const Files& files) const
    {
        // Takes a vector of pairs or a map, since both give the id as first and the content as
        // second. A completed status is not enough: the bytes on disk must match too.
        return static_cast<std::size_t>(std::ranges::count_if(files, [&](const auto& file) {
            const auto item = host.item(file.first);
            return item && item->status == Status::completed && item->savedPath
                && readFile(*item->savedPath) == file.second;
        }));
    }

    // A real file from the controller arrives intact: the session still works.
    void expectSessionStillWorks()
    {
        // chunk + 5 bytes need two messages, one full and one short. The file stays in the host's
        // download folder as still-works.bin, so checks for an empty folder have to come before
        // this call.
        const Bytes content = filePattern(chunk + 5, 99);
        const auto id = send(controller, sourceFile("still-works.bin", content));
        const auto received = waitFor(host, id, Status::completed);
        ASSERT_TRUE(received.savedPath.has_value());
        EXPECT_EQ(readFile(*received.savedPath), content);
        waitFor(controller, id, Status::completed);
    }

    // Declared first and therefore destroyed last, after the queues and links that were created on
    // it.
    IoPool pool{2};
    std::shared_ptr<ThreadedMainQueue> mainQueue = std::make_shared<ThreadedMainQueue>();
    test::TempDir sources;
    test::TempDir controllerDir;
    test::TempDir hostDir;
    // 2 to the power 40 bytes, far more than these tests send, so the limits matter just where a
    // test lowers them.
    std::uint64_t controllerLimit = 1ULL << 40;
    std::uint64_t hostLimit = 1ULL << 40;
    Peer controller;
    Peer host;
};

TEST_F(FileTransferTest, SendsFilesOfEverySizeBothWays)
{
    connect();
    struct Case {
        std::size_t size;
        std::size_t chunks;
    };
    // The chunk count is the size divided by the chunk size, rounded up: exactly one chunk gives 1
    // and 3 * chunk + 7 gives 4. An empty file gives 0, so it has to complete without a chunk
    // message.
    const Case cases[] = {{0, 0}, {1, 1}, {1000, 1}, {chunk, 1}, {3 * chunk + 7, 4}};
    for (const bool fromController : {true, false}) {
        Peer& sender = fromController ? controller : host;
        Peer& receiver = fromController ? host : controller;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(fromController ? "controller to host, " : "host to controller, ")
                + std::to_string(c.size) + " bytes");
            const Bytes content = filePattern(c.size, static_cast<std::uint8_t>(c.size));
            const std::string name = "file-" + std::to_string(c.size) + ".bin";
            // The records grow over all cases of the test, so each case counts from where the one
            // before it stopped.
            const std::size_t chunksBefore = receiver.receivedOf(Kind::fileChunk).size();
            const auto id = send(sender, sourceFile(name, content));

            const auto received = waitFor(receiver, id, Status::completed);
            EXPECT_EQ(received.direction, FileTransferItem::Direction::receive);
            EXPECT_EQ(received.fileName, name);
            EXPECT_EQ(received.fileSize, c.size);
            EXPECT_EQ(received.sha256Hex, sha256Hex(content));
            EXPECT_EQ(received.progress, 1.0);
            ASSERT_EQ(received.savedPath, (receiver.downloads / name).string());
            EXPECT_EQ(readFile(*received.savedPath), content);

            const auto sent = waitFor(sender, id, Status::completed);
            EXPECT_EQ(sent.direction, FileTransferItem::Direction::send);
            EXPECT_EQ(sent.sha256Hex, sha256Hex(content));
            EXPECT_EQ(sent.progress, 1.0);
            EXPECT_FALSE(sent.errorMessage.has_value());
            // The receiver may publish completion before its last chunk is recorded, because
            // recording follows handlePayload(). So the test waits for at least the expected
            // number, and the exact comparison after it catches one chunk too many.
            waitUntil([&] { return receiver.receivedOf(Kind::fileChunk).size() - chunksBefore >= c.chunks; },
                "chunks missing");
            EXPECT_EQ(receiver.receivedOf(Kind::fileChunk).size() - chunksBefore, c.chunks);
            // The newest transfer heads the list.
            EXPECT_EQ(sender.list().front().id, id);
        }
        // Nothing half-written is left behind.
        for (const auto& name : namesIn(receiver.downloads)) {
            // A partial file is named ".zrpart_" plus the transfer's id, so a leading dot gives it
            // away.
            EXPECT_FALSE(name.starts_with(".")) << name;
        }
    }
}

TEST_F(FileTransferTest, ChunksCarryIndexesTotalsAndBase64)
{
    connect();
    const Bytes content = filePattern(600'000, 7);
    const auto id = send(controller, sourceFile("three.bin", content));
    waitFor(controller, id, Status::completed);
    waitUntil([&] { return host.receivedOf(Kind::fileChunk).size() >= 3; }, "chunks missing");
    const auto chunks = host.receivedOf(Kind::fileChunk);
    ASSERT_EQ(chunks.size(), 3U);
    // Two full chunks make 524,288 bytes, which leaves 75,712 of the 600,000 for the third.
    const std::size_t lengths[] = {262'144, 262'144, 75'712};
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto message = json::decode<FileChunkMessage>(chunks[i].json);
        EXPECT_EQ(message.transferID, id);
        EXPECT_EQ(message.chunkIndex, i);
        EXPECT_EQ(message.totalChunks, 3U);
        EXPECT_EQ(message.decodedData()->size(), lengths[i]);
    }
    const auto offer = json::decode<FileOfferMessage>(host.receivedOf(Kind::fileOffer).at(0).json);
    EXPECT_EQ(offer.mimeType, "application/octet-stream");
    EXPECT_EQ(offer.fileSize, 600'000U);
    EXPECT_EQ(offer.sha256Hex, sha256Hex(content));
}

TEST_F(FileTransferTest, KeepsOnlyAFewChunksInFlight)
{
    connect();
    // A held chunk is counted but goes no further, so the sender gets no word that it was sent and
    // its window stays full.
    controller.link->hold([](Kind kind, ByteView) { return kind == Kind::fileChunk; });
    // The file needs more chunks than the window holds, or the sender would run out of data before
    // reaching the bound.
    const Bytes content = filePattern(12 * chunk, 3);
    const auto id = send(controller, sourceFile("big.bin", content));
    waitUntil([&] { return controller.link->heldCount() == FileTransferManager::chunksInFlight; },
        "the sender did not fill its window");
    // Everything the sender had queued has run: with no chunk reported sent, it reads no more.
    controller.files->drain();
    // The wait above ends the moment the window is full. A sender that read on past it would be
    // noticed here, once its queue has drained.
    EXPECT_EQ(controller.link->heldCount(), FileTransferManager::chunksInFlight);
    EXPECT_EQ(controller.sentOf(Kind::fileChunk).size(), FileTransferManager::chunksInFlight);
    controller.link->releaseHeld();
    const auto received = waitFor(host, id, Status::completed);
    EXPECT_EQ(readFile(*received.savedPath), content);
}

TEST_F(FileTransferTest, NeverReplacesAFileThatIsThere)
{
    connect();
    fs::create_directories(host.downloads);
    const Bytes existing = toBytes("keep me");
    writeFile(host.downloads / "report.pdf", existing);

    struct Case {
        std::string name;
        std::string savedAs;
    };
    // The cases build on one another. The existing report.pdf pushes the first arrival to (1), and
    // that one pushes the next to (2). Makefile is free at first, so it keeps its name once and
    // then gets a number, which goes at the end as there is no extension.
    const Case cases[] = {
        {"report.pdf", "report (1).pdf"},
        {"report.pdf", "report (2).pdf"},
        {"Makefile", "Makefile"},
        {"Makefile", "Makefile (1)"},
    };
    std::size_t reports = 0;
    for (const auto& c : cases) {
        // Each case has content of its own, so a file written over another would show up as wrong
        // bytes and not just as a missing name.
        const Bytes content = toBytes("new " + c.savedAs);
        const auto id = send(controller, sourceFile(c.name, content));
        const auto received = waitFor(host, id, Status::completed);
        EXPECT_EQ(received.savedPath, (host.downloads / c.savedAs).string());
        // The row names the file as saved, not as offered.
        EXPECT_EQ(received.fileName, c.savedAs);
        EXPECT_EQ(readFile(host.downloads / c.savedAs), content);
        ++reports;
        // Waits for exactly as many reports as there were sends, so back() below is the report for
        // this case and not the one before.
        waitUntil([&] { return controller.receivedOf(Kind::fileComplete).size() == reports; }, "no report");
        const auto complete = json::decode<FileCompleteMessage>(controller.receivedOf(Kind::fileComplete).back().json);
        EXPECT_EQ(complete.savedFileName, c.savedAs);
    }
    EXPECT_EQ(readFile(host.downloads / "report.pdf"), existing);
}

TEST(FileTransferNames, SanitizesPeerSuppliedNames)
{
    // The fraction is dropped and not rounded: 1,700,000,000.9 gives a fallback name ending in
    // 1700000000.
    const Date now = Date::fromSecondsSince1970(1'700'000'000.9);
    const std::string fallback = "zr_remote_file_1700000000";
    std::string accented;
    std::string decomposed;
    std::string thumbs;
    for (int i = 0; i < 150; ++i) {
        accented += "\xC3\xA9"; // é, two bytes
    }
    for (int i = 0; i < 100; ++i) {
        decomposed += "e\u0301"; // é as e and its accent, one character of three bytes
    }
    for (int i = 0; i < 40; ++i) {
        thumbs += "\U0001F44D\U0001F3FD"; // a thumb with its skin tone, one character of eight bytes
    }
    struct Case {
        std::string offered;
        std::string expected;
    };
    // Just the last path component counts, and a name with nothing usable left becomes the
    // fallback. The long cases work out against 255 bytes. 300 x with ".pdf" keep 251 x, as 251 +
    // 4 = 255. The accented name stops at 254, since byte 255 would be half a letter. The
    // decomposed letters have 251 bytes left beside ".txt", and 251 / 3 gives 83 whole characters;
    // the thumbs get 251 / 8 = 31. An overlong part after the dot, as in "a.bbb...", is cut like
    // the rest of the name.
    const Case cases[] = {
        {"../../secret/plan.pdf", "plan.pdf"},
        {"/etc/passwd", "passwd"},
        {"a\\b.txt", "a_b.txt"},
        {"folder/", "folder"},
        {"   ", fallback},
        {"", fallback},
        {".", fallback},
        {"..", fallback},
        {"/", fallback},
        // A leading dot stays: the sender's ".env" is saved as ".env".
        {".bashrc", ".bashrc"},
        {".env", ".env"},
        {". . hidden.txt", ". . hidden.txt"},
        {"...", "..."},
        {"a/..", fallback},
        {"../", fallback},
        // Never the name of a partial file of the receiver's own.
        {".zrpart_6F9619FF-8B86-D011-B42D-00C04FC964FF", "_zrpart_6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {std::string("a\0b.txt", 7), "ab.txt"},
        {"  report.pdf \n", "report.pdf"},
        {"line\nbreak\t.txt", "line_break_.txt"},
        // Cut to the file system's 255 bytes with the whole extension kept.
        {std::string(300, 'x') + ".pdf", std::string(251, 'x') + ".pdf"},
        {std::string(293, 'x') + ".tar.gz", std::string(248, 'x') + ".tar.gz"},
        {std::string(290, 'x') + ".pkg.tar.zst", std::string(243, 'x') + ".pkg.tar.zst"},
        {"backup 2024.05" + std::string(290, 'x') + ".tar.gz", "backup 2024.05" + std::string(234, 'x') + ".tar.gz"},
        {"a." + std::string(300, 'b'), "a." + std::string(253, 'b')},
        {accented, accented.substr(0, 254)},
        {decomposed + ".txt", decomposed.substr(0, 83 * 3) + ".txt"},
        {thumbs + ".png", thumbs.substr(0, 31 * 8) + ".png"},
        {"Ảnh chụp.png", "Ảnh chụp.png"},
        // Format and bidirectional control characters go: the name reads as it is.
        {"\u202Etxt.exe", "txt.exe"},
        {"invoice\u2066\u2067\u2068\u2069\u202A\u202B\u202C\u202D\u200E\u200F.pdf", "invoice.pdf"},
        {"zero\u200Bwidth\u200D\uFEFF\u00AD.txt", "zerowidth.txt"},
        {"c1\u0085control.txt", "c1_control.txt"},
        {"\u202E.bashrc", ".bashrc"},
        {"\u202E\u200F\u2066\u061C", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        const auto safe = FileTransferManager::sanitizeFileName(c.offered, now);
        // The checks that follow hold for any result, whatever the table says: within the byte
        // limit, valid UTF-8, not a folder reference, no slash and no ASCII control character.
        EXPECT_EQ(safe, c.expected);
        EXPECT_LE(safe.size(), FileTransferManager::maxFileNameBytes);
        EXPECT_TRUE(isValidUtf8(safe));
        EXPECT_NE(safe, ".");
        EXPECT_NE(safe, "..");
        EXPECT_FALSE(std::ranges::any_of(safe, [](char letter) {
            // Where char is signed, the bytes of a multi-byte letter are negative and would pass
            // for control characters, so they are compared as unsigned.
            const auto byte = static_cast<unsigned char>(letter);
            return letter == '/' || byte < 0x20 || byte == 0x7F;
        }));
    }

    // The number goes before the last extension alone, hence "archive.tar (2).gz". A dot at the
    // very start or end doesn't make an extension. " (2)" takes four bytes, so a name of 251 x and
    // ".pdf" drops four x to stay at 255: 247 + 4 + 4.
    const std::pair<std::string, std::string> numbered[] = {
        {"report.pdf", "report (2).pdf"},
        {"Makefile", "Makefile (2)"},
        {"archive.tar.gz", "archive.tar (2).gz"},
        {"trailing.", "trailing. (2)"},
        {".env", ".env (2)"},
        // Still within the file system's limit: the part before the extension gives way.
        {std::string(251, 'x') + ".pdf", std::string(247, 'x') + " (2).pdf"},
        {"a." + std::string(253, 'b'), std::string("a.") + std::string(249, 'b') + " (2)"},
    };
    for (const auto& [name, expected] : numbered) {
        EXPECT_EQ(FileTransferManager::numberedFileName(name, 2), expected);
    }
}

TEST_F(FileTransferTest, SavesAHostileNameInsideTheDownloadFolder)
{
    connect();
    const Bytes content = toBytes("payload");
    const Uuid id = Uuid::random();
    // The offer goes straight through the link and names a path that climbs two folders up. The
    // controller's manager knows nothing of this transfer, so the host's behaviour is tested
    // alone.
    controller.link->send(Kind::fileOffer,
        toBytes(encode(FileOfferMessage{.transferID = id,
            .fileName = "../../escape.txt",
            .fileSize = content.size(),
            .sha256Hex = sha256Hex(content),
            .mimeType = "application/octet-stream"}
                           .toJson())),
        nullptr);
    controller.link->send(Kind::fileChunk, toBytes(encode(FileChunkMessage(id, 0, 1, content).toJson())), nullptr);
    const auto received = waitFor(host, id, Status::completed);
    EXPECT_EQ(received.savedPath, (host.downloads / "escape.txt").string());
    // hostDir held nothing but the download folder, so a file written one level up would appear in
    // this list. The next line looks two levels up, where the offered name points.
    EXPECT_EQ(namesIn(host.downloads.parent_path()), std::vector<std::string>{"Downloads"});
    EXPECT_FALSE(fs::exists(host.downloads / ".." / ".." / "escape.txt"));
}

// Cancelling at each stage, from either side.
enum class Stage { hashing, offered, streaming, finished };
struct CancelCase {
    const char* name;
    Stage stage;
    // The controller is the sender in these cases, so false means that the host cancels.
    bool bySender;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CancelCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const CancelCase& c, std::ostream* out)
{
    *out << c.name;
}

class FileTransferCancelTest : public FileTransferTest, public ::testing::WithParamInterface<CancelCase> { };

// The hashing and finished stages return from inside the switch, because there the peer must not
// hear of the cancel. The offered and streaming stages go on to the shared checks below it, which
// expect one cancel message and an empty download folder.
TEST_P(FileTransferCancelTest, EndsBothSidesAndLeavesNoFile)
{
    const auto& c = GetParam();
    connect();
    const Bytes content = filePattern(10 * chunk, 11);
    const fs::path file = sourceFile("cancel.bin", content);
    Peer& canceller = c.bySender ? controller : host;
    Peer& other = c.bySender ? host : controller;
    const auto tempFile = [&](Uuid id) { return host.downloads / (".zrpart_" + id.string()); };

    Uuid id;
    switch (c.stage) {
    case Stage::hashing: {
        // With the file queue stopped, send() still returns an id but the work towards the offer
        // waits. The cancel is therefore in place before that work starts, and draining after
        // resume() gives a wrong offer the time to show up.
        controller.files->pause();
        id = send(controller, file);
        controller.manager->cancelTransfer(id);
        controller.files->resume();
        controller.files->drain();
        EXPECT_TRUE(controller.sentOf(Kind::fileOffer).empty()) << "offered after the cancel";
        EXPECT_TRUE(controller.sentOf(Kind::fileCancel).empty()) << "the peer never knew of it";
        EXPECT_FALSE(waitFor(controller, id, Status::cancelled).errorMessage.has_value());
        return;
    }
    case Stage::offered: {
        // The host has accepted, but the acceptance has not reached the controller yet.
        host.link->hold([](Kind kind, ByteView) { return kind == Kind::fileAccept; });
        id = send(controller, file);
        // The host makes its partial file before its acceptance goes out, so with the acceptance
        // held the file must already exist.
        waitUntil([&] { return host.link->heldCount() == 1; }, "no acceptance");
        EXPECT_TRUE(fs::exists(tempFile(id)));
        canceller.manager->cancelTransfer(id);
        waitFor(other, id, Status::cancelled);
        // The late acceptance is ignored: nothing is streamed, the item stays cancelled.
        host.link->releaseHeld();
        waitUntil([&] { return controller.receivedOf(Kind::fileAccept).size() == 1; }, "acceptance not delivered");
        // Lets any work that the late acceptance may have started run to its end, so that finding
        // no chunk afterwards means something.
        controller.files->drain();
        EXPECT_TRUE(controller.sentOf(Kind::fileChunk).empty());
        break;
    }
    case Stage::streaming: {
        // Two chunks through, the next ones held on the way.
        auto passed = std::make_shared<std::atomic<int>>(0);
        // The kind is tested first, so other messages don't advance the counter. Chunks 1 and 2
        // pass and the third is the first to be held. The counter sits behind a shared_ptr so that
        // copies of the predicate count together.
        controller.link->hold([passed](Kind kind, ByteView) { return kind == Kind::fileChunk && ++*passed > 2; });
        id = send(controller, file);
        waitUntil([&] { return controller.link->heldCount() == FileTransferManager::chunksInFlight; },
            "the stream did not start");
        // One of ten chunks gives a progress of 0.1 and two give 0.2, so a threshold of 0.15 waits
        // until both chunks let through have been written.
        waitUntil([&] { return host.item(id) && host.item(id)->progress > 0.15; }, "no chunk written");
        EXPECT_TRUE(fs::exists(tempFile(id)));
        canceller.manager->cancelTransfer(id);
        waitFor(other, id, Status::cancelled);
        // Chunks that arrive after the cancel are dropped and write nothing.
        controller.link->releaseHeld();
        // By now the controller knows of the cancel, so this number should be final. The host has
        // to receive exactly that many, and it is compared again after the file queue has drained.
        const std::size_t sentChunks = controller.sentOf(Kind::fileChunk).size();
        waitUntil([&] { return host.receivedOf(Kind::fileChunk).size() == sentChunks; }, "chunks not delivered");
        controller.files->drain();
        EXPECT_EQ(controller.sentOf(Kind::fileChunk).size(), sentChunks) << "streamed on after the cancel";
        break;
    }
    case Stage::finished: {
        id = send(controller, file);
        waitFor(host, id, Status::completed);
        waitFor(controller, id, Status::completed);
        canceller.manager->cancelTransfer(id);
        // A wrong change of status would be published on the main queue, so it is given the chance
        // to arrive before the status is checked.
        flushMainQueue();
        EXPECT_EQ(canceller.item(id)->status, Status::completed);
        EXPECT_TRUE(canceller.sentOf(Kind::fileCancel).empty());
        EXPECT_EQ(readFile(host.downloads / "cancel.bin"), content);
        return;
    }
    }
    flushMainQueue();
    const auto mine = canceller.item(id);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status, Status::cancelled);
    EXPECT_FALSE(mine->errorMessage.has_value());
    // The two sides end differently on purpose: the one that cancelled shows no error, while the
    // other shows the reason it was sent.
    EXPECT_EQ(other.item(id)->errorMessage, "Cancelled by user");
    EXPECT_EQ(canceller.sentOf(Kind::fileCancel).size(), 1U);
    // Has to come before expectSessionStillWorks(), which leaves a file in this folder.
    EXPECT_TRUE(namesIn(host.downloads).empty()) << "a partial or saved file remains";
    expectSessionStillWorks();
}

// There is no receiver case for the hashing stage, because the host hasn't been offered anything
// by then and has no transfer to cancel. The names become part of the test names, so they must be
// plain letters and digits, and unique.
INSTANTIATE_TEST_SUITE_P(AtEachStage, FileTransferCancelTest,
    ::testing::Values(CancelCase{"SenderWhileHashing", Stage::hashing, true},
        CancelCase{"SenderWhileOffered", Stage::offered, true},
        CancelCase{"ReceiverWhileOffered", Stage::offered, false},
        CancelCase{"SenderWhileStreaming", Stage::streaming, true},
        CancelCase{"ReceiverWhileStreaming", Stage::streaming, false},
        CancelCase{"SenderWhenFinished", Stage::finished, true},
        CancelCase{"ReceiverWhenFinished", Stage::finished, false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Bad input from the peer: the transfer fails with a clear error, no file is left, and the
// session goes on.
struct BadInputCase {
    const char* name;
    // Given the id as an argument, because each run draws a random one. The messages are sent in
    // this order without waiting for answers.
    std::function<std::vector<Payload>(Uuid id)> messages;
    // If both this and refusal are empty, the input must be dropped: the host has no item for it,
    // and the session goes on.
    std::optional<std::string> failure; // the host item's error and the report to the peer
    std::optional<std::string> refusal; // the offer is refused with this reason
};

// The caller gives the size and hash, so they can disagree with the chunks that follow. The name
// is fixed, which is why a transfer that does succeed is saved as bad.bin.
std::string offer(Uuid id, std::uint64_t size, const std::string& sha)
{
    return encode(
        FileOfferMessage{.transferID = id, .fileName = "bad.bin", .fileSize = size, .sha256Hex = sha, .mimeType = "x"}
            .toJson());
}

std::string chunkOf(Uuid id, std::uint32_t index, std::uint32_t total, ByteView data)
{
    return encode(FileChunkMessage(id, index, total, data).toJson());
}

// Equals the first ten bytes of filePattern(20, 1), as the seed is the same.
const Bytes ten = filePattern(10, 1);

// Where a failure is expected, the offer itself is acceptable and a later chunk spoils the
// transfer. Where a refusal is expected, the offer is the bad message and no chunk follows.
const BadInputCase badInputs[] = {
    {"ChunkOutOfOrder",
        [](Uuid id) {
            // A file of two chunks whose second one, index 1, arrives when index 0 is due.
            const Bytes two = filePattern(2 * chunk, 2);
            return std::vector<Payload>{{Kind::fileOffer, offer(id, two.size(), sha256Hex(two))},
                {Kind::fileChunk, chunkOf(id, 1, 2, ByteView(two).subspan(chunk))}};
        },
        "File chunk out of order", std::nullopt},
    {"ChunkBeyondTheOfferedSize",
        [](Uuid id) {
            // The chunk carries 20 bytes although 10 were offered, so it must fail on its size
            // before the hash comes into play.
            return std::vector<Payload>{{Kind::fileOffer, offer(id, 10, sha256Hex(ten))},
                {Kind::fileChunk, chunkOf(id, 0, 1, filePattern(20, 1))}};
        },
        "File chunk goes beyond the offered size", std::nullopt},
    {"BadBase64",
        [](Uuid id) {
            FileChunkMessage bad(id, 0, 1, ten);
            // Set after construction, because the constructor encodes its data properly. The
            // asterisk isn't in the Base64 alphabet, while the message remains well-formed JSON.
            bad.dataBase64 = "AAA*";
            return std::vector<Payload>{
                {Kind::fileOffer, offer(id, 10, sha256Hex(ten))}, {Kind::fileChunk, encode(bad.toJson())}};
        },
        "Invalid Base64 in file chunk", std::nullopt},
    {"ChunkThatDoesNotDecode",
        [](Uuid id) {
            // The chunk is written by hand to carry a negative index. Its transfer id is still
            // readable, and the test expects the failure to be pinned on that transfer.
            return std::vector<Payload>{{Kind::fileOffer, offer(id, 10, sha256Hex(ten))},
                {Kind::fileChunk,
                    R"({"transferID":")" + id.string() + R"(","chunkIndex":-1,"totalChunks":1,"dataBase64":""})"}};
        },
        "Invalid file chunk", std::nullopt},
    {"WrongHash",
        [](Uuid id) {
            // Size, index and Base64 are right, but the hash belongs to the pattern with seed 2,
            // so nothing but the final comparison can fail.
            return std::vector<Payload>{{Kind::fileOffer, offer(id, 10, sha256Hex(filePattern(10, 2)))},
                {Kind::fileChunk, chunkOf(id, 0, 1, ten)}};
        },
        "SHA-256 integrity mismatch", std::nullopt},
    {"LastChunkShortOfTheOfferedSize",
        [](Uuid id) {
            // Ten of the twenty bytes come as chunk 0 of 1, so the receiver takes the file as
            // finished. The shortfall shows as a hash mismatch, as the hash was made over all
            // twenty.
            const Bytes twenty = filePattern(20, 1);
            return std::vector<Payload>{{Kind::fileOffer, offer(id, 20, sha256Hex(twenty))},
                {Kind::fileChunk, chunkOf(id, 0, 1, ByteView(twenty).first(10))}};
        },
        "SHA-256 integrity mismatch", std::nullopt},
    {"NegativeSize",
        [](Uuid id) {
            return std::vector<Payload>{{Kind::fileOffer,
                R"({"transferID":")" + id.string()
                    + R"(","fileName":"a","fileSize":-1,"sha256Hex":"00","mimeType":"x"})"}};
        },
        std::nullopt, "Invalid file offer"},
    {"AbsurdSize",
        [](Uuid id) {
            return std::vector<Payload>{{Kind::fileOffer, offer(id, std::numeric_limits<std::uint64_t>::max(), "00")}};
        },
        std::nullopt, "File exceeds maximum allowed size"},
    {"ChunkForAnUnknownTransfer",
        [](Uuid id) {
            // No offer came before it, so there is no transfer to fail and nobody to report to.
            return std::vector<Payload>{{Kind::fileChunk, chunkOf(id, 0, 1, ten)}};
        },
        std::nullopt, std::nullopt},
};

void PrintTo(const BadInputCase& c, std::ostream* out)
{
    *out << c.name;
}

class FileTransferBadInputTest : public FileTransferTest, public ::testing::WithParamInterface<BadInputCase> { };

TEST_P(FileTransferBadInputTest, FailsTheTransferOnly)
{
    const auto& c = GetParam();
    // Makes the limit 1 GiB, which the offer of the largest 64-bit size is certain to exceed.
    hostLimit = 1ULL << 30;
    connect();
    const Uuid id = Uuid::random();
    // The controller's manager never started this transfer, so it has no item for the id. The
    // host's answers are read from the recorded payloads instead.
    for (const auto& message : c.messages(id)) {
        controller.link->send(message.kind, toBytes(message.json), nullptr);
    }
    if (c.failure) {
        const auto item = waitFor(host, id, Status::failed);
        EXPECT_EQ(item.errorMessage, c.failure);
        waitUntil([&] { return !controller.receivedOf(Kind::fileComplete).empty(); }, "the sender was not told");
        const auto report = json::decode<FileCompleteMessage>(controller.receivedOf(Kind::fileComplete).at(0).json);
        EXPECT_EQ(report.transferID, id);
        EXPECT_FALSE(report.verified);
        EXPECT_EQ(report.error, c.failure);
    }
    if (c.refusal) {
        waitUntil([&] { return !controller.receivedOf(Kind::fileAccept).empty(); }, "no answer to the offer");
        const auto answer = json::decode<FileAcceptMessage>(controller.receivedOf(Kind::fileAccept).at(0).json);
        EXPECT_EQ(answer.transferID, id);
        EXPECT_FALSE(answer.accepted);
        EXPECT_EQ(answer.reason, c.refusal);
    }
    expectSessionStillWorks();
    flushMainQueue();
    // A refused offer or a stray chunk must not leave a row in the host's list; a failed transfer
    // does keep its row.
    if (!c.failure) {
        EXPECT_FALSE(host.item(id).has_value());
    }
    // The file from expectSessionStillWorks() is the one entry allowed. A partial file left by the
    // bad transfer would be listed as well, since namesIn() includes hidden names.
    EXPECT_EQ(namesIn(host.downloads), std::vector<std::string>{"still-works.bin"});
}

INSTANTIATE_TEST_SUITE_P(FromThePeer, FileTransferBadInputTest, ::testing::ValuesIn(badInputs),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(FileTransferTest, ReceiverHoldsBackWhileChunksWaitToBeWrittenAndACancelFreesIt)
{
    connect();
    // Chunks can still be handed to the receive queue, but none is written until resume().
    host.receives->pause();
    const auto id = send(controller, sourceFile("waiting.bin", filePattern(10 * chunk, 4)));
    // The receive queue takes a few chunks; the connection queue then waits for room,
    // whatever the sender has sent meanwhile.
    const auto handed = [&] { return host.receivedOf(Kind::fileChunk).size(); };
    waitUntil(
        [&] { return handed() == FileTransferManager::chunksInFlight; }, "chunks not handed to the receive queue");
    // The sender is ahead because the chunks the host took have left its window. The bound that
    // holds the host back is thus its own and not the sender's.
    waitUntil([&] { return controller.sentOf(Kind::fileChunk).size() > FileTransferManager::chunksInFlight; },
        "the sender did not get ahead");
    EXPECT_EQ(handed(), FileTransferManager::chunksInFlight);
    flushMainQueue();
    EXPECT_EQ(host.item(id)->progress, 0.0) << "written while the receive queue was stopped";
    EXPECT_TRUE(fs::exists(host.downloads / (".zrpart_" + id.string())));

    // Wakes the waiting connection queue; the chunks still queued write nothing.
    host.manager->cancelTransfer(id);
    waitFor(controller, id, Status::cancelled);
    // The queued chunks now get their turn after the cancel. Progress still at 0.0 and an empty
    // folder show that they were dropped.
    host.receives->resume();
    host.receives->drain();
    flushMainQueue();
    const auto item = host.item(id);
    EXPECT_EQ(item->status, Status::cancelled);
    EXPECT_EQ(item->progress, 0.0);
    EXPECT_EQ(host.sentOf(Kind::fileCancel).size(), 1U);
    EXPECT_TRUE(host.sentOf(Kind::fileComplete).empty());
    EXPECT_TRUE(namesIn(host.downloads).empty()) << "a partial or saved file remains";
    expectSessionStillWorks();
}

// A chunk that fails on arrival fails the transfer only after the chunks queued before it.
TEST_F(FileTransferTest, AFailingChunkTakesItsTurnAfterQueuedChunks)
{
    hostLimit = 1ULL << 30;
    connect();
    const Bytes two = filePattern(2 * chunk, 8);
    // The offer and the first chunk are good in each case; second builds the message that fails.
    struct Case {
        const char* name;
        std::function<std::string(Uuid id)> second;
        std::string failure;
    };
    const Case cases[] = {
        {"bad Base64",
            [](Uuid id) {
                // Index 1 of 2 is what the receiver expects next, so the Base64 is the one thing
                // wrong here.
                FileChunkMessage bad(id, 1, 2, ten);
                bad.dataBase64 = "AAA*";
                return encode(bad.toJson());
            },
            "Invalid Base64 in file chunk"},
        {"chunk that does not decode",
            [](Uuid id) {
                return R"({"transferID":")" + id.string() + R"(","chunkIndex":1.5,"totalChunks":2,"dataBase64":""})";
            },
            "Invalid file chunk"},
        {"chunk out of order", [&](Uuid id) { return chunkOf(id, 0, 2, ByteView(two).subspan(chunk)); },
            "File chunk out of order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Uuid id = Uuid::random();
        const std::size_t chunksBefore = host.receivedOf(Kind::fileChunk).size();
        // Stopped before the offer goes out, so both chunks are queued, or refused on arrival,
        // before either can be worked on.
        host.receives->pause();
        controller.link->send(Kind::fileOffer, toBytes(offer(id, two.size(), sha256Hex(two))), nullptr);
        controller.link->send(Kind::fileChunk, toBytes(chunkOf(id, 0, 2, ByteView(two).first(chunk))), nullptr);
        controller.link->send(Kind::fileChunk, toBytes(c.second(id)), nullptr);
        waitUntil([&] { return host.receivedOf(Kind::fileChunk).size() - chunksBefore == 2; }, "chunks not handled");
        flushMainQueue();
        EXPECT_EQ(host.item(id)->status, Status::transferring) << "the failure overtook the chunk before it";
        // Earlier cases have left their own reports in this record, so the last one is checked for
        // this id and not just for being there.
        EXPECT_TRUE(host.sentOf(Kind::fileComplete).empty()
            || json::decode<FileCompleteMessage>(host.sentOf(Kind::fileComplete).back().json).transferID != id);

        host.receives->resume();
        const auto item = waitFor(host, id, Status::failed);
        EXPECT_EQ(item.errorMessage, c.failure);
        // One of two chunks makes 0.5. If the failure had gone first, the progress would still be
        // 0.0.
        EXPECT_EQ(item.progress, 0.5) << "the first chunk was not written before the failure";
        waitUntil(
            [&] {
                // The record still ends with the previous case's report until the new one arrives,
                // so the wait compares ids.
                return !controller.receivedOf(Kind::fileComplete).empty()
                    && json::decode<FileCompleteMessage>(controller.receivedOf(Kind::fileComplete).back().json)
                           .transferID
                    == id;
            },
            "the sender was not told");
        const auto report = json::decode<FileCompleteMessage>(controller.receivedOf(Kind::fileComplete).back().json);
        EXPECT_FALSE(report.verified);
        EXPECT_EQ(report.error, c.failure);
        EXPECT_TRUE(namesIn(host.downloads).empty());
    }
    // One report for each case: a failing chunk must not be reported twice, once on arrival and
    // again in its turn.
    EXPECT_EQ(host.sentOf(Kind::fileComplete).size(), std::size(cases));
}

TEST_F(FileTransferTest, RefusesASecondOfferWithAnIdInUse)
{
    connect();
    const Uuid id = Uuid::random();
    const Bytes first = toBytes("first file");
    controller.link->send(Kind::fileOffer, toBytes(offer(id, first.size(), sha256Hex(first))), nullptr);
    // Uses the same id with another size and hash while the first transfer is open. The chunk
    // after it fits the first offer, so the file arrives intact only if the second offer changed
    // nothing.
    controller.link->send(Kind::fileOffer, toBytes(offer(id, 5, sha256Hex(toBytes("other")))), nullptr);
    controller.link->send(Kind::fileChunk, toBytes(chunkOf(id, 0, 1, first)), nullptr);
    const auto item = waitFor(host, id, Status::completed);
    EXPECT_EQ(readFile(*item.savedPath), first);
    waitUntil([&] { return controller.receivedOf(Kind::fileAccept).size() == 2; }, "no answer to the second offer");
    const auto answers = controller.receivedOf(Kind::fileAccept);
    ASSERT_EQ(answers.size(), 2U);
    const auto second = json::decode<FileAcceptMessage>(answers[1].json);
    EXPECT_FALSE(second.accepted);
    EXPECT_EQ(second.reason, "Transfer ID already in use");

    // Once finished, the ID stays taken.
    controller.link->send(Kind::fileOffer, toBytes(offer(id, first.size(), sha256Hex(first))), nullptr);
    waitUntil([&] { return controller.receivedOf(Kind::fileAccept).size() == 3; }, "no answer");
    EXPECT_FALSE(json::decode<FileAcceptMessage>(controller.receivedOf(Kind::fileAccept)[2].json).accepted);
    // One file, named by offer(): neither repeated offer made a second copy such as "bad (1).bin".
    EXPECT_EQ(namesIn(host.downloads), std::vector<std::string>{"bad.bin"});
}

// A multi-file send from this program: every file arrives, and no more offers are out at a
// time than the receiver keeps transfers open; the rest wait on the sender's side and go as
// earlier ones end. One cancelled while it waits is never offered, and the peer, which knows
// nothing of it, is not told.
TEST_F(FileTransferTest, EveryFileOfAMultiFileSendArrives)
{
    connect();
    constexpr std::size_t bound = FileTransferManager::maxIncomingInProgress;
    // Both counts must be at least the bound, or the wait for that many answers could not end. The
    // second round uses the same session, so it also shows that the places of ended transfers
    // become free again.
    for (const std::size_t count : {std::size_t{12}, std::size_t{20}}) {
        SCOPED_TRACE(std::to_string(count) + " files");
        const std::size_t offersBefore = controller.sentOf(Kind::fileOffer).size();
        const std::size_t answersBefore = controller.receivedOf(Kind::fileAccept).size();
        // The chunks are held back: no transfer ends meanwhile.
        controller.link->hold([](Kind kind, ByteView) { return kind == Kind::fileChunk; });
        std::vector<std::pair<Uuid, Bytes>> files;
        for (std::size_t index = 0; index < count; ++index) {
            // The sizes differ from file to file and take one to three chunks: index 0 has 1,000
            // bytes, and index 2 has 1,000 + 15,838 + 524,288 = 541,126, which needs three.
            Bytes content = filePattern(1000 + index * 7919 + (index % 3) * chunk, static_cast<std::uint8_t>(index));
            const auto name = "batch-" + std::to_string(count) + "-" + std::to_string(index) + ".bin";
            const auto id = send(controller, sourceFile(name, content));
            files.emplace_back(id, std::move(content));
        }
        waitUntil([&] { return controller.receivedOf(Kind::fileAccept).size() - answersBefore >= bound; },
            "the first offers were not answered");
        // Enough answers may be in while the sender still has work queued. After the drain, an
        // offer beyond the bound would have been sent and counted.
        controller.files->drain();
        EXPECT_EQ(controller.sentOf(Kind::fileOffer).size() - offersBefore, bound);
        // The places are taken, so this file is hashed and then has to wait. Draining once more
        // makes sure that the cancel meets it while it waits and not while it is being hashed.
        const Uuid withdrawn = send(controller, sourceFile("withdrawn.bin", filePattern(5000, 9)));
        controller.files->drain();
        controller.manager->cancelTransfer(withdrawn);
        controller.link->releaseHeld();
        waitUntil(
            [&] { return std::ranges::all_of(files, [&](const auto& file) { return ended(controller, file.first); }); },
            "a send did not end");
        EXPECT_EQ(delivered(files), count) << "files delivered";
        EXPECT_EQ(waitFor(controller, withdrawn, Status::cancelled).status, Status::cancelled);
        for (const auto kind : {Kind::fileOffer, Kind::fileCancel}) {
            // Looks for the id in the raw text of the messages, so a mention in any field would be
            // found.
            for (const auto& payload : controller.sentOf(kind)) {
                EXPECT_EQ(payload.json.find(withdrawn.string()), std::string::npos) << payload.json;
            }
        }
        for (const auto& [id, content] : files) {
            const auto sent = controller.item(id);
            ASSERT_TRUE(sent.has_value());
            EXPECT_EQ(sent->status, Status::completed) << sent->errorMessage.value_or("");
        }
        // The total is count and not count + 1, because the withdrawn file was never offered.
        EXPECT_EQ(controller.sentOf(Kind::fileOffer).size() - offersBefore, count);
    }
    for (const auto& answer : host.sentOf(Kind::fileAccept)) {
        EXPECT_TRUE(json::decode<FileAcceptMessage>(answer.json).accepted) << answer.json;
    }
}

// Unlike offer(), this takes the name from the caller and the true size and hash from the content,
// so the transfer can succeed.
std::string namedOffer(Uuid id, const std::string& name, ByteView content)
{
    return encode(FileOfferMessage{.transferID = id,
        .fileName = name,
        .fileSize = content.size(),
        .sha256Hex = sha256Hex(content),
        .mimeType = "application/octet-stream"}
                      .toJson());
}

// Another program that offers every file at once: the offers beyond the open transfers wait
// for their turn unanswered (its sender waits for the answer) and every file arrives; a
// waiting offer the peer cancels is dropped without an answer.
TEST_F(FileTransferTest, OffersBeyondTheOpenTransfersWaitTheirTurn)
{
    connect();
    constexpr std::size_t bound = FileTransferManager::maxIncomingInProgress;
    // Ids whose chunks have gone out. The list of answers is read from its start at each poll, and
    // this set keeps a file from being streamed twice.
    std::set<Uuid> streamed;
    for (const std::size_t count : {std::size_t{12}, std::size_t{20}}) {
        SCOPED_TRACE(std::to_string(count) + " files");
        const std::size_t offersBefore = host.receivedOf(Kind::fileOffer).size();
        const std::size_t answersBefore = host.sentOf(Kind::fileAccept).size();
        const std::size_t cancelsBefore = host.receivedOf(Kind::fileCancel).size();
        std::map<Uuid, Bytes> files;
        for (std::size_t index = 0; index < count; ++index) {
            const Uuid id = Uuid::random();
            Bytes content = filePattern(500 + index * 4099 + (index % 2) * chunk, static_cast<std::uint8_t>(index + 1));
            const auto name = "peer-" + std::to_string(count) + "-" + std::to_string(index) + ".bin";
            controller.link->send(Kind::fileOffer, toBytes(namedOffer(id, name, content)), nullptr);
            files.emplace(id, std::move(content));
        }
        // One more, withdrawn while it waits.
        const Uuid withdrawn = Uuid::random();
        // Offered last, when the open transfers have reached the bound, so it is certain to be
        // waiting when its cancel arrives.
        controller.link->send(Kind::fileOffer, toBytes(namedOffer(withdrawn, "withdrawn.bin", ten)), nullptr);
        controller.link->send(Kind::fileCancel,
            toBytes(encode(FileCancelMessage{.transferID = withdrawn, .reason = "Cancelled by user"}.toJson())),
            nullptr);
        // In order: once the cancel is handled, so is every offer.
        waitUntil([&] { return host.receivedOf(Kind::fileCancel).size() == cancelsBefore + 1; },
            "the offers were not received");
        EXPECT_EQ(host.receivedOf(Kind::fileOffer).size() - offersBefore, count + 1);
        // No chunk has been sent, so no transfer could end and make room: the answers must stop
        // exactly at the bound.
        EXPECT_EQ(host.sentOf(Kind::fileAccept).size() - answersBefore, bound) << "offers beyond the bound answered";

        // Each accepted file is streamed as its answer comes, as a sender does.
        const auto streamAccepted = [&] {
            // This runs as the condition of a wait and does the sending itself. A poll streams the
            // files accepted so far; as they finish, the host answers waiting offers, and a later
            // poll picks those up. It gives true once each file of this round has been streamed.
            for (const auto& payload : controller.receivedOf(Kind::fileAccept)) {
                const auto answer = json::decode<FileAcceptMessage>(payload.json);
                const auto file = files.find(answer.transferID);
                if (!answer.accepted || file == files.end() || !streamed.insert(answer.transferID).second) {
                    continue;
                }
                const ByteView content = file->second;
                // Divides rounding up: the file with index 1 has 500 + 4,099 + 262,144 = 266,743
                // bytes, which makes two chunks, the second of 4,599 bytes.
                const auto chunks
                    = static_cast<std::uint32_t>(std::max<std::size_t>(1, (content.size() + chunk - 1) / chunk));
                for (std::uint32_t index = 0; index < chunks; ++index) {
                    controller.link->send(Kind::fileChunk,
                        toBytes(chunkOf(answer.transferID, index, chunks,
                            content.subspan(index * chunk, std::min(chunk, content.size() - index * chunk)))),
                        nullptr);
                }
            }
            return std::ranges::all_of(files, [&](const auto& file) { return streamed.contains(file.first); });
        };
        waitUntil(streamAccepted, "not every offer was accepted");
        waitUntil(
            [&] {
                // A file that was never streamed is passed over, because the wait before this one
                // has already reported it.
                return std::ranges::all_of(
                    files, [&](const auto& file) { return !streamed.contains(file.first) || ended(host, file.first); });
            },
            "an accepted file did not end");
        EXPECT_EQ(delivered(files), count) << "files delivered";
        for (const auto& payload : host.sentOf(Kind::fileAccept)) {
            const auto answer = json::decode<FileAcceptMessage>(payload.json);
            EXPECT_TRUE(answer.accepted) << payload.json;
            EXPECT_NE(answer.transferID, withdrawn);
        }
        EXPECT_FALSE(host.item(withdrawn).has_value());
    }
    EXPECT_EQ(
        std::ranges::count_if(namesIn(host.downloads), [](const auto& name) { return name.starts_with("."); }), 0);
}

TEST_F(FileTransferTest, SizeLimitsOnBothSides)
{
    // The receiver's limit is below the sender's, so a file of 3,000 bytes gets past the first
    // check and fails at the second.
    controllerLimit = 3000;
    hostLimit = 2000;
    connect();
    // The sender's own limit: a file of exactly the limit passes, one byte more does not.
    const auto tooLarge = controller.manager->initiateSend(sourceFile("over.bin", filePattern(3001, 1)));
    ASSERT_TRUE(std::holds_alternative<Error>(tooLarge));
    // as() gives a null pointer when the error is of another type, so that is ruled out before the
    // code is read.
    const auto* error = std::get<Error>(tooLarge).as<FileTransferError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), FileTransferError::Code::fileTooLarge);
    EXPECT_STREQ(error->what(), "File exceeds configured size limit.");

    // Within the sender's limit, over the receiver's: refused, nothing recorded there.
    const auto id = send(controller, sourceFile("exact.bin", filePattern(3000, 1)));
    EXPECT_EQ(waitFor(controller, id, Status::failed).errorMessage, "File exceeds maximum allowed size");
    flushMainQueue();
    // The list holds exact.bin alone: the file over the sender's own limit was turned down before
    // an item was made for it.
    EXPECT_EQ(controller.list().size(), 1U) << "a refused send was recorded";
    EXPECT_FALSE(host.item(id).has_value());

    // Not a readable regular file.
    const auto missing = controller.manager->initiateSend(sources.path() / "missing.bin");
    // Errors of the file system come back from initiateSend() at once, with their system code, and
    // not later as a failed item.
    ASSERT_TRUE(std::holds_alternative<Error>(missing));
    EXPECT_EQ(std::get<Error>(missing).code(), std::errc::no_such_file_or_directory);
    const auto folder = controller.manager->initiateSend(sources.path());
    ASSERT_TRUE(std::holds_alternative<Error>(folder));
    EXPECT_STREQ(std::get<Error>(folder).description().c_str(), "Only regular files can be sent.");
}

TEST_F(FileTransferTest, RefusalWithoutAReasonSaysRejectedByPeer)
{
    connect();
    host.link->hold([](Kind kind, ByteView) { return kind == Kind::fileAccept; });
    const auto id = send(controller, sourceFile("refused.bin", filePattern(10, 1)));
    waitUntil([&] { return host.link->heldCount() == 1; }, "no acceptance");
    host.link->hold(nullptr); // the real acceptance stays back; the refusal goes
    // The message leaves its reason unset, which makes the sender fall back on its own wording.
    host.link->send(
        Kind::fileAccept, toBytes(encode(FileAcceptMessage{.transferID = id, .accepted = false}.toJson())), nullptr);
    EXPECT_EQ(waitFor(controller, id, Status::failed).errorMessage, "Rejected by peer");
}

// Mounts a small tmpfs for a receiver whose disk fills up; skips where mounting is not allowed.
class SmallTmpfs {
public:
    // A failed mount doesn't throw. The caller has to check mounted() and can show error() as the
    // cause.
    explicit SmallTmpfs(const fs::path& where) : path_(where)
    {
        fs::create_directories(path_);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") == 0) {
            mounted_ = true;
        } else {
            // errno is read straight after the mount call, before another call can change it.
            error_ = std::strerror(errno);
        }
    }
    ~SmallTmpfs()
    {
        // The test's local object goes before TearDown() closes the peers. MNT_DETACH takes the
        // mount away even if a file in it is still open then.
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    // A copy would unmount the same folder a second time.
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path path_;
    bool mounted_ = false;
    std::string error_;
};

TEST_F(FileTransferTest, FullDiskFailsTheTransferAndRemovesThePartialFile)
{
    const fs::path mountPoint = hostDir.path() / "small";
    SmallTmpfs tmpfs(mountPoint);
    if (!tmpfs.mounted()) {
        // Where this variable is "1", a mount that isn't possible counts as a failure, so the test
        // can't drop out of such a run as skipped.
        const char* required = std::getenv("ZR_REQUIRE_INTEGRATION");
        if (required != nullptr && std::string(required) == "1") {
            FAIL() << "cannot mount a tmpfs: " << tmpfs.error();
        }
        GTEST_SKIP() << "cannot mount a tmpfs (" << tmpfs.error() << "); needs root or CAP_SYS_ADMIN";
    }
    connect(mountPoint / "Downloads");
    // 3 MiB can't fit into the 1 MiB mount, so the disk fills while chunks are being written,
    // after the offer was accepted.
    const auto id = send(controller, sourceFile("huge.bin", filePattern(3 * 1024 * 1024, 5)));
    EXPECT_EQ(waitFor(host, id, Status::failed).errorMessage, "No space left on device");
    EXPECT_EQ(waitFor(controller, id, Status::failed).errorMessage, "No space left on device");
    EXPECT_TRUE(namesIn(host.downloads).empty());
    // Also shows that the space was given back: its 262,149 bytes fit into the 1 MiB only once the
    // partial file is gone.
    expectSessionStillWorks();
}

TEST(FileTransferItemJson, LeavesOutAbsentFields)
{
    FileTransferItem item{.id = Uuid::random(),
        .fileName = "a.txt",
        .fileSize = 3,
        .direction = FileTransferItem::Direction::receive,
        .status = Status::transferring,
        .progress = 0.5,
        .sha256Hex = "ab",
        .savedPath = std::nullopt,
        .errorMessage = std::nullopt,
        .timestamp = Date::fromSecondsSince2001(10)};
    const auto encoded = item.toJson();
    // An unset optional leaves its key out and doesn't write null. The round trip at the end shows
    // that a missing key reads back as unset.
    EXPECT_FALSE(encoded.contains("savedPath"));
    EXPECT_FALSE(encoded.contains("errorMessage"));
    EXPECT_EQ(encoded.at("direction"), "receive");
    EXPECT_EQ(encoded.at("status"), "transferring");
    EXPECT_EQ(FileTransferItem::fromJson(encoded), item);
}

} // namespace
} // namespace zr

namespace zr {
namespace {

TEST(FileChunkCodec, WritesWhatTheJsonWriterWrites)
{
    // Sizes 0 to 3 cover the ways Base64 can end: one byte is padded with two equals signs, two
    // bytes with one, three with none. The outputs are compared as text, so key order and spacing
    // must match too.
    for (const std::size_t size : {0, 1, 2, 3, 1000, 262'144}) {
        const Bytes data = filePattern(size, 9);
        const Uuid id = Uuid::random();
        EXPECT_EQ(filechunk::encode(id, 7, 4'294'967'295U, data),
            json::dump(FileChunkMessage(id, 7, 4'294'967'295U, data).toJson()));
    }
}

TEST(FileChunkCodec, ReadsWhatTheJsonReaderReads)
{
    const std::string id = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
    // Closes the object after the transfer id, so most of the texts spell out just the fields they
    // vary.
    const std::string tail = R"(,"transferID":")" + id + R"("})";
    // Usual and unusual spellings: other key orders, spaces, escapes inside the Base64 text,
    // repeated or unknown keys, numbers at and past the 32-bit limit, and input that is cut short
    // or goes on too long. No expected results are listed, as the general reader decides them in
    // the loop.
    const std::string texts[] = {
        R"({"chunkIndex":1,"dataBase64":"AAEC","totalChunks":2)" + tail,
        R"( { "totalChunks" : 2 , "transferID" : ")" + id + R"(" , "dataBase64" : "AAEC" , "chunkIndex" : 1 } )",
        R"({"chunkIndex":1,"dataBase64":"AAEC","totalChunks":2,"transferID":")" + lowercase(id) + R"("})",
        R"({"chunkIndex":1,"dataBase64":"AAEC","totalChunks":2,"extra":true)" + tail,
        R"({"chunkIndex":1,"dataBase64":"A\u0041EC","totalChunks":2)" + tail,
        R"({"chunkIndex":1,"dataBase64":"AA*C","totalChunks":2)" + tail,
        R"({"chunkIndex":1,"dataBase64":"AA\"C","totalChunks":2)" + tail,
        R"({"chunkIndex":1,"dataBase64":"AA\",\"x\":\"","totalChunks":2)" + tail,
        R"({"chunkIndex":1,"dataBase64":"Zm9vYmFy","totalChunks":2)" + tail,
        R"({"chunkIndex":4294967295,"dataBase64":"","totalChunks":4294967295)" + tail,
        R"({"chunkIndex":4294967296,"dataBase64":"","totalChunks":1)" + tail,
        R"({"chunkIndex":-1,"dataBase64":"","totalChunks":1)" + tail,
        R"({"chunkIndex":1.0,"dataBase64":"","totalChunks":1)" + tail,
        R"({"chunkIndex":1e2,"dataBase64":"","totalChunks":1)" + tail,
        R"({"chunkIndex":01,"dataBase64":"","totalChunks":1)" + tail,
        R"({"chunkIndex":1,"chunkIndex":2,"dataBase64":"","totalChunks":1)" + tail,
        R"({"chunkIndex":1,"dataBase64":null,"totalChunks":1)" + tail,
        R"({"chunkIndex":1,"dataBase64":"","totalChunks":1,"transferID":"not-a-uuid"})",
        R"({"chunkIndex":1,"dataBase64":"","totalChunks":1})",
        R"({"chunkIndex":1,"dataBase64":"","totalChunks":1)" + tail + "x",
        R"({"chunkIndex":1,"dataBase64":"","totalChunks":1)" + tail + "{}",
        std::string(R"({"chunkIndex":1,"dataBase64":"A)") + '\0' + R"(","totalChunks":1)" + tail,
        R"({"chunkIndex":1,"dataBase64":"","totalChunks":1,"transferID":")" + id + R"(")",
        R"(["chunkIndex",1])",
        "",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // Stays empty when the general reader throws, and that decides which branch is checked.
        // The filechunk functions must accept and refuse the same texts as that reader.
        std::optional<FileChunkMessage> expected;
        try {
            expected = json::decode<FileChunkMessage>(std::string_view(text));
        } catch (const json::JsonError&) {
        }
        if (expected) {
            EXPECT_EQ(filechunk::decode(text), *expected);
            // The receiver's reading, with the data decoded.
            EXPECT_EQ(filechunk::read(text),
                (filechunk::DecodedChunk{.transferID = expected->transferID,
                    .chunkIndex = expected->chunkIndex,
                    .totalChunks = expected->totalChunks,
                    .data = expected->decodedData()}));
        } else {
            // The exception type has to match too, so a caller can catch one type whichever reader
            // it uses.
            EXPECT_THROW(filechunk::decode(text), json::JsonError);
            EXPECT_THROW(filechunk::read(text), json::JsonError);
        }
    }
}

} // namespace
} // namespace zr
