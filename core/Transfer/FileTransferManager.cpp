/*
 * Sends and receives files in chunks over a session and publishes each transfer as a row in a list
 * on the main queue. An outgoing file is hashed on the file queue, waits for a free offer slot, is
 * offered, and once accepted is read in chunks that the send queue passes on. An incoming offer
 * starts, waits or is refused; its chunks go through the receive queue into a hidden partial file,
 * renamed once size and SHA-256 match. mutex_ guards the maps and queues, each job's own mutex its
 * state, and a job's mutex is never taken while mutex_ is held.
 */
#include "Transfer/FileTransferManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

#include "Platform/OpenSslCrypto.h"
#include "Platform/UnicodeText.h"
#include "Support/FileDescriptor.h"
#include "Support/Log.h"
#include "Support/SerialQueue.h"
#include "Support/Text.h"
#include "Support/XdgPaths.h"
#include "Transfer/FileChunkCodec.h"
#include "Transfer/FileTransferError.h"

namespace zr {
namespace {

const Log fileTransferManagerLog("transfer");

using Status = FileTransferItem::Status;

constexpr std::string_view integrityMismatch = "SHA-256 integrity mismatch";
constexpr std::string_view cancelledByUser = "Cancelled by user";
// Hashing runs in slices of this many bytes, so that the file queue also serves the streams
// of other transfers while a large file is hashed, and a cancel stops it soon.
constexpr std::size_t hashSliceBytes = std::size_t{8} * 1024 * 1024;
// Eight reads make one slice: a file of 20 MiB is hashed in three slices, of 8, 8 and 4 MiB.
constexpr std::size_t hashReadBytes = std::size_t{1024} * 1024;
// The largest file whose chunk indexes all fit 32 bits.
constexpr std::uint64_t maxTransferBytes
    = static_cast<std::uint64_t>(FileTransferManager::chunkSize) * std::numeric_limits<std::uint32_t>::max();
// Beyond this many numbered names the folder is treated as unusable rather than searched on.
constexpr unsigned maxNameAttempts = 10'000;

// Reads up to `length` bytes at `offset`, fewer only at the end of the file. Returns the count
// or -errno.
std::int64_t readAt(int fd, std::uint8_t* buffer, std::size_t length, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < length) {
        // pread takes its own offset and leaves the descriptor's position alone, so hashing and
        // sending can both start from the first byte without seeking.
        const ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The negative sign keeps an error apart from a byte count in the one result.
            return -errno;
        }
        // The end of the file. Callers compare the count with what they asked for and treat a
        // shortfall as a file that changed.
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

// Writes all of `data`; 0 or errno.
int writeAll(int fd, ByteView data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // A write may take just part of the data, so the loop goes on from where it stopped. Bytes
        // land at the descriptor's current position, which is why chunks have to be written in
        // order.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::string lowercase(std::string text)
{
    // std::tolower needs a value that fits unsigned char; a plain char of 0x80 or above could be
    // negative.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && isBlank(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// Where the extension starts ("report.pdf" -> 6), or npos when the name has none.
std::size_t extensionDot(std::string_view name)
{
    const auto dot = name.rfind('.');
    // A dot at the front marks a hidden name and one at the end has nothing after it, so
    // ".profile" and "notes." count as having no extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return std::string_view::npos;
    }
    return dot;
}

// Where the extension a cut name keeps starts: the last one when short, with up to two short
// parts before it ("backup.tar.gz" -> 6, "linux.pkg.tar.zst" -> 5); npos when there is none.
std::size_t cutExtension(std::string_view name)
{
    constexpr std::size_t maxLastPart = 16;
    constexpr std::size_t maxInnerPart = 4;
    auto dot = extensionDot(name);
    if (dot == std::string_view::npos || name.size() - dot - 1 > maxLastPart) {
        return std::string_view::npos;
    }
    // For "backup.tar.gz" the last dot is at 10. The first round finds the one at 6 with "tar"
    // between them and moves there; the second finds no more dots and stops. The dot is never at
    // 0, so the subtraction below does not wrap.
    for (int parts = 0; parts < 2; ++parts) {
        const auto before = name.rfind('.', dot - 1);
        if (before == std::string_view::npos || before == 0) {
            break;
        }
        const auto part = name.substr(before + 1, dot - before - 1);
        // A longer part, or one with other characters, belongs to the name itself:
        // "notes.draft.pdf" keeps only ".pdf", since "draft" has five letters.
        if (part.empty() || part.size() > maxInnerPart
            || !std::ranges::all_of(part, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
            break;
        }
        dot = before;
    }
    return dot;
}

// The prefix of the partial files, which are hidden until they are whole.
constexpr std::string_view partPrefix = ".zrpart_";

double fraction(std::uint64_t done, std::uint64_t total)
{
    // Nothing to transfer counts as done, and this avoids a division by zero.
    if (total == 0) {
        return 1;
    }
    return std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

} // namespace

// One file being sent. The map, the queued steps and the session's callbacks share it, so it may
// outlive its place in the map. Its stage only moves forward, and once finished is set a step that
// finds it so stops without touching the transfer again.
struct FileTransferManager::OutgoingJob {
    // waiting: hashed, its offer held back until fewer transfers are out.
    enum class Stage { hashing, waiting, offered, streaming };

    Uuid id;
    std::string fileName;
    std::uint64_t totalSize = 0;
    std::uint32_t totalChunks = 1;
    // Read on the file queue only; closed when the last reference goes.
    FileDescriptor file;
    crypto::Sha256Hasher hasher; // file queue only
    std::uint64_t hashedBytes = 0; // file queue only
    std::string sha256Hex; // set once hashed, before the offer

    Mutex mutex;
    Stage stage GUARDED_BY(mutex) = Stage::hashing;
    bool finished GUARDED_BY(mutex) = false;
    // The next index and the bytes read count what has been handed on for sending, the bytes sent
    // what the session has confirmed. The difference is what the chunks in flight hold.
    std::uint32_t nextIndex GUARDED_BY(mutex) = 0;
    std::uint64_t readBytes GUARDED_BY(mutex) = 0;
    std::uint64_t sentBytes GUARDED_BY(mutex) = 0;
    std::size_t inFlight GUARDED_BY(mutex) = 0;
};

// Looks the name up in the directory held open by the job, so it works even if the folder's path
// has changed. The result is ignored: after a successful rename the name is gone and this does
// nothing.
void FileTransferManager::IncomingJob::removeTemporaryFile() const
{
    ::unlinkat(directory.get(), tempName.c_str(), 0);
}

// How many chunk steps wait on the receive queue; the connection queue waits for room.
struct FileTransferManager::ReceiveWindow {
    // Held through a shared pointer by each queued step, so that a step can give its place back
    // after the manager is gone.
    Mutex mutex;
    std::condition_variable room;
    std::size_t queued GUARDED_BY(mutex) = 0;
};

std::shared_ptr<FileTransferManager> FileTransferManager::create(Options options)
{
    // The tasks posted later rely on weak_from_this(), which needs a shared pointer to own the
    // manager already.
    return std::shared_ptr<FileTransferManager>(new FileTransferManager(std::move(options)));
}

FileTransferManager::FileTransferManager(Options options)
    : mainQueue_(std::move(options.mainQueue))
    , fileQueue_(std::move(options.fileQueue))
    , receiveQueue_(std::move(options.receiveQueue))
    , receiveWindow_(std::make_shared<ReceiveWindow>())
    , clock_(std::move(options.clock))
    , maxFileSizeBytesProvider_(std::move(options.maxFileSizeBytesProvider))
{
    if (!fileQueue_) {
        fileQueue_ = SerialQueue::create("com.aldermoor.zrremote.transfer");
    }
    sendQueue_ = SerialQueue::create("com.aldermoor.zrremote.transfer.send");
    if (!receiveQueue_) {
        // A thread of its own: the connection queue may wait for it (see Options).
        receiveQueue_ = std::make_shared<ThreadedMainQueue>();
    }
    if (!clock_) {
        clock_ = SystemClock::shared();
    }
    if (!maxFileSizeBytesProvider_) {
        // No provider means no configured limit; maxTransferBytes still holds.
        maxFileSizeBytesProvider_ = [] { return std::numeric_limits<std::uint64_t>::max(); };
    }
    destinationDirectory_ = options.destinationDirectory
        ? *options.destinationDirectory
        : XdgPaths::fromProcess().downloadDir() / std::string(folderName);
}

FileTransferManager::~FileTransferManager()
{
    // A partial file whose transfer can no longer finish is of no use to anybody.
    for (const auto& [id, job] : incomingJobs_) {
        // A queued step may still hold this job, but it can no longer lock the manager and so will
        // not write to the file.
        MutexLock lock(job->mutex);
        if (!job->finished) {
            job->finished = true;
            job->removeTemporaryFile();
        }
    }
}

void FileTransferManager::setSendPayload(SessionPayloadSender sender)
{
    MutexLock lock(mutex_);
    sendPayload_ = std::move(sender);
}

SessionPayloadSender FileTransferManager::sendPayload() const
{
    // Hands out a copy, so the sender is called after mutex_ is let go. Its callback may end a
    // job, which takes mutex_ again.
    MutexLock lock(mutex_);
    return sendPayload_;
}

// MARK: - The list

void FileTransferManager::addOrUpdate(FileTransferItem item)
{
    // List changes run on the main queue in the order they were posted. A row therefore has to be
    // posted before its first update, because updateItem() drops changes for an ID it does not
    // find.
    mainQueue_->post([weak = weak_from_this(), item = std::move(item)]() mutable {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // A copy is changed and then set as a whole, so a half-made change is never published.
        auto list = self->items_.value();
        const auto existing = std::ranges::find(list, item.id, &FileTransferItem::id);
        if (existing != list.end()) {
            *existing = std::move(item);
        } else {
            // New transfers go to the top of the list.
            list.insert(list.begin(), std::move(item));
        }
        self->items_.set(std::move(list));
    });
}

// The function runs later on the main queue, so it must capture values and no references to the
// caller's locals. It is not called at all when the row or the manager is gone.
void FileTransferManager::updateItem(Uuid id, std::function<void(FileTransferItem&)> mutate)
{
    mainQueue_->post([weak = weak_from_this(), id, mutate = std::move(mutate)] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto list = self->items_.value();
        const auto existing = std::ranges::find(list, id, &FileTransferItem::id);
        if (existing == list.end()) {
            return;
        }
        mutate(*existing);
        self->items_.set(std::move(list));
    });
}

void FileTransferManager::setStatus(Uuid id, Status status, std::optional<std::string> error, bool keepError)
{
    updateItem(id, [status, error = std::move(error), keepError](FileTransferItem& item) {
        // The first ending stays. A cancel and a failure may both post a status, and the one that
        // comes second changes nothing.
        if (item.isFinished()) {
            return;
        }
        item.status = status;
        // With keepError the row's message is left alone; without it the message is replaced, even
        // by nothing.
        if (!keepError) {
            item.errorMessage = error;
        }
    });
}

void FileTransferManager::setProgress(Uuid id, double progress)
{
    updateItem(id, [progress](FileTransferItem& item) {
        // A progress update may be posted before a transfer ends and another after; this keeps a
        // late one from changing a finished row.
        if (!item.isFinished()) {
            item.progress = progress;
        }
    });
}

// MARK: - Sending messages

void FileTransferManager::send(SessionPayloadKind kind, const json::Json& message, PayloadSent sent)
{
    Bytes payload;
    try {
        payload = toBytes(json::dump(message));
    } catch (const json::JsonError& error) {
        fileTransferManagerLog.warning("could not encode a file message: ", error.what());
        // An encoding failure goes to the same callback as a sending failure, so an offer that
        // cannot be encoded ends its job in the same way.
        if (sent) {
            sent(Error(error));
        }
        return;
    }
    sendBytes(kind, std::move(payload), std::move(sent));
}

void FileTransferManager::sendBytes(SessionPayloadKind kind, Bytes payload, PayloadSent sent)
{
    auto sender = sendPayload();
    if (!sender) {
        // The callback runs right here, before the call returns, and may lock the job. Callers
        // that pass one have let go of the job's mutex first.
        if (sent) {
            sent(Error(FileTransferError(FileTransferError::Code::notConnected)));
        }
        return;
    }
    sender(kind, std::move(payload), std::move(sent));
}

void FileTransferManager::sendAccept(Uuid id, bool accepted, std::optional<std::string> reason)
{
    // No callback is passed, so a failure to send the answer leaves the transfer as it stands.
    send(SessionPayloadKind::fileAccept,
        FileAcceptMessage{.transferID = id, .accepted = accepted, .reason = std::move(reason)}.toJson());
}

void FileTransferManager::sendComplete(
    Uuid id, bool verified, std::optional<std::string> savedName, std::optional<std::string> error)
{
    send(SessionPayloadKind::fileComplete,
        FileCompleteMessage{
            .transferID = id, .verified = verified, .savedFileName = std::move(savedName), .error = std::move(error)}
            .toJson());
}

// MARK: - Sending a file

FileTransferManager::InitiateSendResult FileTransferManager::initiateSend(const std::filesystem::path& path)
{
    // Non-blocking, so that a named pipe cannot hold the caller; it is refused below anyway.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        return Error(std::error_code(errno, std::system_category()));
    }
    struct stat status { };
    // Asks the open descriptor and not the path, so the type and size belong to the very file that
    // is read later, even if another takes its name.
    if (::fstat(file.get(), &status) != 0) {
        return Error(std::error_code(errno, std::system_category()));
    }
    if (!S_ISREG(status.st_mode)) {
        return Error(FileTransferError(FileTransferError::Code::notARegularFile));
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // The second bound holds whatever the configured limit says; it keeps the chunk count below
    // within 32 bits.
    if (size > maxFileSizeBytesProvider_() || size > maxTransferBytes) {
        return Error(FileTransferError(FileTransferError::Code::fileTooLarge));
    }

    auto job = std::make_shared<OutgoingJob>();
    job->fileName = sanitizeFileName(path.filename().string(), clock_->now());
    job->totalSize = size;
    // Rounds up: a file one byte longer than chunkSize makes two chunks. An empty file has a total
    // of one, though pump() sends no chunk for it.
    job->totalChunks = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (size + chunkSize - 1) / chunkSize));
    job->file = std::move(file);
    {
        MutexLock lock(mutex_);
        // The set holds the peer's IDs as well as this side's, and the ways a transfer ends leave
        // its ID there, so a late message for an old transfer cannot reach a new one.
        do {
            job->id = Uuid::random();
        } while (idsInUse_.contains(job->id));
        idsInUse_.insert(job->id);
        // Entered before the first step is posted, so that a cancel finds the job from the start.
        outgoingJobs_.emplace(job->id, job);
    }
    addOrUpdate(FileTransferItem{
        .id = job->id,
        .fileName = job->fileName,
        .fileSize = size,
        .direction = FileTransferItem::Direction::send,
        .status = Status::pending,
        .progress = 0,
        .sha256Hex = {},
        .savedPath = std::nullopt,
        .errorMessage = std::nullopt,
        .timestamp = clock_->now(),
    });
    // The task keeps the job alive but not the manager. If the manager goes first, the task does
    // nothing and the file closes with the job.
    fileQueue_->post([weak = weak_from_this(), job] {
        if (auto self = weak.lock()) {
            self->hashStep(job);
        }
    });
    return job->id;
}

// Hashes one slice and posts itself again until the whole file is done, then hands the job on to
// be offered. The count of hashed bytes carries the position from one slice to the next.
void FileTransferManager::hashStep(const std::shared_ptr<OutgoingJob>& job)
{
    {
        MutexLock lock(job->mutex);
        if (job->finished) {
            return;
        }
    }
    // Small files get a buffer of their own size. An empty file gets one byte, though the loop
    // below does not run for it.
    Bytes buffer(std::min<std::uint64_t>(hashReadBytes, std::max<std::uint64_t>(1, job->totalSize)));
    std::size_t slice = 0;
    while (job->hashedBytes < job->totalSize && slice < hashSliceBytes) {
        const auto want
            = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), job->totalSize - job->hashedBytes));
        const auto n = readAt(job->file.get(), buffer.data(), want, job->hashedBytes);
        if (n < 0) {
            failOutgoing(job, systemMessage(static_cast<int>(-n)), false);
            return;
        }
        // Never more is asked for than the size taken at the start, so a short count means the
        // file has shrunk. Bytes added since then are not read at all.
        if (static_cast<std::size_t>(n) < want) {
            failOutgoing(job, "The file changed while it was being read.", false);
            return;
        }
        job->hasher.update(ByteView(buffer.data(), want));
        job->hashedBytes += want;
        slice += want;
    }
    if (job->hashedBytes < job->totalSize) {
        // Posted at the back of the queue, which lets the steps of other transfers run between two
        // slices.
        fileQueue_->post([weak = weak_from_this(), job] {
            if (auto self = weak.lock()) {
                self->hashStep(job);
            }
        });
        return;
    }

    const std::string sha256Hex = hexString(job->hasher.finish());
    {
        MutexLock lock(job->mutex);
        // Checked a second time because a cancel may have come while the slice was read.
        if (job->finished) {
            return;
        }
        // The digest is in place before the stage moves on, so whoever sends the offer finds it
        // set.
        job->sha256Hex = sha256Hex;
        job->stage = OutgoingJob::Stage::waiting;
        updateItem(job->id, [sha256Hex](FileTransferItem& item) { item.sha256Hex = sha256Hex; });
    }
    offerWhenRoom(job);
}

void FileTransferManager::offerWhenRoom(const std::shared_ptr<OutgoingJob>& job)
{
    {
        MutexLock lock(mutex_);
        // takeOutgoing() removes a job from the map and from the waiting list under this same
        // mutex. An ended job can therefore neither join the list nor take a slot once it has been
        // removed.
        if (!outgoingJobs_.contains(job->id)) {
            return; // ended meanwhile
        }
        // In turn: behind those already waiting.
        if (offersOut_.size() >= maxIncomingInProgress || !waitingOffers_.empty()) {
            waitingOffers_.push_back(job);
            return;
        }
        // The slot is taken here and given back by takeOutgoing(), whichever way the transfer
        // ends.
        offersOut_.insert(job->id);
    }
    sendOffer(job);
}

void FileTransferManager::sendOffer(const std::shared_ptr<OutgoingJob>& job)
{
    {
        MutexLock lock(job->mutex);
        if (job->finished) {
            return;
        }
        // Set before the message goes out, so that a quick acceptance finds the offer already
        // marked as made.
        job->stage = OutgoingJob::Stage::offered;
    }
    const FileOfferMessage offer{
        .transferID = job->id,
        .fileName = job->fileName,
        .fileSize = job->totalSize,
        .sha256Hex = job->sha256Hex,
        .mimeType = "application/octet-stream",
    };
    send(SessionPayloadKind::fileOffer, offer.toJson(),
        [weak = weak_from_this(), job](const std::optional<Error>& error) {
            auto self = weak.lock();
            if (self && error) {
                // The peer is not told, as the offer did not get through. This also frees the slot
                // for the next waiting offer.
                self->failOutgoing(job, error->description(), false);
            }
        });
}

void FileTransferManager::handleFileAccept(const FileAcceptMessage& message)
{
    std::shared_ptr<OutgoingJob> job;
    {
        // The pointer is copied out and mutex_ released before the job's own mutex is taken.
        // failIncoming() takes mutex_ with a job's lock held, so nesting the two the other way
        // round could deadlock.
        MutexLock lock(mutex_);
        if (const auto found = outgoingJobs_.find(message.transferID); found != outgoingJobs_.end()) {
            job = found->second;
        }
    }
    if (!job) {
        fileTransferManagerLog.debug("answer for an unknown or finished transfer dropped");
        return;
    }
    if (!message.accepted) {
        // Another ending may have removed the job since the lookup; then the refusal has nothing
        // left to end.
        if (takeOutgoing(message.transferID) != job) {
            return;
        }
        MutexLock lock(job->mutex);
        if (!job->finished) {
            job->finished = true;
            setStatus(job->id, Status::failed, message.reason.value_or("Rejected by peer"));
        }
        return;
    }
    {
        MutexLock lock(job->mutex);
        // Only an offer that is out and unanswered can be accepted: an acceptance after a
        // cancel, a second one, or one for an offer not yet made changes nothing.
        if (job->finished || job->stage != OutgoingJob::Stage::offered) {
            return;
        }
        job->stage = OutgoingJob::Stage::streaming;
        // Posted while the job's mutex is held, so an ending that waits for that mutex posts its
        // status after this one.
        setStatus(job->id, Status::transferring, std::nullopt, true);
    }
    fileQueue_->post([weak = weak_from_this(), job] {
        if (auto self = weak.lock()) {
            self->pump(job);
        }
    });
}

// Reads, encodes and queues chunks until chunksInFlight of them are out or the file is read to its
// end. Each chunk that has been sent posts another call, which fills the place it left. An empty
// file returns at the first check.
void FileTransferManager::pump(const std::shared_ptr<OutgoingJob>& job)
{
    for (;;) {
        std::uint32_t index = 0;
        std::uint64_t offset = 0;
        std::size_t length = 0;
        {
            MutexLock lock(job->mutex);
            if (job->finished || job->stage != OutgoingJob::Stage::streaming || job->inFlight >= chunksInFlight
                || job->readBytes >= job->totalSize) {
                return;
            }
            // These are taken now and advanced only after the read, with the lock released in
            // between. That works because the file queue runs one task at a time, so no other
            // pump() can pick the same chunk.
            index = job->nextIndex;
            offset = job->readBytes;
            // For a file of chunkSize plus 3 bytes the first chunk is full and the second has a
            // length of 3.
            length = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, job->totalSize - offset));
        }
        Bytes data(length);
        const auto n = readAt(job->file.get(), data.data(), length, offset);
        if (n < 0) {
            failOutgoing(job, systemMessage(static_cast<int>(-n)), true);
            return;
        }
        if (static_cast<std::size_t>(n) < length) {
            // Here the peer is told, since it holds a partial file that will never be completed.
            failOutgoing(job, "The file changed while it was being sent.", true);
            return;
        }
        Bytes message = toBytes(filechunk::encode(job->id, index, job->totalChunks, data));
        // Frees the raw bytes now that the encoded message holds them, so each chunk waiting to be
        // sent costs one copy.
        data = Bytes();
        {
            MutexLock lock(job->mutex);
            if (job->finished) {
                return;
            }
            // Counted before the chunk is posted, so chunkSent() cannot lower the count before it
            // was raised.
            ++job->inFlight;
            ++job->nextIndex;
            job->readBytes += length;
        }
        // Sealed on the send queue, in order, while the next chunk is read and encoded here.
        sendQueue_->post([weak = weak_from_this(), job, length, message = std::move(message)]() mutable {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            {
                MutexLock lock(job->mutex);
                // The transfer may have ended while this chunk waited. Its place in flight is not
                // given back, which does not matter as a finished job is not pumped again.
                if (job->finished) {
                    return;
                }
            }
            self->sendBytes(SessionPayloadKind::fileChunk, std::move(message),
                [weak, job, length](const std::optional<Error>& error) {
                    if (auto manager = weak.lock()) {
                        manager->chunkSent(job, length, error);
                    }
                });
        });
    }
}

void FileTransferManager::chunkSent(
    const std::shared_ptr<OutgoingJob>& job, std::size_t length, const std::optional<Error>& error)
{
    if (error) {
        failOutgoing(job, error->description(), true);
        return;
    }
    {
        MutexLock lock(job->mutex);
        // The place is given back even when the job has finished, before the check.
        --job->inFlight;
        job->sentBytes += length;
        if (job->finished) {
            return;
        }
        // Posted under the job's mutex, so the values reach the row in rising order: with four
        // equal chunks it goes 0.25, 0.5, 0.75, 1.
        setProgress(job->id, fraction(job->sentBytes, job->totalSize));
    }
    // When the file has been read to its end this call returns at once. The job then stays in the
    // map until the peer reports with handleFileComplete().
    fileQueue_->post([weak = weak_from_this(), job] {
        if (auto self = weak.lock()) {
            self->pump(job);
        }
    });
}

// Ends a job's place in the books and hands it to the one caller that removed it; a later caller
// gets null. That is how competing endings are settled. If the job held an offer slot, the slot
// passes to the offer that has waited longest.
std::shared_ptr<FileTransferManager::OutgoingJob> FileTransferManager::takeOutgoing(Uuid id)
{
    std::shared_ptr<OutgoingJob> job;
    std::shared_ptr<OutgoingJob> next;
    {
        MutexLock lock(mutex_);
        const auto found = outgoingJobs_.find(id);
        if (found == outgoingJobs_.end()) {
            return nullptr;
        }
        job = std::move(found->second);
        outgoingJobs_.erase(found);
        // A job may end while it is still waiting for a slot; left in the list, it would be given
        // one later.
        if (const auto waiting = std::ranges::find(waitingOffers_, job); waiting != waitingOffers_.end()) {
            waitingOffers_.erase(waiting);
        }
        // Erasing gives 0 for a job that was never offered. Without that test, cancelling a
        // waiting job would let one offer too many go out.
        if (offersOut_.erase(id) != 0 && !waitingOffers_.empty()) {
            next = std::move(waitingOffers_.front());
            waitingOffers_.pop_front();
            // The freed slot is filled under the same lock, so a newly hashed file cannot slip in
            // ahead of the waiting one.
            offersOut_.insert(next->id);
        }
    }
    if (next) {
        // Not here: the caller may be about to take the ended job's lock.
        fileQueue_->post([weak = weak_from_this(), next] {
            if (auto self = weak.lock()) {
                self->sendOffer(next);
            }
        });
    }
    return job;
}

// Must be called without the job's mutex, which is taken below. When several steps fail together,
// the first to remove the job reports the failure and the rest return.
void FileTransferManager::failOutgoing(
    const std::shared_ptr<OutgoingJob>& job, const std::string& reason, bool tellPeer)
{
    if (takeOutgoing(job->id) != job) {
        return; // already ended by someone else
    }
    bool offered = false;
    {
        MutexLock lock(job->mutex);
        job->finished = true;
        // Tells whether the peer has heard of this transfer; before the offer a cancel would name
        // an ID it does not know.
        offered = job->stage == OutgoingJob::Stage::offered || job->stage == OutgoingJob::Stage::streaming;
        setStatus(job->id, Status::failed, reason);
    }
    fileTransferManagerLog.warning("sending ", job->fileName, " failed: ", reason);
    if (tellPeer && offered) {
        send(SessionPayloadKind::fileCancel, FileCancelMessage{.transferID = job->id, .reason = reason}.toJson());
    }
}

void FileTransferManager::handleFileComplete(const FileCompleteMessage& message)
{
    // An outgoing transfer is complete only on the receiver's word, not when its last chunk has
    // been sent. Taking the job also frees its slot for the next offer.
    const auto job = takeOutgoing(message.transferID);
    if (!job) {
        fileTransferManagerLog.debug("report for an unknown or finished transfer dropped");
        return;
    }
    MutexLock lock(job->mutex);
    job->finished = true;
    if (message.verified) {
        // The peer's message is kept even for a verified file, so a remark about a successful save
        // still shows.
        updateItem(job->id, [error = message.error](FileTransferItem& item) {
            if (!item.isFinished()) {
                item.status = Status::completed;
                item.progress = 1;
                item.errorMessage = error;
            }
        });
    } else {
        setStatus(job->id, Status::failed, message.error.value_or("The receiver could not save the file"));
    }
}

// MARK: - Cancelling

void FileTransferManager::cancelTransfer(Uuid id)
{
    bool tellPeer = false;
    // An ID belongs to a single transfer, so it is looked for first among the files being sent and
    // then among those being received.
    if (const auto job = takeOutgoing(id)) {
        MutexLock lock(job->mutex);
        job->finished = true;
        // The peer knows nothing before the offer.
        tellPeer = job->stage == OutgoingJob::Stage::offered || job->stage == OutgoingJob::Stage::streaming;
        setStatus(id, Status::cancelled, std::nullopt, true);
    } else if (const auto incoming = takeIncoming(id)) {
        {
            MutexLock lock(incoming->mutex);
            incoming->finished = true;
            // Closed and removed under the job's mutex, which each receive step holds while it
            // writes, so no write can be under way.
            incoming->file.reset();
            incoming->removeTemporaryFile();
            tellPeer = true;
            setStatus(id, Status::cancelled, std::nullopt, true);
        }
        // After finished is set: a thread waiting for room on behalf of this job can then give up
        // instead of waiting on.
        wakeReceiveWaiters();
    } else {
        return; // finished, or never ours
    }
    if (tellPeer) {
        send(SessionPayloadKind::fileCancel,
            FileCancelMessage{.transferID = id, .reason = std::string(cancelledByUser)}.toJson());
    }
}

// Ends all transfers at once, in both directions, without sending anything to the peer.
void FileTransferManager::cancelAll(const std::string& reason)
{
    std::unordered_map<Uuid, std::shared_ptr<OutgoingJob>> outgoing;
    std::unordered_map<Uuid, std::shared_ptr<IncomingJob>> incoming;
    {
        MutexLock lock(mutex_);
        // Both maps are emptied in one locked step and the jobs are ended afterwards without
        // mutex_. Anyone looking for one of these transfers from then on does not find it.
        outgoing = std::exchange(outgoingJobs_, {});
        incoming = std::exchange(incomingJobs_, {});
        offersOut_.clear();
        waitingOffers_.clear();
        // The peer is gone: its waiting offers go unanswered, and one being started is undone.
        queuedOffers_.clear();
        // Offers carry the epoch they arrived in, which lets startIncoming() notice that this call
        // came between.
        ++epoch_;
    }
    for (const auto& [id, job] : outgoing) {
        MutexLock lock(job->mutex);
        job->finished = true;
        setStatus(id, Status::cancelled, reason);
    }
    for (const auto& [id, job] : incoming) {
        MutexLock lock(job->mutex);
        job->finished = true;
        job->file.reset();
        job->removeTemporaryFile();
        setStatus(id, Status::cancelled, reason);
    }
    if (!incoming.empty()) {
        wakeReceiveWaiters();
    }
}

void FileTransferManager::handleFileCancel(const FileCancelMessage& message)
{
    // Looked up first because a queued offer has neither a job nor a row yet, so removing it from
    // the queue is all there is to do.
    if (dropQueuedOffer(message.transferID)) {
        return; // never accepted: nothing to undo
    }
    if (const auto job = takeOutgoing(message.transferID)) {
        MutexLock lock(job->mutex);
        job->finished = true;
        // The row shows the reason the peer gave. Nothing is sent back, since the peer already
        // knows.
        setStatus(job->id, Status::cancelled, message.reason);
    } else if (const auto incoming = takeIncoming(message.transferID)) {
        {
            MutexLock lock(incoming->mutex);
            incoming->finished = true;
            incoming->file.reset();
            incoming->removeTemporaryFile();
            setStatus(incoming->id, Status::cancelled, message.reason);
        }
        wakeReceiveWaiters();
    } else {
        fileTransferManagerLog.debug("cancel for an unknown or finished transfer dropped");
    }
}

// MARK: - Receiving a file

void FileTransferManager::refuseOffer(Uuid id, const std::string& reason)
{
    fileTransferManagerLog.warning("refused a file offer: ", reason);
    sendAccept(id, false, reason);
}

void FileTransferManager::handleIncomingOffer(const FileOfferMessage& offer)
{
    bool idInUse = false;
    {
        MutexLock lock(mutex_);
        // Checks and claims the ID in one step, so two offers with the same ID cannot both get
        // through. An offer that is refused further down keeps its ID claimed.
        idInUse = !idsInUse_.insert(offer.transferID).second;
    }
    if (idInUse) {
        // Never let one ID name two transfers: the existing one is left as it is.
        refuseOffer(offer.transferID, "Transfer ID already in use");
        return;
    }
    if (offer.fileSize > maxFileSizeBytesProvider_() || offer.fileSize > maxTransferBytes) {
        refuseOffer(offer.transferID, "File exceeds maximum allowed size");
        return;
    }
    QueuedOffer queued{
        .id = offer.transferID,
        .safeFileName = sanitizeFileName(offer.fileName, clock_->now()),
        .fileSize = offer.fileSize,
        // A digest is 64 digits: a longer text can never match, and one more keeps it so.
        .sha256Hex = lowercase(offer.sha256Hex.substr(0, 65)),
        .epoch = 0,
    };
    enum class Turn { now, later, never } turn = Turn::never;
    {
        MutexLock lock(mutex_);
        // Read under the same lock as the decision below, so a cancelAll() falls either wholly
        // before the offer or wholly after it.
        queued.epoch = epoch_;
        if (queuedOffers_.empty() && incomingJobs_.size() + startingIncoming_ < maxIncomingInProgress) {
            // Counted from now on, because the job enters the map only once its file is open.
            // Without this count, offers that arrive in the meantime could exceed the limit. A
            // queue that is not empty also makes a newcomer wait, which keeps the order of
            // arrival.
            ++startingIncoming_;
            turn = Turn::now;
        } else if (queuedOffers_.size() < maxQueuedOffers) {
            queuedOffers_.push_back(queued);
            turn = Turn::later;
        }
    }
    switch (turn) {
    case Turn::now:
        startIncoming(queued);
        break;
    case Turn::later:
        // Unanswered until its turn: the sender waits for the answer, with no time limit.
        fileTransferManagerLog.info("a file offer waits for an earlier transfer to end");
        break;
    case Turn::never:
        refuseOffer(offer.transferID, "Too many transfers in progress");
        break;
    }
}

// Opens the partial file for an offer and accepts it. The caller has already counted the offer in
// startingIncoming_ and must not hold mutex_; each way out lowers that count by one.
void FileTransferManager::startIncoming(const QueuedOffer& offer)
{
    const auto release = [this] {
        {
            MutexLock lock(mutex_);
            --startingIncoming_;
        }
        // An offer that fails to start leaves its place free, so the next one in the queue gets
        // its try.
        startQueuedOffers();
    };
    std::error_code error;
    // A folder that already exists is not an error.
    std::filesystem::create_directories(destinationDirectory_, error);
    if (error) {
        refuseOffer(offer.id, error.message());
        release();
        return;
    }
    // The folder stays open for the whole transfer. The partial file is created, renamed and
    // removed relative to it, so these steps all act on the same folder.
    FileDescriptor directory(::open(destinationDirectory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        refuseOffer(offer.id, systemMessage(errno));
        release();
        return;
    }
    std::string tempName = std::string(partPrefix) + offer.id.string();
    // O_NOFOLLOW refuses a symbolic link under this name instead of writing to where it leads,
    // O_TRUNC empties a leftover file, and the mode lets only the owner read it.
    FileDescriptor file(
        ::openat(directory.get(), tempName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        refuseOffer(offer.id, systemMessage(errno));
        release();
        return;
    }
    auto job = std::make_shared<IncomingJob>(std::move(file));
    job->id = offer.id;
    job->safeFileName = offer.safeFileName;
    job->expectedSize = offer.fileSize;
    job->expectedSHA256 = offer.sha256Hex;
    job->tempName = std::move(tempName);
    job->directory = std::move(directory);
    bool current = false;
    {
        MutexLock lock(mutex_);
        // The count drops and the job enters the map under one lock, so the sum of the two never
        // dips and lets an extra transfer in.
        --startingIncoming_;
        // Say the offer came in epoch 3: a cancelAll() in the meantime makes it 4, the two differ,
        // and the job is not entered.
        current = offer.epoch == epoch_;
        if (current) {
            incomingJobs_.emplace(job->id, job);
        }
    }
    if (!current) {
        // Its session ended while the file was opened.
        job->finished = true;
        job->removeTemporaryFile();
        return;
    }
    // The row goes out before the acceptance, so the progress of the first chunk finds it.
    addOrUpdate(FileTransferItem{
        .id = job->id,
        .fileName = job->safeFileName,
        .fileSize = offer.fileSize,
        .direction = FileTransferItem::Direction::receive,
        .status = Status::transferring,
        .progress = 0,
        .sha256Hex = offer.sha256Hex,
        .savedPath = std::nullopt,
        .errorMessage = std::nullopt,
        .timestamp = clock_->now(),
    });
    // The job is in the map by now; a chunk that follows the acceptance at once is therefore
    // recognised.
    sendAccept(job->id, true, std::nullopt);
    if (offer.fileSize == 0) {
        // No chunk will come for an empty file, so it is finished here. The lock and the check are
        // needed because a cancel can already reach the job.
        MutexLock lock(job->mutex);
        if (!job->finished) {
            finalizeIncoming(*job);
        }
    }
}

// Starts waiting offers in order while there is room. The place is reserved under mutex_ and the
// file opened without it, since startIncoming() takes mutex_ itself.
void FileTransferManager::startQueuedOffers()
{
    for (;;) {
        QueuedOffer next;
        {
            MutexLock lock(mutex_);
            if (queuedOffers_.empty() || incomingJobs_.size() + startingIncoming_ >= maxIncomingInProgress) {
                return;
            }
            next = std::move(queuedOffers_.front());
            queuedOffers_.pop_front();
            ++startingIncoming_;
        }
        startIncoming(next);
    }
}

bool FileTransferManager::dropQueuedOffer(Uuid id)
{
    MutexLock lock(mutex_);
    const auto found = std::ranges::find(queuedOffers_, id, &QueuedOffer::id);
    if (found == queuedOffers_.end()) {
        // Not in the queue: the ID may still name a running transfer, which the caller looks for
        // next.
        return false;
    }
    queuedOffers_.erase(found);
    return true;
}

void FileTransferManager::handleFileChunk(const FileChunkMessage& chunk)
{
    // Leads to the same path as a chunk read straight from its text; data that is not Base64
    // travels on as an empty optional.
    receiveChunk(filechunk::DecodedChunk{.transferID = chunk.transferID,
        .chunkIndex = chunk.chunkIndex,
        .totalChunks = chunk.totalChunks,
        .data = chunk.decodedData()});
}

void FileTransferManager::receiveChunk(filechunk::DecodedChunk chunk)
{
    std::shared_ptr<IncomingJob> job;
    {
        MutexLock lock(mutex_);
        if (const auto found = incomingJobs_.find(chunk.transferID); found != incomingJobs_.end()) {
            job = found->second;
        }
    }
    if (!job) {
        fileTransferManagerLog.debug("chunk for an unknown or finished transfer dropped");
        return;
    }
    // The step may use the manager's pointer because queueReceiveStep() runs it only while holding
    // a reference to the manager.
    queueReceiveStep(job, [this, chunk = std::move(chunk)](IncomingJob& incoming) REQUIRES(incoming.mutex) {
        writeChunk(incoming, chunk);
    });
}

// Posts work for a job to the receive queue and blocks the caller while chunksInFlight steps are
// queued. It must not be called on the receive queue: that queue is what makes room, so it would
// wait for itself.
void FileTransferManager::queueReceiveStep(
    const std::shared_ptr<IncomingJob>& job, std::function<void(IncomingJob&)> step)
{
    {
        MutexLock lock(receiveWindow_->mutex);
        while (receiveWindow_->queued >= chunksInFlight && !job->finished) {
            receiveWindow_->room.wait(lock.native());
        }
        if (job->finished) {
            return; // cancelled or failed meanwhile: the chunk is of no use
        }
        ++receiveWindow_->queued;
    }
    // The step keeps the window as well as the job, so the count goes down again even if the
    // manager is gone by then.
    receiveQueue_->post([weak = weak_from_this(), window = receiveWindow_, job, step = std::move(step)] {
        if (const auto self = weak.lock()) {
            MutexLock lock(job->mutex);
            // Checked again under the job's mutex: an earlier step may have failed the transfer
            // while this one was queued.
            if (!job->finished) {
                step(*job);
            }
        }
        {
            MutexLock lock(window->mutex);
            // Lowered whether or not the step ran. Skipped steps that kept their places would fill
            // the window for good.
            --window->queued;
        }
        // Wakes all waiters, as one of them may belong to a job that has ended and would leave
        // without using the place.
        window->room.notify_all();
    });
}

void FileTransferManager::wakeReceiveWaiters()
{
    // Taken and released, so that a waiter either sees the job ended or is already waiting.
    {
        MutexLock lock(receiveWindow_->mutex);
    }
    receiveWindow_->room.notify_all();
}

// Checks one chunk, appends it and finishes the file after the last. The job's mutex is held
// throughout. A chunk that fails a check ends the whole transfer, because what follows could no
// longer be put in the right place.
void FileTransferManager::writeChunk(IncomingJob& job, const filechunk::DecodedChunk& chunk)
{
    if (!chunk.data) {
        failIncoming(job, "Invalid Base64 in file chunk");
        return;
    }
    const Bytes& data = *chunk.data;
    // Catches gaps and repeats alike: after chunks 0 and 1 only 2 is taken, and a second 1 fails
    // the transfer.
    if (chunk.chunkIndex != job.nextIndex) {
        failIncoming(job, "File chunk out of order");
        return;
    }
    // The received bytes never exceed the expected size, so the subtraction cannot wrap. With 90
    // of 100 bytes received, a chunk of 10 is accepted and one of 11 refused.
    if (data.size() > job.expectedSize - job.receivedBytes) {
        failIncoming(job, "File chunk goes beyond the offered size");
        return;
    }
    if (const int error = writeAll(job.file.get(), data); error != 0) {
        failIncoming(job, systemMessage(error));
        return;
    }
    // Hashed as it arrives, so the finished file need not be read again.
    job.hasher.update(data);
    job.receivedBytes += data.size();
    ++job.nextIndex;
    setProgress(job.id, fraction(job.receivedBytes, job.expectedSize));
    // Widened to 64 bits so that adding one to the highest index, 4294967295, does not wrap round
    // to 0.
    const bool lastChunk = static_cast<std::uint64_t>(chunk.chunkIndex) + 1 >= chunk.totalChunks;
    // A last chunk that arrives before all bytes have come ends the transfer as well;
    // finalizeIncoming() then finds the size short and reports a mismatch.
    if (job.receivedBytes >= job.expectedSize || lastChunk) {
        finalizeIncoming(job);
    }
}

std::shared_ptr<FileTransferManager::IncomingJob> FileTransferManager::takeIncoming(Uuid id)
{
    std::shared_ptr<IncomingJob> job;
    bool offersWait = false;
    {
        MutexLock lock(mutex_);
        const auto found = incomingJobs_.find(id);
        if (found == incomingJobs_.end()) {
            return nullptr;
        }
        job = std::move(found->second);
        incomingJobs_.erase(found);
        // Noted under the lock, since the place this job leaves may let a queued offer start.
        offersWait = !queuedOffers_.empty();
    }
    if (offersWait) {
        // Not here: the caller may hold the ended job's lock, and a started offer of no bytes
        // ends at once.
        receiveQueue_->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->startQueuedOffers();
            }
        });
    }
    return job;
}

// Called with the job's mutex held and the job not yet finished.
void FileTransferManager::failIncoming(IncomingJob& job, const std::string& reason)
{
    // The result does not matter: a cancel may have taken the job out already and be waiting for
    // its mutex. The row keeps whichever ending is posted first.
    takeIncoming(job.id);
    job.finished = true;
    job.file.reset();
    job.removeTemporaryFile();
    setStatus(job.id, Status::failed, reason);
    fileTransferManagerLog.warning("receiving ", job.safeFileName, " failed: ", reason);
    // The job's lock is held; the session's sender only queues the packet.
    sendComplete(job.id, false, std::nullopt, reason);
}

// Checks the finished file and gives it its real name. The caller holds the job's mutex and has
// seen that the job is not finished. Each way out sends the peer one report.
void FileTransferManager::finalizeIncoming(IncomingJob& job)
{
    takeIncoming(job.id);
    job.finished = true;
    job.file.reset();
    const std::string actual = hexString(job.hasher.finish());
    // The size is compared as well as the digest, so a transfer that stopped early fails here. For
    // an empty file the digest is that of no bytes.
    if (job.receivedBytes != job.expectedSize || actual != job.expectedSHA256) {
        job.removeTemporaryFile();
        setStatus(job.id, Status::failed, std::string(integrityMismatch));
        fileTransferManagerLog.warning("received ", job.safeFileName, " does not match its SHA-256");
        sendComplete(job.id, false, std::nullopt, std::string(integrityMismatch));
        return;
    }

    // Moved without replacing anything: a file that took the name meanwhile keeps it and the
    // next numbered name is tried.
    std::optional<std::string> saved;
    int error = 0;
    for (unsigned n = 0; n < maxNameAttempts && !saved; ++n) {
        // The plain name comes first, then numbered ones: "report.pdf", "report (1).pdf", "report
        // (2).pdf".
        const std::string candidate = n == 0 ? job.safeFileName : numberedFileName(job.safeFileName, n);
        if (::renameat2(
                job.directory.get(), job.tempName.c_str(), job.directory.get(), candidate.c_str(), RENAME_NOREPLACE)
            == 0) {
            saved = candidate;
            break;
        }
        // Kept at once, before another call can overwrite errno.
        error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without the flag: a hard link is just as unable to replace a file.
            if (::linkat(job.directory.get(), job.tempName.c_str(), job.directory.get(), candidate.c_str(), 0) == 0) {
                // The link gave the same file a second name, so the partial name has to go.
                job.removeTemporaryFile();
                saved = candidate;
                break;
            }
            error = errno;
        }
        // Only a taken name is worth another try. An error such as a full or read-only disk would
        // be the same for each name.
        if (error != EEXIST) {
            break;
        }
    }
    if (!saved) {
        job.removeTemporaryFile();
        // EEXIST is left over only when each attempt met a taken name.
        const std::string reason = error == EEXIST ? "No free name for the received file" : systemMessage(error);
        setStatus(job.id, Status::failed, reason);
        fileTransferManagerLog.warning("could not save ", job.safeFileName, ": ", reason);
        sendComplete(job.id, false, std::nullopt, reason);
        return;
    }
    const std::string savedPath = (destinationDirectory_ / *saved).string();
    updateItem(job.id, [savedPath, savedName = *saved](FileTransferItem& item) {
        // A cancel may have posted its status first; the row then stays cancelled although the
        // file has been saved.
        if (!item.isFinished()) {
            item.status = Status::completed;
            item.progress = 1;
            // The row names the file that is there: a taken name got a number.
            item.fileName = savedName;
            item.savedPath = savedPath;
        }
    });
    // Gives the peer the name the file really got, which may carry a number.
    sendComplete(job.id, true, *saved, std::nullopt);
}

// MARK: - Payloads from the session

bool FileTransferManager::handlePayload(SessionPayloadKind kind, ByteView payload)
{
    // The transfer a payload that does not decode names, when that much can be read.
    const auto namedTransfer = [&]() -> std::optional<Uuid> {
        try {
            // Reads the text again as plain JSON and looks for the one field. Text that is not
            // JSON, or an ID that does not parse, gives nothing.
            const auto document = json::parse(asText(payload));
            if (const json::Json* id = json::ObjectReader(document).find("transferID"); id != nullptr) {
                return json::Codec<Uuid>::read(*id);
            }
        } catch (const json::JsonError&) {
        } catch (const json::Json::exception&) {
        }
        return std::nullopt;
    };
    // True means the payload was meant for this manager, even if it could not be decoded; false
    // leaves other kinds to the caller.
    try {
        switch (kind) {
        case SessionPayloadKind::fileOffer:
            handleIncomingOffer(json::decode<FileOfferMessage>(payload));
            return true;
        case SessionPayloadKind::fileAccept:
            handleFileAccept(json::decode<FileAcceptMessage>(payload));
            return true;
        case SessionPayloadKind::fileChunk:
            receiveChunk(filechunk::read(asText(payload)));
            return true;
        case SessionPayloadKind::fileComplete:
            handleFileComplete(json::decode<FileCompleteMessage>(payload));
            return true;
        case SessionPayloadKind::fileCancel:
            handleFileCancel(json::decode<FileCancelMessage>(payload));
            return true;
        default:
            return false;
        }
    } catch (const json::JsonError& error) {
        fileTransferManagerLog.warning(
            "dropped a ", payloadKindName(kind), " payload that does not decode: ", error.what());
        const auto id = namedTransfer();
        if (!id) {
            // Without an ID there is no transfer to answer for, so the log line is all.
            return true;
        }
        if (kind == SessionPayloadKind::fileOffer) {
            bool known = false;
            {
                MutexLock lock(mutex_);
                // The ID is claimed just as for an offer that decodes, so a second offer that uses
                // it is refused as a duplicate.
                known = !idsInUse_.insert(*id).second;
            }
            refuseOffer(*id, known ? "Transfer ID already in use" : "Invalid file offer");
        } else if (kind == SessionPayloadKind::fileChunk) {
            std::shared_ptr<IncomingJob> job;
            {
                MutexLock lock(mutex_);
                if (const auto found = incomingJobs_.find(*id); found != incomingJobs_.end()) {
                    job = found->second;
                }
            }
            if (job) {
                // After the chunks before it, like any other chunk.
                queueReceiveStep(job, [this](IncomingJob& incoming) REQUIRES(incoming.mutex) {
                    failIncoming(incoming, "Invalid file chunk");
                });
            }
        }
        // Other kinds that do not decode are dropped without an answer, and their transfers go on.
        return true;
    }
}

// MARK: - Names

std::string FileTransferManager::sanitizeFileName(std::string_view name, Date now)
{
    // The order of the steps matters: characters are removed before the path is cut and the name
    // compared with "." and "..", so a hidden character cannot keep such a name from being
    // noticed. "docs/a\b.txt " ends up as "a_b.txt".
    std::string text;
    text.reserve(name.size());
    for (const char c : name) {
        if (c != '\0') {
            text.push_back(c);
        }
    }
    text = unicode::withoutFormatCharacters(text);
    // The last component, as a path would have it ("dir/" names "dir").
    std::string_view last = text;
    while (!last.empty() && last.back() == '/') {
        last.remove_suffix(1);
    }
    if (const auto slash = last.rfind('/'); slash != std::string_view::npos) {
        last.remove_prefix(slash + 1);
    }
    last = trimBlanks(last);
    // These name the folder itself and its parent, so they are treated like an empty name and get
    // the made-up one below.
    if (last == "." || last == "..") {
        last = {};
    }
    std::string safe;
    safe.reserve(last.size());
    for (const char c : last) {
        const auto byte = static_cast<unsigned char>(c);
        // Control characters and backslashes become underscores. Bytes from 0x80 up are parts of
        // UTF-8 characters and pass unchanged.
        safe.push_back(c == '\\' || byte < 0x20 || byte == 0x7F ? '_' : c);
    }
    // A received file never takes the name of a partial file of this manager's own.
    if (safe.starts_with(partPrefix)) {
        // Only the leading dot is replaced, so the length stays the same and the name is no longer
        // hidden.
        safe.front() = '_';
    }
    if (safe.size() > maxFileNameBytes) {
        // The extension stays whole, so the file still opens with the right program.
        const auto dot = cutExtension(safe);
        const std::string extension = dot != std::string::npos ? safe.substr(dot) : "";
        // The stem gets the bytes the extension leaves. An extension kept here has at most 27
        // bytes: 17 for the last part with its dot and 5 for each of two inner parts.
        safe = std::string(unicode::graphemePrefix(std::string_view(safe).substr(0, safe.size() - extension.size()),
                   maxFileNameBytes - extension.size()))
            + extension;
    }
    // Nothing usable was left, so the name is made from the current time in whole seconds.
    if (safe.empty()) {
        return "zr_remote_file_" + std::to_string(static_cast<std::int64_t>(now.secondsSince1970()));
    }
    return safe;
}

// Puts the number before the extension, so "report.pdf" with 2 gives "report (2).pdf". The stem is
// shortened where needed to keep the result within maxFileNameBytes.
std::string FileTransferManager::numberedFileName(std::string_view name, unsigned n)
{
    const std::string suffix = " (" + std::to_string(n) + ")";
    auto dot = extensionDot(name);
    // Extension and suffix together must leave at least one byte for the stem; otherwise the
    // subtraction in the last statement could wrap below zero.
    if (dot != std::string_view::npos && name.size() - dot + suffix.size() >= maxFileNameBytes) {
        dot = std::string_view::npos; // an "extension" that leaves no room is part of the name
    }
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    return std::string(unicode::graphemePrefix(stem, maxFileNameBytes - suffix.size() - extension.size())) + suffix
        + std::string(extension);
}

} // namespace zr
