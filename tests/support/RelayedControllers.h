#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Network/FrameTransport.h"
#include "Network/RelayClient.h"
#include "support/EngineHarness.h"
#include "support/Loopback.h"
#include "support/RelayTestServer.h"
#include "support/ScriptedController.h"

namespace zr::test {

// Carries frames both ways between a relay tunnel's controller end and a local socket, so
// that a scripted controller speaks to the host through the relay.
struct TunnelBridge {
    std::shared_ptr<SessionTransport> tunnel;
    std::shared_ptr<FrameTransport> local;

    void start();
    ~TunnelBridge();
};

// Points `host` at `relay` and starts its host agent with the relay on; returns once the host
// is registered there.
bool hostThroughRelay(EngineHarness& host, RelayTestServer& relay);

// Scripted controllers that reach a host through the test relay, as a controller's own relay
// client does: every connection is a tunnel of its own, asked for and joined, and bridged to a
// local socket the scripted controller speaks over. Any thread, one connection at a time.
class RelayedControllers {
public:
    RelayedControllers(EngineHarness& host, RelayTestServer& relay);
    ~RelayedControllers();
    RelayedControllers(const RelayedControllers&) = delete;
    RelayedControllers& operator=(const RelayedControllers&) = delete;

    // A new identity over a new tunnel, or nothing when the relay gave none.
    std::unique_ptr<ScriptedController> connect();
    // A new tunnel for the same identity as `other`.
    std::unique_ptr<ScriptedController> connect(const ScriptedController& other);

private:
    std::shared_ptr<SessionTransport> openTunnel();
    std::unique_ptr<ScriptedController> bridge(std::shared_ptr<SessionTransport> tunnel,
        const std::function<std::unique_ptr<ScriptedController>(std::uint16_t)>& make);

    EngineHarness& host_;
    std::shared_ptr<RelayClient> client_;
    LoopbackAcceptor acceptor_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<TunnelBridge>> bridges_;
};

} // namespace zr::test
