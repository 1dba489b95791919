/*
 * Checks the file helpers against a real temporary folder: atomic replacement, reading back and
 * folder creation. After most writes the tests compare contents, mode and the list of names in the
 * folder, because a leftover temporary file shows only in that list. Two scope classes change
 * process-wide settings, the umask and the file size limit, and put them back on destruction, so a
 * failing assertion cannot leak them into later tests.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "Support/AtomicFile.h"
#include "support/TempDir.h"

namespace zr {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type bits that st_mode also carries, so the result compares directly
    // with a mode such as 0600.
    return info.st_mode & 07777;
}

std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Sets the process umask for the scope of a test.
class UmaskScope {
public:
    // umask() sets the new mask and returns the old one, so this one call both applies and saves.
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) { }
    ~UmaskScope() { ::umask(previous_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t previous_;
};

// Limits the size of files this process may write, so that a write fails part-way (EFBIG)
// even for root, which ignores permissions.
class FileSizeLimitScope {
public:
    explicit FileSizeLimitScope(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // The default action of SIGXFSZ ends the process. Ignored, it lets the oversized write
        // return an error that the code under test can handle.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the
        // soft one again without privileges.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimitScope()
    {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimitScope(const FileSizeLimitScope&) = delete;
    FileSizeLimitScope& operator=(const FileSizeLimitScope&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

class AtomicFileTest : public ::testing::Test {
protected:
    test::TempDir folder;
    // Must stay below folder: members are initialised in declaration order and this path is built
    // from it.
    fs::path target = folder / "store.json";
};

TEST_F(AtomicFileTest, WritesTheWholeFileWithExactlyTheRequestedMode)
{
    // Creating a file with 0644 under umask 077 would leave 0600, so that row passes only if the
    // mode is set regardless of the umask.
    const struct {
        mode_t mode;
        mode_t umask;
    } cases[] = {{0600, 022}, {0644, 022}, {0644, 077}, {0640, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "mode " << c.mode << " umask " << c.umask);
        const UmaskScope mask(c.umask);
        const Bytes contents{'{', '}', 0x00, 0xFF};
        ASSERT_TRUE(writeFileAtomically(target, contents, c.mode));
        EXPECT_EQ(modeOf(target), c.mode);
        EXPECT_EQ(readFile(target), contents);
        EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"store.json"});
    }
}

TEST_F(AtomicFileTest, ReplacesAnExistingFile)
{
    ASSERT_TRUE(writeFileAtomically(target, toBytes("a much longer first version"), 0644));
    ASSERT_TRUE(writeFileAtomically(target, toBytes("second"), 0600));
    EXPECT_EQ(readFile(target), toBytes("second"));
    EXPECT_EQ(modeOf(target), 0600U);

    ASSERT_TRUE(writeFileAtomically(target, {}, 0600));
    EXPECT_EQ(readFile(target), Bytes{});
    EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"store.json"});
}

TEST_F(AtomicFileTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile)
{
    const Bytes old = toBytes("old contents");
    ASSERT_TRUE(writeFileAtomically(target, old));
    {
        // The 4096-byte write cannot get past 16 bytes. The inner block lifts the limit before the
        // checks that follow.
        const FileSizeLimitScope limit(16);
        EXPECT_FALSE(writeFileAtomically(target, Bytes(4096, 'x')));
    }
    EXPECT_EQ(readFile(target), old);
    EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"store.json"});
}

TEST_F(AtomicFileTest, FailsWithoutSideEffectsWhereTheFileCannotGo)
{
    // A folder that does not exist.
    EXPECT_FALSE(writeFileAtomically(folder / "missing" / "store.json", toBytes("x")));
    EXPECT_FALSE(fs::exists(folder / "missing"));

    // A regular file where the folder should be.
    ASSERT_TRUE(writeFileAtomically(folder / "plain", toBytes("x")));
    EXPECT_FALSE(writeFileAtomically(folder / "plain" / "store.json", toBytes("y")));

    // A folder in place of the target is left alone.
    fs::create_directory(target);
    ASSERT_TRUE(writeFileAtomically(target / "inside", toBytes("kept")));
    EXPECT_FALSE(writeFileAtomically(target, toBytes("y")));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(readFile(target / "inside"), toBytes("kept"));

    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"plain", "store.json"}));
}

TEST_F(AtomicFileTest, ReadFileGivesNothingForWhatIsNotAReadableFile)
{
    EXPECT_EQ(readFile(folder / "missing"), std::nullopt);
    // On Linux a folder can be opened read-only and fails only when read, so a successful open is
    // not enough.
    EXPECT_EQ(readFile(folder.path()), std::nullopt);

    // Larger than one read, so it takes several reads.
    Bytes large(200'000);
    for (std::size_t i = 0; i < large.size(); ++i) {
        // The cast wraps at 256, for example 37 * 7 = 259 gives 3, so neighbouring bytes differ
        // and shifted data shows up.
        large[i] = static_cast<std::uint8_t>(i * 7);
    }
    ASSERT_TRUE(writeFileAtomically(target, large));
    EXPECT_EQ(readFile(target), large);
}

TEST_F(AtomicFileTest, CreatesMissingFoldersWithTheRequestedMode)
{
    const UmaskScope mask(022);
    const fs::path deep = folder / "a" / "b" / "c";
    ASSERT_TRUE(createDirectories(deep, 0700));
    // The parents are checked too, as a mode given only to the deepest folder would otherwise go
    // unnoticed.
    for (const auto& created : {folder / "a", folder / "a" / "b", deep}) {
        EXPECT_EQ(modeOf(created), 0700U) << created;
    }
    EXPECT_TRUE(createDirectories(deep, 0700)); // already there

    ASSERT_TRUE(writeFileAtomically(folder / "file", toBytes("x")));
    EXPECT_FALSE(createDirectories(folder / "file" / "sub"));
}

} // namespace
} // namespace zr
