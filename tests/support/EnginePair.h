#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "support/EngineHarness.h"
#include "support/FakeNetworkPathMonitor.h"
#include "support/FakeSystemEvents.h"
#include "support/Sync.h"
#include "support/VideoSupport.h"

namespace zr::test {

inline EngineHarness::Options controllerOptions(std::shared_ptr<SystemEvents> systemEvents = nullptr,
    std::shared_ptr<NetworkPathMonitor> pathMonitor = nullptr, EngineHarness::Options options = {})
{
    options.startAgent = false;
    options.systemEvents = std::move(systemEvents);
    options.pathMonitor = std::move(pathMonitor);
    return options;
}

// A host engine and a controller engine, each with its own stores, keys and fake time.
struct EnginePair {
    std::shared_ptr<FakeSystemEvents> systemEvents = std::make_shared<FakeSystemEvents>();
    std::shared_ptr<FakeNetworkPathMonitor> pathMonitor = std::make_shared<FakeNetworkPathMonitor>(wired());
    EngineHarness host;
    EngineHarness controller;

    // The controller's options give what the pair's own fakes do not (its clipboard, say).
    explicit EnginePair(const EngineHarness::Options& hostOptions = {}, EngineHarness::Options controllerExtras = {})
        : host(hostOptions)
        , controller(controllerOptions(systemEvents, pathMonitor, std::move(controllerExtras)))
    {
        controller.settings->deviceDisplayName.set("Engine Controller");
    }

    static NetworkPath wired()
    {
        return NetworkPath{NetworkPathStatus::satisfied, {{"eth0", NetworkInterfaceType::wiredEthernet}}};
    }

    void trustController()
    {
        host.trust(controller.identity->deviceID(), "Engine Controller", controller.identity->publicKeyBase64());
    }

    std::size_t hostSessions() { return host.deviceStore->sessionHistory().size(); }

    std::string address() const { return "127.0.0.1:" + std::to_string(host.port()); }

    // Runs both main queues (and the host's capture pacing) until the condition holds.
    bool until(const std::function<bool()>& condition)
    {
        return eventually([&] {
            host.runMain();
            controller.runMain();
            host.pace();
            return condition();
        });
    }

    bool connected()
    {
        return until([&] {
            return controller.engine->connectionState.value() == DeviceStatus::connected
                && host.engine->connectionState.value() == DeviceStatus::connected;
        });
    }
};

// Paints the host's synthetic screen in one colour.
inline void showColour(EngineHarness& host, Rgb colour)
{
    auto picture = quadrantPicture(320, 240);
    for (std::size_t offset = 0; offset < picture.pixels.size(); offset += 4) {
        picture.pixels[offset] = colour.b;
        picture.pixels[offset + 1] = colour.g;
        picture.pixels[offset + 2] = colour.r;
    }
    std::lock_guard lock(host.screen->mutex);
    host.screen->picture = std::move(picture);
}

// Whether a decoded picture shows that colour.
inline bool showsColour(const std::shared_ptr<const VideoImage>& image, Rgb colour)
{
    return image && image->width == 320 && channelDistance(pixelAt(*image, 80, 60), colour) <= 12;
}

} // namespace zr::test
