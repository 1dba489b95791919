#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/VideoPicture.h"
#include "Support/Bytes.h"

namespace zr {

// One libavcodec H.264 decoding context in low-delay mode with slice threads: each access
// unit comes out as soon as it is complete. Not thread-safe; the owner serialises calls.
class LibavH264Decoder {
public:
    // Nothing when the decoder cannot be opened; `whyNot` (when given) then says why.
    static std::unique_ptr<LibavH264Decoder> open(std::string* whyNot = nullptr);
    ~LibavH264Decoder();
    LibavH264Decoder(const LibavH264Decoder&) = delete;
    LibavH264Decoder& operator=(const LibavH264Decoder&) = delete;

    // Decodes one Annex-B access unit; the pictures it completed (normally one). Broken input
    // yields nothing and leaves the context usable; `whyNot` (when given) is then set to
    // libavcodec's reason, or to why a picture was refused.
    std::vector<std::shared_ptr<YuvPicture>> decode(ByteView annexB, std::string* whyNot = nullptr);

private:
    struct State;
    explicit LibavH264Decoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace zr
