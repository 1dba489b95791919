#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Support/Date.h"
#include "Support/Json.h"
#include "Support/RawEnum.h"
#include "Support/Uuid.h"

namespace zr {

// Last known status of a device; also the engine's connection state.
enum class DeviceStatus { online, offline, connecting, connected, reconnecting, error };

// The path of a session: a direct TCP connection or a relay tunnel.
enum class ConnectionMode { directLAN, relayWAN };

// Stream quality. `auto` is a C++ keyword, hence `auto_`; its raw value is still "auto".
enum class QualityPreset { auto_, high, balanced, lowBandwidth };

template <> struct RawEnumTraits<DeviceStatus> {
    static constexpr std::array cases{
        std::pair{DeviceStatus::online, std::string_view("online")},
        std::pair{DeviceStatus::offline, std::string_view("offline")},
        std::pair{DeviceStatus::connecting, std::string_view("connecting")},
        std::pair{DeviceStatus::connected, std::string_view("connected")},
        std::pair{DeviceStatus::reconnecting, std::string_view("reconnecting")},
        std::pair{DeviceStatus::error, std::string_view("error")},
    };
};

template <> struct RawEnumTraits<ConnectionMode> {
    static constexpr std::array cases{
        std::pair{ConnectionMode::directLAN, std::string_view("directLAN")},
        std::pair{ConnectionMode::relayWAN, std::string_view("relayWAN")},
    };
};

template <> struct RawEnumTraits<QualityPreset> {
    static constexpr std::array cases{
        std::pair{QualityPreset::auto_, std::string_view("auto")},
        std::pair{QualityPreset::high, std::string_view("high")},
        std::pair{QualityPreset::balanced, std::string_view("balanced")},
        std::pair{QualityPreset::lowBandwidth, std::string_view("lowBandwidth")},
    };
};

// The encoding parameters each preset fixes; the one place these numbers are held.
struct QualityPresetParameters {
    std::int64_t maxWidth; // largest capture and encode width, pixels
    std::int64_t targetBitrateBps; // average H.264 bit rate
    std::int64_t targetFPS; // capture and encode frame rate
    double jpegQuality; // 0 to 1
};

constexpr QualityPresetParameters parameters(QualityPreset preset)
{
    switch (preset) {
    case QualityPreset::auto_:
        return {1920, 6'500'000, 30, 0.84};
    case QualityPreset::high:
        return {2560, 12'000'000, 30, 0.91};
    case QualityPreset::balanced:
        return {1600, 3'500'000, 24, 0.75};
    case QualityPreset::lowBandwidth:
        return {1280, 1'500'000, 15, 0.58};
    }
    return {1920, 6'500'000, 30, 0.84};
}

constexpr std::int64_t maxWidth(QualityPreset preset)
{
    return parameters(preset).maxWidth;
}
constexpr std::int64_t targetBitrateBps(QualityPreset preset)
{
    return parameters(preset).targetBitrateBps;
}
constexpr std::int64_t targetFPS(QualityPreset preset)
{
    return parameters(preset).targetFPS;
}
constexpr double jpegQuality(QualityPreset preset)
{
    return parameters(preset).jpegQuality;
}

// A device this installation knows: saved, discovered, or this machine itself.
struct RemoteDevice {
    std::string id;
    std::string name;
    std::string osVersion;
    std::string architecture;
    DeviceStatus status = DeviceStatus::offline;
    Date lastSeen;
    bool isFavorite = false;
    bool isTrusted = false;
    std::optional<std::string> publicKeyBase64;
    std::optional<std::string> directHost;
    std::optional<std::uint16_t> directPort;
    std::string notes;
    bool isLocalMachine = false;

    bool operator==(const RemoteDevice&) const = default;

    static RemoteDevice fromJson(const json::Json& value);
    json::Json toJson() const;
};

// One entry of the session history.
struct SessionRecord {
    enum class SessionDirection { outgoing, incoming };

    Uuid id;
    std::string remoteDeviceID;
    std::string remoteDeviceName;
    SessionDirection direction = SessionDirection::outgoing;
    ConnectionMode mode = ConnectionMode::directLAN;
    Date startedAt;
    std::optional<Date> endedAt;
    std::string status;
    std::uint64_t bytesTransferred = 0;

    bool operator==(const SessionRecord&) const = default;

    // End (or `now` while running) minus start, in seconds; never stored.
    double durationSeconds(Date now) const;
    double durationSeconds() const { return durationSeconds(Date::now()); }

    static SessionRecord fromJson(const json::Json& value);
    json::Json toJson() const;
};

template <> struct RawEnumTraits<SessionRecord::SessionDirection> {
    static constexpr std::array cases{
        std::pair{SessionRecord::SessionDirection::outgoing, std::string_view("outgoing")},
        std::pair{SessionRecord::SessionDirection::incoming, std::string_view("incoming")},
    };
};

// What the host user is asked to approve. Never coded.
struct IncomingConnectionRequest {
    Uuid id;
    std::string peerDeviceID;
    std::string peerName;
    std::string peerPublicKeyBase64;
    std::string sasCode;
    bool isTrustedPeer = false;
    ConnectionMode connectionMode = ConnectionMode::directLAN;
    Date receivedAt;
    // It took the place of another request a moment ago: the host user's click may have been
    // meant for that one, so it cannot be approved in its first second.
    bool followsAnother = false;

    bool operator==(const IncomingConnectionRequest&) const = default;
};

// Live statistics of the current session. A default-constructed value is the zero telemetry.
struct SessionTelemetry {
    double fps = 0;
    double rttMs = 0;
    double kbps = 0;
    std::int64_t droppedFrames = 0;
    std::string activeCodec = "H.264 HW";
    std::string resolution = "\u2014";
    ConnectionMode mode = ConnectionMode::directLAN;
    std::string sasCode;
    bool encrypted = false;

    bool operator==(const SessionTelemetry&) const = default;
};

} // namespace zr

template <> struct std::hash<zr::RemoteDevice> {
    std::size_t operator()(const zr::RemoteDevice& device) const noexcept;
};
