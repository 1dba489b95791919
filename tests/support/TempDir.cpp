/*
 * Creates a uniquely named directory and removes it with its contents on destruction.
 */
#include "support/TempDir.h"

#include <stdlib.h>

#include <stdexcept>

namespace zr::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zrtest-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the buffer must be writable and afterwards holds the
    // real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace zr::test
