#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Models/DeviceModels.h"

namespace zr::devicelists {

// The lists the screens show, as pure functions of their inputs.

// Saved devices merged with the ones found on the local network (a found one refreshes the
// saved entry of the same ID: online, seen now, its address), favourites first, then online
// ones, then the most recently seen.
std::vector<RemoteDevice> allRemoteDevices(
    const std::vector<RemoteDevice>& saved, const std::vector<RemoteDevice>& discovered, Date now);

// Those whose name, else whose ID, contains the trimmed, lower-cased search text; all when
// the text is blank.
std::vector<RemoteDevice> filtered(const std::vector<RemoteDevice>& all, const std::string& searchText);

// The selection: this machine by its ID, else the first listed device with that ID.
std::optional<RemoteDevice> selected(
    const std::optional<std::string>& selectedID, const RemoteDevice& local, const std::vector<RemoteDevice>& all);

// Devices stored as online or connected.
int onlineCount(const std::vector<RemoteDevice>& all);

} // namespace zr::devicelists
