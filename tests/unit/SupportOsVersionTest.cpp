/*
 * Checks how a distribution name is read from os-release text and how it is joined with the kernel
 * release into one description. The first test runs a table of file contents through a temporary
 * file, and the second covers each combination of known and unknown parts.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Support/OsVersion.h"
#include "support/TempDir.h"

namespace zr {
namespace {

TEST(OsVersion, PrettyNameComesFromTheOsReleaseFile)
{
    // Values may be double-quoted, single-quoted or backslash-escaped, and the last assignment
    // wins. An empty value, an unclosed quote or bytes that are not valid UTF-8 count as no name.
    const struct {
        std::string contents;
        std::optional<std::string> prettyName;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
            "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Fedora Linux 39 (Workstation Edition)'", "Fedora Linux 39 (Workstation Edition)"},
        {"PRETTY_NAME=Alpine\\ Linux\\ v3.19\n", "Alpine Linux v3.19"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
        {"# PRETTY_NAME=\"commented\"\nPRETTY_NAME=\"Arch Linux\"\r\n", "Arch Linux"},
        {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},
        {"NAME=\"Debian GNU/Linux\"\n", std::nullopt},
        {"PRETTY_NAME=\"\"\n", std::nullopt},
        {"PRETTY_NAME=\"never closed\n", std::nullopt},
        {"PRETTY_NAME=\"\xff\xfe\"\n", std::nullopt},
        {"", std::nullopt},
    };
    const test::TempDir folder;
    for (const auto& item : cases) {
        // The temporary stream closes at the end of this statement, so the contents are on file
        // before the next line reads them.
        std::ofstream(folder / "os-release", std::ios::binary | std::ios::trunc) << item.contents;
        EXPECT_EQ(osReleasePrettyName(folder / "os-release"), item.prettyName) << item.contents;
    }
    EXPECT_EQ(osReleasePrettyName(folder / "missing"), std::nullopt);
}

TEST(OsVersion, DescriptionNamesTheDistributionAndTheKernel)
{
    EXPECT_EQ(operatingSystemDescription(std::string("Debian GNU/Linux 12 (bookworm)"), std::string("6.1.0-18-amd64")),
        "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64");
    EXPECT_EQ(operatingSystemDescription(std::string("Debian GNU/Linux 12 (bookworm)"), std::nullopt),
        "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(operatingSystemDescription(std::nullopt, std::string("6.1.0-18-amd64")), "Linux 6.1.0-18-amd64");
    // With both parts unknown the result is still a usable name, not an empty string.
    EXPECT_EQ(operatingSystemDescription(std::nullopt, std::nullopt), "Linux");

    // This machine: the kernel is always known here.
    const test::TempDir folder;
    // The expected text is built from the running kernel's own release, so the test holds on any
    // kernel version.
    const auto kernel = kernelRelease();
    ASSERT_TRUE(kernel);
    EXPECT_EQ(operatingSystemDescription(folder / "missing"), "Linux " + *kernel);
}

} // namespace
} // namespace zr
