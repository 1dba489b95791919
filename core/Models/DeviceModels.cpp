/*
 * Converts saved devices and session history entries to and from JSON, and hashes devices. Each
 * fromJson() and its toJson() share a set of key names, so a field added to a type has to be added
 * to both or it is lost on the way. The device hash runs over the same fields that the type's
 * equality compares, and has to grow along with them.
 */
#include "Models/DeviceModels.h"

#include <functional>

namespace zr {

using json::Json;
using json::ObjectReader;
using json::ObjectWriter;

// The key and network address fields are optional; the other keys are asked for as required, even
// those for which the struct has a default, such as status and notes.
RemoteDevice RemoteDevice::fromJson(const Json& value)
{
    const ObjectReader in(value);
    return RemoteDevice{
        .id = in.required<std::string>("id"),
        .name = in.required<std::string>("name"),
        .osVersion = in.required<std::string>("osVersion"),
        .architecture = in.required<std::string>("architecture"),
        .status = in.required<DeviceStatus>("status"),
        .lastSeen = in.required<Date>("lastSeen"),
        .isFavorite = in.required<bool>("isFavorite"),
        .isTrusted = in.required<bool>("isTrusted"),
        .publicKeyBase64 = in.optional<std::string>("publicKeyBase64"),
        .directHost = in.optional<std::string>("directHost"),
        .directPort = in.optional<std::uint16_t>("directPort"),
        .notes = in.required<std::string>("notes"),
        .isLocalMachine = in.required<bool>("isLocalMachine"),
    };
}

Json RemoteDevice::toJson() const
{
    return ObjectWriter()
        .field("id", id)
        .field("name", name)
        .field("osVersion", osVersion)
        .field("architecture", architecture)
        .field("status", status)
        .field("lastSeen", lastSeen)
        .field("isFavorite", isFavorite)
        .field("isTrusted", isTrusted)
        .field("publicKeyBase64", publicKeyBase64)
        .field("directHost", directHost)
        .field("directPort", directPort)
        .field("notes", notes)
        .field("isLocalMachine", isLocalMachine)
        .take();
}

double SessionRecord::durationSeconds(Date now) const
{
    // A session that is still running has no endedAt, so its length grows with the `now` passed
    // in. With a start at 100 s and an end at 160 s the result is 60 whatever `now` is.
    return endedAt.value_or(now) - startedAt;
}

SessionRecord SessionRecord::fromJson(const Json& value)
{
    const ObjectReader in(value);
    return SessionRecord{
        .id = in.required<Uuid>("id"),
        .remoteDeviceID = in.required<std::string>("remoteDeviceID"),
        .remoteDeviceName = in.required<std::string>("remoteDeviceName"),
        .direction = in.required<SessionDirection>("direction"),
        .mode = in.required<ConnectionMode>("mode"),
        .startedAt = in.required<Date>("startedAt"),
        .endedAt = in.optional<Date>("endedAt"),
        .status = in.required<std::string>("status"),
        .bytesTransferred = in.required<std::uint64_t>("bytesTransferred"),
    };
}

// The duration is left out because it follows from startedAt and endedAt.
Json SessionRecord::toJson() const
{
    return ObjectWriter()
        .field("id", id)
        .field("remoteDeviceID", remoteDeviceID)
        .field("remoteDeviceName", remoteDeviceName)
        .field("direction", direction)
        .field("mode", mode)
        .field("startedAt", startedAt)
        .field("endedAt", endedAt)
        .field("status", status)
        .field("bytesTransferred", bytesTransferred)
        .take();
}

} // namespace zr

// Because status and lastSeen count too, a device's hash changes when it is merely seen again. A
// device used as a key in an unordered container must therefore not be altered in place.
std::size_t std::hash<zr::RemoteDevice>::operator()(const zr::RemoteDevice& device) const noexcept
{
    std::size_t seed = 0;
    // Each step mixes the new value with shifted copies of the seed, so the order of the calls
    // matters: swapping the texts of name and osVersion normally gives another hash.
    const auto combine
        = [&seed](std::size_t value) { seed ^= value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2); };
    const std::hash<std::string> text;
    // Adding 1 sets a present value apart from an absent one, which counts as 0. The port below is
    // treated alike: port 0 gives 1, no port gives 0.
    const auto optionalText = [&](const std::optional<std::string>& value) { return value ? text(*value) + 1 : 0; };
    combine(text(device.id));
    combine(text(device.name));
    combine(text(device.osVersion));
    combine(text(device.architecture));
    combine(static_cast<std::size_t>(device.status));
    combine(std::hash<double>{}(device.lastSeen.secondsSince2001()));
    combine(device.isFavorite ? 1 : 0);
    combine(device.isTrusted ? 1 : 0);
    combine(optionalText(device.publicKeyBase64));
    combine(optionalText(device.directHost));
    combine(device.directPort ? std::size_t{*device.directPort} + 1 : 0);
    combine(text(device.notes));
    combine(device.isLocalMachine ? 1 : 0);
    return seed;
}
