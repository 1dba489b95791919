// One side of the DNS-SD integration test (AvahiDiscoveryTest), run against the private Avahi
// daemon the test starts; the test sets DBUS_SYSTEM_BUS_ADDRESS to that daemon's bus. It
// speaks in lines on stdout and takes commands on stdin; end of input ends it.
//
//   zr_avahi_probe publish NAME PORT [KEY=VALUE...]
//       advertises NAME with that TXT record; "established NAME" each time it is established;
//       the command "withdraw" withdraws it and answers "withdrawn".
//   zr_avahi_probe browse LOCAL_DEVICE_ID
//       runs the discovery and prints "devices JSON" at each change of its list, the JSON
//       an array of {"id", "name", "os", "host", "port"} (host null without an address).
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "Network/BonjourDiscovery.h"
#include "Platform/AvahiServicePublisher.h"
#include "Support/Json.h"

namespace {

std::mutex outputLock;

void say(const std::string& line)
{
    std::lock_guard lock(outputLock);
    std::cout << line << std::endl; // flushed: the test waits for each line
}

int publish(int argc, char** argv)
{
    if (argc < 4) {
        return 2;
    }
    zr::ServiceAdvertisement advertisement;
    advertisement.name = argv[2];
    advertisement.type = zr::BonjourDiscovery::serviceType;
    advertisement.port = static_cast<std::uint16_t>(std::stoul(argv[3]));
    for (int i = 4; i < argc; ++i) {
        const std::string entry = argv[i];
        const auto equals = entry.find('=');
        if (equals == std::string::npos || !advertisement.txt.add(entry.substr(0, equals), entry.substr(equals + 1))) {
            return 2;
        }
    }
    zr::AvahiServicePublisher publisher;
    publisher.publish(advertisement, [](const std::string& name) { say("established " + name); });
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "withdraw") {
            publisher.withdraw();
            say("withdrawn");
        }
    }
    return 0;
}

int browse(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    auto mainQueue = std::make_shared<zr::ThreadedMainQueue>();
    auto discovery = zr::BonjourDiscovery::create(argv[2], mainQueue);
    const auto subscription = discovery->discoveredDevices.subscribe([](const std::vector<zr::RemoteDevice>& devices) {
        auto list = zr::json::Json::array();
        for (const auto& device : devices) {
            list.push_back({{"id", device.id}, {"name", device.name}, {"os", device.osVersion},
                {"host", device.directHost ? zr::json::Json(*device.directHost) : zr::json::Json()},
                {"port", device.directPort.value_or(0)}});
        }
        say("devices " + list.dump());
    });
    zr::runSync(*mainQueue, [&] { discovery->start(); });
    std::string ignored;
    while (std::getline(std::cin, ignored)) { }
    zr::runSync(*mainQueue, [&] { discovery->stop(); });
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "publish") {
        return publish(argc, argv);
    }
    if (mode == "browse") {
        return browse(argc, argv);
    }
    std::cerr << "usage: zr_avahi_probe publish NAME PORT [KEY=VALUE...] | browse LOCAL_DEVICE_ID\n";
    return 2;
}
