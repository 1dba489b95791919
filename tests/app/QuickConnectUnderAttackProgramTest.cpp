// The real program's Quick Connect while the host it asks is attacked: 70 addresses each hold
// one of the host's handshake places with a hello and then silence, reconnecting at once when a
// place is lost. A person types the host's address and passphrase and presses Connect; the
// session comes up.

#include <cstdio>
#include <string>
#include <vector>

#include "AppProgram.h"
#include "support/EngineHarness.h"
#include "support/HandshakeHolders.h"

namespace zr::test {
namespace underattack { // named: the program tests are compiled in units together

using namespace std::chrono_literals;

// Where the dashboard's controls sit in a 1280 by 800 window at the screen's corner.
constexpr const char* targetField = "550 337";
constexpr const char* passphraseField = "560 381";
constexpr const char* connectButton = "898 337";

class QuickConnectUnderAttackProgramTest : public AppProgramTest { };

TEST_F(QuickConnectUnderAttackProgramTest, QuickConnectConnectsWhileSeventyAddressesHoldTheHandshakes)
{
    const std::string passphrase = "correct horse battery";
    EngineHarness host;
    host.setPassphrase(passphrase);
    const auto pump = [&] {
        host.runMain();
        host.pace(1s);
    };
    ASSERT_TRUE(eventually([&] {
        pump();
        return host.engine->isHostListenerRunning.value();
    }));

    std::vector<std::string> attackers;
    for (int index = 1; index <= 70; ++index) {
        attackers.push_back("127.0.12." + std::to_string(index));
    }
    ScriptedController speaker(host.pool, host.port(), "127.0.9.1");
    const HandshakeHolders holders(host.port(), attackers, 1, HandshakeHolders::Style::helloThenSilence,
        ScriptedController::encodeFrame(WireFrameKind::handshakeHello, speaker.helloMessage()));

    writeSettings("en");
    auto program = startProgram();
    const auto window = showMainWindow(*program);
    ASSERT_FALSE(window.empty());
    // By now the attackers hold every place.
    ASSERT_TRUE(eventually([&] {
        pump();
        return holders.connectionsMade() >= 70;
    }));

    x(std::string("xdotool mousemove ") + targetField + " click 1");
    x("xdotool type --delay 15 '127.0.0.1:" + std::to_string(host.port()) + "'");
    x(std::string("xdotool mousemove ") + passphraseField + " click 1");
    x("xdotool type --delay 15 '" + passphrase + "'");
    x(std::string("xdotool mousemove ") + connectButton + " click 1");

    EXPECT_TRUE(eventually(
        [&] {
            pump();
            return host.engine->connectionState.value() == DeviceStatus::connected
                && host.engine->activeRole.value() == RemoteSessionEngine::Role::host;
        },
        30s))
        << programLog();
    // The program's viewer covers its window: its toolbar's Exit shows, in the theme's ruby.
    EXPECT_TRUE(eventually([&] {
        pump();
        const auto pixel = x("import -window root -crop 1x1+197+35 txt:-");
        const auto start = pixel.find("srgb(");
        int r = 0;
        int g = 0;
        int b = 0;
        return start != std::string::npos
            && std::sscanf(pixel.c_str() + start, "srgb(%d,%d,%d)", &r, &g, &b) == 3 // NOLINT(cert-err34-c)
            && r > 180 && g < 90;
    })) << programLog();
    screenshot("quick-connect-under-attack.png");
    std::cout << "attackers made " << holders.connectionsMade() << " connections, " << holders.connectionsClosed()
              << " closed by the host\n";
}

} // namespace underattack
} // namespace zr::test
