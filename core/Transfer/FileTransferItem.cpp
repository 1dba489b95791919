/*
 * Turns a transfer's row into a JSON object and back, using the same ten keys both ways. A field
 * added to one method must be added to the other, or it is lost on the way through.
 */
#include "Transfer/FileTransferItem.h"

namespace zr {

using json::Json;
using json::ObjectReader;
using json::ObjectWriter;

FileTransferItem FileTransferItem::fromJson(const Json& value)
{
    const ObjectReader in(value);
    // Designated initialisers must follow the order in which the struct declares its members.
    return FileTransferItem{
        .id = in.required<Uuid>("id"),
        .fileName = in.required<std::string>("fileName"),
        .fileSize = in.required<std::uint64_t>("fileSize"),
        .direction = in.required<Direction>("direction"),
        .status = in.required<Status>("status"),
        .progress = in.required<double>("progress"),
        .sha256Hex = in.required<std::string>("sha256Hex"),
        .savedPath = in.optional<std::string>("savedPath"),
        .errorMessage = in.optional<std::string>("errorMessage"),
        .timestamp = in.required<Date>("timestamp"),
    };
}

Json FileTransferItem::toJson() const
{
    // The saved path and the error may be empty, and reading accepts that for these two alone.
    return ObjectWriter()
        .field("id", id)
        .field("fileName", fileName)
        .field("fileSize", fileSize)
        .field("direction", direction)
        .field("status", status)
        .field("progress", progress)
        .field("sha256Hex", sha256Hex)
        .field("savedPath", savedPath)
        .field("errorMessage", errorMessage)
        .field("timestamp", timestamp)
        .take();
}

} // namespace zr
