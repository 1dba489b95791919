#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Support/Date.h"
#include "Support/Json.h"
#include "Support/RawEnum.h"
#include "Support/Uuid.h"

namespace zr {

// One file transfer as the screens show it. Kept in memory only.
struct FileTransferItem {
    enum class Direction { send, receive };
    enum class Status { pending, transferring, completed, cancelled, failed };

    Uuid id; // the transfer ID, the same on both peers
    std::string fileName; // the sanitised name; once received, the name it was saved under
    std::uint64_t fileSize = 0; // as offered
    Direction direction = Direction::send;
    Status status = Status::pending;
    double progress = 0; // 0 to 1
    std::string sha256Hex; // lower-case hex as offered
    std::optional<std::string> savedPath; // receiver: where the file was saved
    std::optional<std::string> errorMessage; // why it failed or was cancelled
    Date timestamp; // when the item was created

    // Completed, cancelled and failed transfers never change status again.
    bool isFinished() const
    {
        return status == Status::completed || status == Status::cancelled || status == Status::failed;
    }

    bool operator==(const FileTransferItem&) const = default;
    static FileTransferItem fromJson(const json::Json& value);
    json::Json toJson() const;
};

template <> struct RawEnumTraits<FileTransferItem::Direction> {
    static constexpr std::array cases{
        std::pair{FileTransferItem::Direction::send, std::string_view("send")},
        std::pair{FileTransferItem::Direction::receive, std::string_view("receive")},
    };
};

template <> struct RawEnumTraits<FileTransferItem::Status> {
    static constexpr std::array cases{
        std::pair{FileTransferItem::Status::pending, std::string_view("pending")},
        std::pair{FileTransferItem::Status::transferring, std::string_view("transferring")},
        std::pair{FileTransferItem::Status::completed, std::string_view("completed")},
        std::pair{FileTransferItem::Status::cancelled, std::string_view("cancelled")},
        std::pair{FileTransferItem::Status::failed, std::string_view("failed")},
    };
};

} // namespace zr
