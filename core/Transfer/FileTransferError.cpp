/*
 * Gives each failure code its fixed text, with a general one for a value outside the enum.
 */
#include "Transfer/FileTransferError.h"

namespace zr {

const char* FileTransferError::what() const noexcept
{
    switch (code_) {
    case Code::fileTooLarge:
        return "File exceeds configured size limit.";
    case Code::notARegularFile:
        return "Only regular files can be sent.";
    case Code::notConnected:
        return "No session to send the file through.";
    }
    return "File transfer failed.";
}

} // namespace zr
