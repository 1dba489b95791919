#pragma once

#include <QVariantMap>

#include "Models/DeviceModels.h"

namespace zr {

// A device record as the screens read it.
QVariantMap deviceMap(const RemoteDevice& device);
// A record in that form (a test's, or one read back), as the engine and the store take it.
RemoteDevice deviceFromMap(const QVariantMap& map);

} // namespace zr
