#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "Models/ProtocolMessages.h"
#include "Platform/OpenSslCrypto.h"
#include "Support/Clock.h"
#include "Support/Error.h"
#include "Support/FileDescriptor.h"
#include "Support/MainQueue.h"
#include "Support/Published.h"
#include "Support/TaskQueue.h"
#include "Support/ThreadSafety.h"
#include "Support/Uuid.h"
#include "Transfer/FileChunkCodec.h"
#include "Transfer/FileTransferItem.h"
#include "Transfer/SessionPayloadSender.h"

namespace zr {

// Moves whole files between the two peers of a session, in either direction, inside sealed
// session payloads: the sender offers a file with its size and SHA-256, the receiver accepts
// it (within its size limit), the sender streams it in Base64 chunks, and the receiver checks
// the SHA-256 before it moves the file into its download folder under a name that never
// replaces an existing file.
//
// Files are read, hashed and encoded on the file queue, never on the caller's thread, and
// handed to the session in order on a send queue, so that the next chunk is read and encoded
// while the last one is sealed; at most chunksInFlight chunks are on their way at a time, and
// the next chunk is read only once the session reports an earlier one sent, so memory stays
// bounded whatever the file size and the link speed. Received chunks are decoded on the thread that delivers them
// (the session's connection queue) and written and hashed, in the order they arrived, on the
// receive queue, so that the next chunk is opened and decoded while the last one is hashed;
// when chunksInFlight chunks wait there, the connection queue waits for room, which holds
// the peer back through the connection. `items` changes on the main queue only.
class FileTransferManager : public std::enable_shared_from_this<FileTransferManager> {
public:
    static constexpr std::size_t chunkSize = 262'144;
    static constexpr std::size_t chunksInFlight = 4;
    // The file system's limit on one name: saved names, numbered ones included, are cut to it.
    static constexpr std::size_t maxFileNameBytes = 255;
    // Incoming transfers open at once, so that a peer cannot hold open files without end. An
    // offer beyond them waits its turn among at most maxQueuedOffers others (holding no file
    // and a bounded record) and is accepted when a transfer ends; one beyond those is refused.
    // The sender keeps to the same bound: its further offers wait here until earlier
    // transfers end, so a multi-file send never meets a full receiver.
    static constexpr std::size_t maxIncomingInProgress = 8;
    static constexpr std::size_t maxQueuedOffers = 256;
    // The folder inside the download folder where received files go.
    static constexpr std::string_view folderName = "ZR Remote";

    struct Options {
        std::shared_ptr<MainQueue> mainQueue;
        // The download folder; the XDG download folder's "ZR Remote" when absent.
        std::optional<std::filesystem::path> destinationDirectory;
        // The current size limit in bytes, asked at every offer in either direction.
        std::function<std::uint64_t()> maxFileSizeBytesProvider;
        // Where files are read and hashed; a serial queue on the shared pool when absent.
        std::shared_ptr<TaskQueue> fileQueue;
        // Where received chunks are written and hashed; a queue with a thread of its own when
        // absent. The connection queue may wait for it, so it must never wait for the
        // connection queue or run on the threads that run it.
        std::shared_ptr<TaskQueue> receiveQueue;
        // For item times and fall-back names; the system clock when absent.
        std::shared_ptr<Clock> clock;
    };

    using InitiateSendResult = std::variant<Uuid, Error>;

    static std::shared_ptr<FileTransferManager> create(Options options);
    ~FileTransferManager();
    FileTransferManager(const FileTransferManager&) = delete;
    FileTransferManager& operator=(const FileTransferManager&) = delete;

    // Newest first. Main queue only.
    Published<std::vector<FileTransferItem>>& items() { return items_; }
    const std::filesystem::path& destinationDirectory() const { return destinationDirectory_; }

    // Set by the session engine; any thread.
    void setSendPayload(SessionPayloadSender sender);
    SessionPayloadSender sendPayload() const;

    // Starts sending a file: checks it and returns the new transfer's ID at once; the file is
    // hashed on the file queue and offered when the hash is ready. An unreadable file, one
    // that is not a regular file, or one over the size limit is returned as the error, and
    // nothing is recorded or sent.
    InitiateSendResult initiateSend(const std::filesystem::path& file);

    // Cancels a transfer in either direction that has not finished; otherwise does nothing.
    void cancelTransfer(Uuid id);
    // The session ended: every transfer not finished is cancelled with `reason`, its partial
    // file removed; the peer, being gone, is not told.
    void cancelAll(const std::string& reason);

    // The file payloads the session engine opens, in the order they arrive. Payloads that
    // do not decode are dropped with a warning (an offer whose ID can be read is refused).
    // Returns false for a kind that is not a file payload. A chunk may wait here for room on
    // the receive queue, whose steps send through sendPayload: the caller must not hold
    // anything that sending needs.
    bool handlePayload(SessionPayloadKind kind, ByteView payload);

    void handleIncomingOffer(const FileOfferMessage& offer);
    void handleFileAccept(const FileAcceptMessage& message);
    void handleFileChunk(const FileChunkMessage& chunk);
    void handleFileComplete(const FileCompleteMessage& message);
    void handleFileCancel(const FileCancelMessage& message);

    // A peer's or a path's name reduced to one safe file name: its last component, no "/",
    // "\" or NUL, no control or format characters, no blanks at either end, at most
    // maxFileNameBytes bytes cut at a character boundary with its extension ("tar.gz" too)
    // kept; "zr_remote_file_<Unix seconds>" when nothing, "." or ".." is left. A leading
    // dot stays; only the prefix of this manager's own partial files is changed.
    static std::string sanitizeFileName(std::string_view name, Date now);
    // "report.pdf" with n = 2 is "report (2).pdf"; "Makefile" is "Makefile (2)". Still at
    // most maxFileNameBytes bytes: the part before the extension gives way.
    static std::string numberedFileName(std::string_view name, unsigned n);

private:
    struct OutgoingJob;
    struct ReceiveWindow;

    // An offer waiting for a free transfer: no file is open for it yet.
    struct QueuedOffer {
        Uuid id;
        std::string safeFileName;
        std::uint64_t fileSize = 0;
        std::string sha256Hex;
        // The session it came in; one that has ended is never accepted.
        std::uint64_t epoch = 0;
    };

    // One file coming in; its lock is held across a chunk's write and hash update.
    struct IncomingJob {
        explicit IncomingJob(FileDescriptor partFile) : file(std::move(partFile)) { }

        Uuid id;
        std::string safeFileName;
        std::uint64_t expectedSize = 0;
        std::string expectedSHA256;
        std::string tempName;
        FileDescriptor directory;

        Mutex mutex;
        FileDescriptor file GUARDED_BY(mutex);
        // Set under `mutex`; also read without it by a connection queue waiting for room.
        std::atomic<bool> finished = false;
        std::uint64_t receivedBytes GUARDED_BY(mutex) = 0;
        std::uint32_t nextIndex GUARDED_BY(mutex) = 0;
        crypto::Sha256Hasher hasher GUARDED_BY(mutex);

        void removeTemporaryFile() const;
    };

    explicit FileTransferManager(Options options);

    // List changes, queued on the main queue in the order asked for.
    void addOrUpdate(FileTransferItem item);
    void updateItem(Uuid id, std::function<void(FileTransferItem&)> mutate);
    void setStatus(Uuid id, FileTransferItem::Status status, std::optional<std::string> error, bool keepError = false);
    void setProgress(Uuid id, double progress);

    void send(SessionPayloadKind kind, const json::Json& message, PayloadSent sent = nullptr);
    void sendBytes(SessionPayloadKind kind, Bytes payload, PayloadSent sent);
    void sendAccept(Uuid id, bool accepted, std::optional<std::string> reason);
    void sendComplete(Uuid id, bool verified, std::optional<std::string> savedName, std::optional<std::string> error);

    // Sender side, on the file queue.
    void hashStep(const std::shared_ptr<OutgoingJob>& job);
    void pump(const std::shared_ptr<OutgoingJob>& job);
    void chunkSent(const std::shared_ptr<OutgoingJob>& job, std::size_t length, const std::optional<Error>& error);
    // Ends an outgoing job here with a failure; tells the peer when `tellPeer`.
    void failOutgoing(const std::shared_ptr<OutgoingJob>& job, const std::string& reason, bool tellPeer);
    // Offers a hashed file now, or queues it until fewer than maxIncomingInProgress are out.
    void offerWhenRoom(const std::shared_ptr<OutgoingJob>& job);
    void sendOffer(const std::shared_ptr<OutgoingJob>& job);
    // Removes the job; when it was out, the next waiting offer takes its place.
    std::shared_ptr<OutgoingJob> takeOutgoing(Uuid id);

    // Receiver side. A chunk, or the failure of one that could not be read, is handled on
    // the receive queue in the order it arrived, with the job's mutex held; the caller waits
    // while chunksInFlight steps are queued.
    void receiveChunk(filechunk::DecodedChunk chunk);
    void queueReceiveStep(const std::shared_ptr<IncomingJob>& job, std::function<void(IncomingJob&)> step);
    void writeChunk(IncomingJob& job, const filechunk::DecodedChunk& chunk) REQUIRES(job.mutex);
    // Wakes a connection queue that waits for room for a job that has just ended.
    void wakeReceiveWaiters();
    void failIncoming(IncomingJob& job, const std::string& reason) REQUIRES(job.mutex);
    void finalizeIncoming(IncomingJob& job) REQUIRES(job.mutex);
    // Removes the job; when offers wait, the next one is started on the receive queue.
    std::shared_ptr<IncomingJob> takeIncoming(Uuid id);
    void refuseOffer(Uuid id, const std::string& reason);
    // Opens the partial file of an offer that has a transfer reserved, and accepts it.
    void startIncoming(const QueuedOffer& offer);
    // Starts waiting offers while transfers are free.
    void startQueuedOffers();
    bool dropQueuedOffer(Uuid id);

    std::shared_ptr<MainQueue> mainQueue_;
    std::shared_ptr<TaskQueue> fileQueue_;
    std::shared_ptr<TaskQueue> receiveQueue_;
    std::shared_ptr<TaskQueue> sendQueue_; // hands encoded chunks to the session, in order
    std::shared_ptr<ReceiveWindow> receiveWindow_;
    std::shared_ptr<Clock> clock_;
    std::filesystem::path destinationDirectory_;
    std::function<std::uint64_t()> maxFileSizeBytesProvider_;

    Published<std::vector<FileTransferItem>> items_;

    mutable Mutex mutex_;
    std::unordered_map<Uuid, std::shared_ptr<OutgoingJob>> outgoingJobs_ GUARDED_BY(mutex_);
    std::unordered_map<Uuid, std::shared_ptr<IncomingJob>> incomingJobs_ GUARDED_BY(mutex_);
    // Offers from the peer waiting for a transfer to end, oldest first.
    std::deque<QueuedOffer> queuedOffers_ GUARDED_BY(mutex_);
    // Transfers reserved for offers whose partial files are being opened.
    std::size_t startingIncoming_ GUARDED_BY(mutex_) = 0;
    // Counts sessions: cancelAll ends one.
    std::uint64_t epoch_ GUARDED_BY(mutex_) = 0;
    // Outgoing transfers whose offer is out and not yet ended, and hashed ones waiting to be
    // offered, oldest first.
    std::unordered_set<Uuid> offersOut_ GUARDED_BY(mutex_);
    std::deque<std::shared_ptr<OutgoingJob>> waitingOffers_ GUARDED_BY(mutex_);
    // Every transfer ID this manager has seen, in either direction: an offer that reuses one is
    // refused, so one ID never names two transfers.
    std::unordered_set<Uuid> idsInUse_ GUARDED_BY(mutex_);
    SessionPayloadSender sendPayload_ GUARDED_BY(mutex_);
};

} // namespace zr
