// The clipboard adapter in this process and xclip, another X client, on one private Xvfb:
// text goes both ways, the peer's text is not echoed, and the size limit holds at its edge.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "QtMainQueue.h"
#include "QtPasteboard.h"
#include "Support/Clock.h"
#include "Support/Scheduler.h"
#include "Transfer/ClipboardManager.h"
#include "support/XvfbServer.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

test::XvfbServer* server = nullptr;
std::string whyNot;

// Runs the Qt event loop until the condition holds; false after the deadline. The other
// side is another process, so this waits for its messages, not for time to pass.
template <class Condition> bool pumpUntil(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// xclip owns the clipboard with this text (it stays in the background serving it).
bool xclipCopy(const std::string& text)
{
    FILE* pipe = popen("xclip -selection clipboard -i", "w"); // NOLINT: a fixed command line
    if (pipe == nullptr) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), pipe) == text.size();
    return pclose(pipe) == 0 && written;
}

// What xclip reads from the clipboard; the event loop runs meanwhile, for when we own it.
std::optional<std::string> xclipPaste()
{
    auto reading = std::async(std::launch::async, []() -> std::optional<std::string> {
        FILE* pipe = popen("xclip -selection clipboard -o", "r"); // NOLINT: a fixed command line
        if (pipe == nullptr) {
            return std::nullopt;
        }
        std::string text;
        char buffer[65536];
        std::size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            text.append(buffer, count);
        }
        return pclose(pipe) == 0 ? std::optional<std::string>(text) : std::nullopt;
    });
    if (!pumpUntil([&] { return reading.wait_for(0s) == std::future_status::ready; })) {
        return std::nullopt;
    }
    return reading.get();
}

class QtClipboardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (server == nullptr || std::system("command -v xclip >/dev/null") != 0) {
            const std::string why = server == nullptr ? "needs Xvfb: " + whyNot : "needs xclip (Debian package xclip)";
            if (test::integrationRequired()) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
        manager->setOnLocalClipboardChanged([this](const std::string& text) { reported.push_back(text); });
        manager->start();
        QCoreApplication::processEvents();
    }

    void TearDown() override { manager->stop(); }

    // One polling period in fake time, then the event loop runs what it queued.
    void tick()
    {
        scheduler->advance(ClipboardManager::pollInterval);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    // xclip copies; returns once this process has seen the clipboard change.
    void otherClientCopies(const std::string& text)
    {
        const std::int64_t before = pasteboard->changeCount();
        ASSERT_TRUE(xclipCopy(text));
        ASSERT_TRUE(pumpUntil([&] { return pasteboard->changeCount() != before; }));
    }

    std::shared_ptr<QtMainQueue> mainQueue = std::make_shared<QtMainQueue>();
    std::shared_ptr<QtPasteboard> pasteboard = std::make_shared<QtPasteboard>();
    std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(std::make_shared<FakeClock>());
    std::shared_ptr<ClipboardManager> manager = ClipboardManager::create(mainQueue, pasteboard, scheduler, mainQueue);
    std::vector<std::string> reported;
};

TEST_F(QtClipboardTest, TextGoesBothWaysWithoutEcho)
{
    otherClientCopies("copied elsewhere: é Ω 中");
    tick();
    EXPECT_EQ(reported, std::vector<std::string>{"copied elsewhere: é Ω 中"});

    manager->applyRemoteText("from the peer: ü Привет");
    QCoreApplication::processEvents();
    EXPECT_EQ(xclipPaste(), "from the peer: ü Привет");
    tick();
    tick();
    EXPECT_EQ(reported.size(), 1U) << "the peer's text is not reported back";

    otherClientCopies("copied again");
    tick();
    EXPECT_EQ(reported.back(), "copied again");
}

TEST_F(QtClipboardTest, TheSizeLimitHoldsAtItsEdge)
{
    const std::string atLimit(ClipboardManager::maxTextBytes, 'a');
    const std::string overLimit(ClipboardManager::maxTextBytes + 1, 'b');
    otherClientCopies(atLimit);
    tick();
    ASSERT_EQ(reported.size(), 1U);
    EXPECT_EQ(reported[0].size(), atLimit.size());
    EXPECT_EQ(reported[0], atLimit);

    otherClientCopies(overLimit);
    tick();
    EXPECT_EQ(reported.size(), 1U) << "one byte over is not reported";

    const std::string remote(ClipboardManager::maxTextBytes, 'c');
    manager->applyRemoteText(remote);
    QCoreApplication::processEvents();
    const auto pasted = xclipPaste();
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->size(), remote.size());
    EXPECT_EQ(*pasted, remote);
    manager->applyRemoteText(overLimit);
    QCoreApplication::processEvents();
    EXPECT_EQ(xclipPaste(), remote) << "one byte over is not applied";
}

} // namespace
} // namespace zr

// Qt's X11 keyboard library trips a strict string check under AddressSanitizer; the test's
// suppressions name it (ASAN_OPTIONS from the environment still applies on top).
extern "C" const char* __asan_default_options() // NOLINT: the sanitizer's hook
{
    return "suppressions=" ZR_QT_ASAN_SUPPRESSIONS;
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    zr::server = zr::test::XvfbServer::start(640, 480, zr::whyNot).release();
    if (zr::server == nullptr) {
        // Qt cannot start without a display; the tests skip (or fail when integration is required).
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        qputenv("QT_QPA_PLATFORM", "xcb");
        setenv("DISPLAY", zr::server->displayName().c_str(), 1);
    }
    int result = 0;
    {
        QGuiApplication application(argc, argv);
        result = RUN_ALL_TESTS();
    }
    delete zr::server;
    return result;
}
