#include "DeviceLists.h"

#include <QString>
#include <algorithm>
#include <map>

#include "Support/Text.h"

namespace zr::devicelists {

std::vector<RemoteDevice> allRemoteDevices(
    const std::vector<RemoteDevice>& saved, const std::vector<RemoteDevice>& discovered, Date now)
{
    // Keyed by the exact ID, in first-seen order; a later saved entry replaces an earlier one.
    std::vector<RemoteDevice> merged;
    std::map<std::string, std::size_t> index;
    const auto put = [&](const RemoteDevice& device) -> RemoteDevice& {
        const auto [found, added] = index.try_emplace(device.id, merged.size());
        if (added) {
            merged.push_back(device);
        } else {
            merged[found->second] = device;
        }
        return merged[found->second];
    };
    for (const auto& device : saved) {
        put(device);
    }
    for (const auto& found : discovered) {
        const auto known = index.find(found.id);
        if (known == index.end()) {
            put(found);
            continue;
        }
        RemoteDevice& entry = merged[known->second];
        entry.status = DeviceStatus::online;
        entry.lastSeen = now;
        entry.directHost = found.directHost;
        entry.directPort = found.directPort;
    }
    std::stable_sort(merged.begin(), merged.end(), [](const RemoteDevice& a, const RemoteDevice& b) {
        if (a.isFavorite != b.isFavorite) {
            return a.isFavorite;
        }
        const bool aOnline = a.status == DeviceStatus::online;
        const bool bOnline = b.status == DeviceStatus::online;
        if (aOnline != bOnline) {
            return aOnline;
        }
        return a.lastSeen > b.lastSeen;
    });
    return merged;
}

std::vector<RemoteDevice> filtered(const std::vector<RemoteDevice>& all, const std::string& searchText)
{
    // Unicode lower-casing, so that names in any script match as typed.
    const QString query = QString::fromStdString(trimmedWhitespaceAndNewlines(searchText)).toLower();
    if (query.isEmpty()) {
        return all;
    }
    std::vector<RemoteDevice> out;
    for (const auto& device : all) {
        if (QString::fromStdString(device.name).toLower().contains(query)
            || QString::fromStdString(device.id).toLower().contains(query)) {
            out.push_back(device);
        }
    }
    return out;
}

std::optional<RemoteDevice> selected(
    const std::optional<std::string>& selectedID, const RemoteDevice& local, const std::vector<RemoteDevice>& all)
{
    if (!selectedID) {
        return std::nullopt;
    }
    if (*selectedID == local.id) {
        return local;
    }
    const auto found
        = std::find_if(all.begin(), all.end(), [&](const RemoteDevice& device) { return device.id == *selectedID; });
    if (found == all.end()) {
        return std::nullopt;
    }
    return *found;
}

int onlineCount(const std::vector<RemoteDevice>& all)
{
    return static_cast<int>(std::count_if(all.begin(), all.end(), [](const RemoteDevice& device) {
        return device.status == DeviceStatus::online || device.status == DeviceStatus::connected;
    }));
}

} // namespace zr::devicelists
