/*
 * Reads each user setting once from the defaults storage, replaces missing or unusable values by
 * fallbacks, and builds the setting objects that hold them from then on. The read functions decide
 * the starting value, and the matching encode functions turn later changes back into JSON.
 * Fallbacks exist only in memory: nothing here writes them to storage. All settings share one
 * revision counter, which is how an observer can follow every change through a single
 * subscription.
 */
#include "Storage/SettingsStore.h"

#include <unistd.h>

#include <climits>

namespace zr {

#ifndef ZR_DEFAULT_RELAY_URL
#error "ZR_DEFAULT_RELAY_URL comes from the build (CMake cache variable of the same name)"
#endif

std::string_view defaultRelayEndpoint()
{
    return ZR_DEFAULT_RELAY_URL;
}

std::optional<std::string> localHostName()
{
    // The call gets one byte less than the buffer holds, so the last byte stays zero and the name
    // is terminated even if it was cut to fit.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return std::nullopt;
    }
    return std::string(name);
}

namespace {

constexpr std::uint16_t defaultDirectListenPort = 49810;
constexpr std::uint16_t defaultRelayPort = 443;
// The port of a local development relay: a stored value of it reads as the default.
constexpr std::int64_t retiredRelayPort = 49820;
constexpr std::int64_t defaultMaxFileSizeMB = 250;

// A missing value reads as true, so every switch read through this starts out on.
bool readBoolean(const UserDefaults& defaults, std::string_view key)
{
    return defaults.boolean(key).value_or(true);
}

std::uint16_t readDirectListenPort(const UserDefaults& defaults)
{
    const std::int64_t stored = defaults.integer("zr.directListenPort");
    // Privileged ports and values that do not fit a port give the default.
    return stored >= 1025 && stored <= 65535 ? static_cast<std::uint16_t>(stored) : defaultDirectListenPort;
}

std::uint16_t readRelayPort(const UserDefaults& defaults)
{
    const std::int64_t stored = defaults.integer("zr.relayPort");
    // 8443 is kept, while 0, 70000 and the retired 49820 all give 443.
    return stored >= 1 && stored <= 65535 && stored != retiredRelayPort ? static_cast<std::uint16_t>(stored)
                                                                        : defaultRelayPort;
}

// The fallback is the build's whole endpoint, not a bare host name, so readers of this setting
// must cope with a URL. The loopback address is replaced only when written exactly like this.
std::string readRelayHost(const UserDefaults& defaults)
{
    const auto stored = defaults.string("zr.relayHost");
    if (!stored || stored->empty() || *stored == "127.0.0.1") {
        return std::string(defaultRelayEndpoint());
    }
    return *stored;
}

QualityPreset readQuality(const UserDefaults& defaults)
{
    const auto stored = defaults.string("zr.defaultQuality");
    // A stored text that names no known preset falls back just like a missing one.
    return stored ? fromRawValue<QualityPreset>(*stored).value_or(QualityPreset::auto_) : QualityPreset::auto_;
}

std::int64_t readMaxFileSizeMB(const UserDefaults& defaults)
{
    const std::int64_t stored = defaults.integer("zr.maxFileSizeMB");
    // There is a lower bound only; a large stored size is taken as it is.
    return stored >= 1 ? stored : defaultMaxFileSizeMB;
}

std::string readDisplayName(const UserDefaults& defaults, const std::optional<std::string>& hostName)
{
    if (auto stored = defaults.string("zr.deviceDisplayName")) {
        return *stored; // an empty name stays empty
    }
    return hostName.value_or("Mac");
}

// The encoders are passed as plain function pointers taking a const reference to the setting's
// type, which is why even small values arrive by reference here.
json::Json encodeString(const std::string& value)
{
    return value;
}
json::Json encodeBoolean(const bool& value)
{
    return value;
}
json::Json encodePort(const std::uint16_t& value)
{
    return static_cast<std::int64_t>(value);
}
json::Json encodeSize(const std::int64_t& value)
{
    return value;
}
// Stores the preset's raw text, the same form that readQuality() turns back into a preset.
json::Json encodeQuality(const QualityPreset& value)
{
    return std::string(rawValue(value));
}

} // namespace

std::function<void()> SettingsStore::changedHook()
{
    // The hook captures this store, which is neither copied nor moved, and lives in the store's
    // own settings. It runs after a setting has its new value in memory but before that value is
    // written to storage.
    return [this] { revision_.set(revision_.value() + 1); };
}

SettingsStore::SettingsStore(std::shared_ptr<UserDefaults> defaults, const std::optional<std::string>& hostName)
    : defaults_(std::move(defaults))
    , deviceDisplayName(
          "zr.deviceDisplayName", readDisplayName(*defaults_, hostName), encodeString, defaults_, changedHook())
    , hostAlias("zr.hostAlias", defaults_->string("zr.hostAlias").value_or(""), encodeString, defaults_, changedHook())
    , allowIncomingConnections(
          "zr.allowIncoming", readBoolean(*defaults_, "zr.allowIncoming"), encodeBoolean, defaults_, changedHook())
    , directListenPort("zr.directListenPort", readDirectListenPort(*defaults_), encodePort, defaults_, changedHook())
    , relayHost("zr.relayHost", readRelayHost(*defaults_), encodeString, defaults_, changedHook())
    , relayPort("zr.relayPort", readRelayPort(*defaults_), encodePort, defaults_, changedHook())
    , relayUseTLS("zr.relayUseTLS", readBoolean(*defaults_, "zr.relayUseTLS"), encodeBoolean, defaults_, changedHook())
    , relayEnabled(
          "zr.relayEnabled", readBoolean(*defaults_, "zr.relayEnabled"), encodeBoolean, defaults_, changedHook())
    , autoReconnect(
          "zr.autoReconnect", readBoolean(*defaults_, "zr.autoReconnect"), encodeBoolean, defaults_, changedHook())
    , defaultQuality("zr.defaultQuality", readQuality(*defaults_), encodeQuality, defaults_, changedHook())
    , clipboardSyncEnabled(
          "zr.clipboardSync", readBoolean(*defaults_, "zr.clipboardSync"), encodeBoolean, defaults_, changedHook())
    , maxFileSizeMB("zr.maxFileSizeMB", readMaxFileSizeMB(*defaults_), encodeSize, defaults_, changedHook())
    , localAnalyticsEnabled(
          "zr.localAnalytics", readBoolean(*defaults_, "zr.localAnalytics"), encodeBoolean, defaults_, changedHook())
{
}

Subscription SettingsStore::subscribeChanges(std::function<void()> observer)
{
    // The counter is dropped: observers learn that something changed, not which setting, and must
    // read the values they care about.
    return revision_.subscribe([observer = std::move(observer)](const std::uint64_t&) { observer(); });
}

} // namespace zr
