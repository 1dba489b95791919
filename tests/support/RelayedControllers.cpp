/*
 * Gives a test controllers that reach a host through the relay. A relay client asks for a tunnel
 * to the host's device ID and joins it; frame and close callbacks then link that tunnel to a
 * loopback socket the scripted controller has dialled. The host has to be registered at the relay
 * first, which hostThroughRelay waits for. Bridges stay open until the owning object is destroyed,
 * so it must outlive any use of its controllers.
 */
#include "support/RelayedControllers.h"

#include "Security/DeviceIdentityManager.h"
#include "support/Sync.h"

namespace zr::test {

// Each transport's callbacks refer to the other by weak pointer, since strong ones would form a
// cycle that keeps both alive. They are set before the local end starts, so no frame from the
// socket finds them missing.
void TunnelBridge::start()
{
    std::weak_ptr<SessionTransport> weakTunnel = tunnel;
    std::weak_ptr<FrameTransport> weakLocal = local;
    local->setOnFrame([weakTunnel](WireFrameKind kind, Bytes payload) {
        if (auto to = weakTunnel.lock()) {
            to->send(kind, std::move(payload));
        }
    });
    tunnel->setOnFrame([weakLocal](WireFrameKind kind, Bytes payload) {
        if (auto to = weakLocal.lock()) {
            to->send(kind, std::move(payload));
        }
    });
    // A close is passed on in both directions: a scripted controller that hangs up ends its
    // tunnel, and a tunnel that ends shows up as a closed socket.
    local->setOnClose([weakTunnel](const std::optional<Error>&) {
        if (auto to = weakTunnel.lock()) {
            to->close();
        }
    });
    tunnel->setOnClose([weakLocal](const std::optional<Error>&) {
        if (auto to = weakLocal.lock()) {
            to->close();
        }
    });
    local->start();
}

TunnelBridge::~TunnelBridge()
{
    if (tunnel) {
        tunnel->close();
    }
    if (local) {
        local->close();
    }
}

bool hostThroughRelay(EngineHarness& host, RelayTestServer& relay)
{
    const auto settings = relay.settings(RelayCarrier::tcp);
    host.settings->relayHost.set(settings.relayHost);
    host.settings->relayPort.set(settings.relayPort);
    host.settings->relayUseTLS.set(false);
    host.settings->relayEnabled.set(true);
    host.engine->startHostAgent();
    // Starting the agent does not mean the relay has read the registration yet, and a tunnel
    // requested before that would be refused.
    return eventually([&] { return relay.isRegistered(host.identity->deviceID()); });
}

RelayedControllers::RelayedControllers(EngineHarness& host, RelayTestServer& relay) : host_(host), acceptor_(host.pool)
{
    const auto settings = relay.settings(RelayCarrier::tcp);
    const std::string controllerID = DeviceIdentityManager::deriveDeviceID(Bytes(32, 9));
    client_ = RelayClient::create({
        .mainQueue = host.mainQueue,
        .settings = [settings] { return settings; },
        .identity =
            [controllerID] {
                return RelayDeviceIdentity{controllerID, "S0VZLQ=="};
            },
        .clock = host.clock,
        .scheduler = host.scheduler,
        .pool = &host.pool,
    });
    client_->start();
    // A failed expectation is recorded but does not stop construction.
    EXPECT_TRUE(eventually([&] { return client_->isControlConnected(); }));
}

RelayedControllers::~RelayedControllers()
{
    {
        std::lock_guard lock(mutex_);
        // Each bridge closes its tunnel and socket as it goes, while the relay client is still
        // running.
        bridges_.clear();
    }
    client_->stop();
}

std::shared_ptr<SessionTransport> RelayedControllers::openTunnel()
{
    EventQueue<std::optional<RelayClient::TunnelGrant>> grants;
    client_->requestTunnel(host_.identity->deviceID(), [&](const RelayClient::TunnelResult& result) {
        const auto* grant = std::get_if<RelayClient::TunnelGrant>(&result);
        grants.push(grant != nullptr ? std::optional(*grant) : std::nullopt);
    });
    const auto grant = grants.pop();
    // The outer optional is empty when pop() gave nothing, the inner one when the relay's result
    // was no grant.
    if (!grant || !*grant) {
        return nullptr;
    }
    EventQueue<std::shared_ptr<SessionTransport>> joined;
    client_->openRelayTunnel((*grant)->tunnelID, (*grant)->sessionToken, RelayControlPacket::controllerRole,
        [&](const RelayClient::OpenTunnelResult& result) {
            const auto* transport = std::get_if<std::shared_ptr<SessionTransport>>(&result);
            joined.push(transport != nullptr ? *transport : nullptr);
        });
    const auto tunnel = joined.pop();
    return tunnel ? *tunnel : nullptr;
}

std::unique_ptr<ScriptedController> RelayedControllers::bridge(std::shared_ptr<SessionTransport> tunnel,
    const std::function<std::unique_ptr<ScriptedController>(std::uint16_t)>& make)
{
    // Leaving before a controller is made keeps a stray connection from waiting for the next
    // accept().
    if (!tunnel) {
        return nullptr;
    }
    std::lock_guard lock(mutex_); // one local connection at a time: accept() takes the next
    // The controller's connect completes once the listening socket has queued it, so this thread
    // can call accept() afterwards.
    auto controller = make(acceptor_.port());
    auto link = std::make_unique<TunnelBridge>();
    link->tunnel = std::move(tunnel);
    link->local = FrameTransport::create(acceptor_.accept(), "bridge", host_.pool);
    link->start();
    bridges_.push_back(std::move(link));
    return controller;
}

std::unique_ptr<ScriptedController> RelayedControllers::connect()
{
    return bridge(
        openTunnel(), [this](std::uint16_t port) { return std::make_unique<ScriptedController>(host_.pool, port); });
}

std::unique_ptr<ScriptedController> RelayedControllers::connect(const ScriptedController& other)
{
    return bridge(openTunnel(),
        [this, &other](std::uint16_t port) { return std::make_unique<ScriptedController>(host_.pool, port, other); });
}

} // namespace zr::test
