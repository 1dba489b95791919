#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Models/CaptureGeometry.h"
#include "Models/VideoImage.h"

namespace zr {

// What one grab reports. Capture failures are expected events on this path, not exceptions.
enum class CaptureStatus {
    ok, // the picture is fresh
    timeout, // nothing new this time; the previous picture stands
    reinit, // the display changed under the source: read display() again, then grab again
    error, // the source is unusable (connection lost); lastError() says why
};

// Where pictures of the screen come from: the X server for real, synthetic pictures in tests.
// Used from one thread at a time.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;

    // The display to capture (the first one the system lists), read afresh; nothing when
    // there is none.
    virtual std::optional<DisplayDescription> display() = 0;

    // The display's current picture at its pixel size, with the cursor drawn in. The view
    // stays valid until the next grab or the source's destruction.
    virtual CaptureStatus grab(BgrxView& picture) = 0;

    // Why the last grab failed.
    virtual std::string lastError() const = 0;
};

// Opens a source; throws CaptureError::permissionDenied when the display cannot be reached.
using CaptureSourceFactory = std::function<std::unique_ptr<CaptureSource>()>;

} // namespace zr
