// The real program over a real gnome-keyring on a private session bus, started while the
// keyring is locked: it waits for the keyring instead of making a new identity, says why, and
// goes on with the device it was once the keyring is unlocked.

#include <signal.h>

#include <fstream>
#include <iterator>

#include "AppProgram.h"
#include "support/BusConfig.h"

namespace zr::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* keyringIdLine = "this device's ID is ";

std::string keyringTestFile(const std::filesystem::path& path)
{
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::size_t linesNaming(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class KeyringProgramTest : public AppProgramTest {
protected:
    void SetUp() override
    {
        AppProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const char* tool : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"}) {
            if (!onPath(tool)) {
                const std::string whyNot = std::string(tool) + " is missing (Debian packages dbus, gnome-keyring)";
                if (integrationRequired()) {
                    FAIL() << whyNot;
                }
                GTEST_SKIP() << whyNot;
            }
        }
        writeOpenBusConfig(home_ / "bus.conf", home_ / "bus", BusKind::session);
        bus_ = std::make_unique<Child>(
            std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + (home_ / "bus.conf").string()},
            environment(), home_ / "bus.log");
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home_ / "bus") || !bus_->running(); }));
        ASSERT_TRUE(bus_->running()) << keyringTestFile(home_ / "bus.log");
        extraEnvironment_.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "bus").string());
        extraEnvironment_.emplace_back("ZR_KEYRING_PASSWORD", "keyring-test-password");
        // The login keyring, made and unlocked with its password, as a desktop session does.
        keyring_ = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c",
                                               "printf %s \"$ZR_KEYRING_PASSWORD\" | exec gnome-keyring-daemon "
                                               "--foreground --unlock --components=secrets"},
            environment(), home_ / "keyring.log");
        ASSERT_TRUE(eventually([&] {
            return std::system(("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home_ / "bus").string()
                       + " dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                         "/org/freedesktop/DBus org.freedesktop.DBus.GetNameOwner "
                         "string:org.freedesktop.secrets >/dev/null 2>&1")
                                   .c_str()) // NOLINT(concurrency-mt-unsafe): the test's own fixed command
                == 0
                || !keyring_->running();
        }));
        ASSERT_TRUE(keyring_->running()) << keyringTestFile(home_ / "keyring.log");
    }

    // One step of the keyring's user (or its check), by the keyring probe; its output.
    std::string keyringStep(const std::string& step, const std::string& expectedID = {})
    {
        auto environment = this->environment();
        environment.emplace_back("ZR_KEYRING_PROBE=control");
        environment.push_back("ZR_EXPECTED_DEVICE_ID=" + expectedID);
        const auto output = home_ / ("keyring-" + step + ".log");
        Child probe({ZR_KEYRING_PROBE_PATH, "--gtest_filter=KeyringControl." + step}, environment, output);
        EXPECT_TRUE(probe.exitedCleanly(60s)) << step << ":\n" << keyringTestFile(output);
        return keyringTestFile(output);
    }

    void startLockedThenUnlock(const std::string& language)
    {
        const auto seeded = keyringStep("Seed");
        const auto at = seeded.find("seeded device ID: ");
        ASSERT_NE(at, std::string::npos) << seeded;
        const std::string id = seeded.substr(at + 18, 14);
        writeSettings(language);
        keyringStep("Lock");

        auto program = startProgram();
        ASSERT_FALSE(showMainWindow(*program).empty());
        // It asked the keyring's own prompt (nobody answers it here) and waits.
        ASSERT_TRUE(eventually([&] {
            return programLog().find("waiting for the keyring to be unlocked") != std::string::npos;
        })) << programLog();
        // Time for a few looks at the keyring: still waiting, with no ID at all.
        EXPECT_FALSE(eventually([&] { return programLog().find(keyringIdLine) != std::string::npos; }, 3s));
        screenshot("keyring-locked-" + language + ".png");

        keyringStep("Unlock");
        ASSERT_TRUE(eventually([&] { return programLog().find(keyringIdLine) != std::string::npos; }, 30s))
            << programLog();
        EXPECT_NE(programLog().find(keyringIdLine + id), std::string::npos) << programLog();
        EXPECT_EQ(linesNaming(programLog(), keyringIdLine), 1u);
        screenshot("keyring-unlocked-" + language + ".png");
        const auto audit = keyringTestFile(home_ / "data/ZRRemote/security_audit.json");
        EXPECT_NE(audit.find("Secret Service locked: waiting for it to be unlocked"), std::string::npos) << audit;
        EXPECT_EQ(audit.find("vault"), std::string::npos) << audit;

        ::kill(program->pid(), SIGTERM);
        EXPECT_TRUE(program->exitedCleanly());
        // The keyring still holds that device's key and its passphrase, and no vault was made.
        keyringStep("Check", id);
    }

    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> keyring_;
};

TEST_F(KeyringProgramTest, StartedWithTheKeyringLockedItWaitsAndKeepsItsDevice)
{
    startLockedThenUnlock("en");
}

TEST_F(KeyringProgramTest, StartedWithTheKeyringLockedItWaitsAndKeepsItsDeviceInVietnamese)
{
    startLockedThenUnlock("vi");
}

// Quitting while the program waits for the keyring ends it at once, and leaves the keyring's
// key and passphrase as they were.
TEST_F(KeyringProgramTest, QuittingWhileItWaitsForTheKeyringEndsCleanly)
{
    const auto seeded = keyringStep("Seed");
    const auto at = seeded.find("seeded device ID: ");
    ASSERT_NE(at, std::string::npos) << seeded;
    writeSettings("en");
    keyringStep("Lock");
    auto program = startProgram();
    ASSERT_TRUE(eventually([&] {
        return programLog().find("waiting for the keyring to be unlocked") != std::string::npos;
    })) << programLog();
    ::kill(program->pid(), SIGTERM);
    EXPECT_TRUE(program->exitedCleanly()) << programLog();
    keyringStep("Unlock");
    keyringStep("Check", seeded.substr(at + 18, 14));
}

} // namespace
} // namespace zr::test
