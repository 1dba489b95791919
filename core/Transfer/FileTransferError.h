#pragma once

#include <exception>

namespace zr {

// Failures the file-transfer manager reports to the caller that starts a send. what() is
// the fixed English text.
class FileTransferError : public std::exception {
public:
    static constexpr const char* domain = "ZRRemoteFile";
    enum class Code { fileTooLarge = 1, notARegularFile = 2, notConnected = 3 };

    explicit FileTransferError(Code code) : code_(code) { }

    Code code() const { return code_; }
    const char* what() const noexcept override;

private:
    Code code_;
};

} // namespace zr
