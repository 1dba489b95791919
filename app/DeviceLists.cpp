// Stand-in so the shell links until the real lists land.
#include "DeviceLists.h"

namespace zr::devicelists {

std::vector<RemoteDevice> allRemoteDevices(
    const std::vector<RemoteDevice>& saved, const std::vector<RemoteDevice>&, Date)
{
    return saved;
}

std::vector<RemoteDevice> filtered(const std::vector<RemoteDevice>& all, const std::string&)
{
    return all;
}

std::optional<RemoteDevice> selected(
    const std::optional<std::string>&, const RemoteDevice&, const std::vector<RemoteDevice>&)
{
    return std::nullopt;
}

int onlineCount(const std::vector<RemoteDevice>&)
{
    return 0;
}

} // namespace zr::devicelists
