/*
 * Turns H.264 access units into BGRA images. decode() sorts the units of a payload, lets setUp()
 * open a new context when the parameter sets changed, rebuilds a stream of just those sets and the
 * slices, and converts what the codec returns. awaitingIdr_ links the calls: setUp() raises it and
 * the first payload with an IDR slice lowers it. A failed open and a failed decode both end in
 * failed().
 */
#include "Capture/H264StreamDecoder.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "Capture/AnnexB.h"
#include "Platform/LibavH264Decoder.h"
#include "Support/Log.h"
#include "Support/VideoPathProbe.h"

namespace zr {

namespace {

const Log h264StreamDecoderLog("decoder");

} // namespace

H264StreamDecoder::H264StreamDecoder() = default;
H264StreamDecoder::~H264StreamDecoder() = default;

void H264StreamDecoder::setUp(ByteView sps, ByteView pps)
{
    const bool sameFormat = std::ranges::equal(sps, sps_) && std::ranges::equal(pps, pps_);
    if (codec_ && sameFormat) {
        return; // the running context takes these as they are
    }
    std::string whyNot;
    codec_ = LibavH264Decoder::open(&whyNot);
    awaitingIdr_ = true;
    // On failure the stored sets stay as they were, but the null codec_ defeats the early return
    // above, so the next payload with both sets tries to open again.
    if (!codec_) {
        failed(whyNot);
    } else {
        sps_.assign(sps.begin(), sps.end());
        pps_.assign(pps.begin(), pps.end());
    }
}

std::vector<VideoImage> H264StreamDecoder::decode(ByteView payload)
{
    std::optional<ByteView> sps;
    std::optional<ByteView> pps;
    std::vector<ByteView> slices;
    bool hasIdr = false;
    for (const ByteView unit : annexb::splitUnits(payload)) {
        switch (annexb::nalType(unit)) {
        case annexb::nonIdrSlice:
            slices.push_back(unit);
            break;
        case annexb::idrSlice:
            slices.push_back(unit);
            hasIdr = true;
            break;
        case annexb::sequenceParameterSet:
            sps = unit;
            break;
        case annexb::pictureParameterSet:
            pps = unit;
            break;
        default:
            break;
        }
    }
    // A set that comes without its partner is neither set up nor passed on; of repeated ones the
    // last counts.
    if (sps && pps) {
        setUp(*sps, *pps);
    }
    if (slices.empty() || !codec_) {
        return {};
    }
    if (awaitingIdr_ && !hasIdr) {
        return {};
    }
    awaitingIdr_ = false;

    Bytes accessUnit;
    accessUnit.reserve(payload.size() + 16);
    // The context was opened without the sets, so they have to travel in the stream itself.
    if (sps && pps) {
        annexb::appendUnit(accessUnit, *sps);
        annexb::appendUnit(accessUnit, *pps);
    }
    for (const ByteView slice : slices) {
        annexb::appendUnit(accessUnit, slice);
    }
    std::string whyNot;
    std::vector<VideoImage> images;
    videoprobe::StepTimer decoding(videoprobe::Step::decode);
    auto pictures = codec_->decode(accessUnit, &whyNot);
    decoding.stop();
    for (const auto& picture : pictures) {
        VideoImage image;
        videoprobe::StepTimer converting(videoprobe::Step::decodeConvert);
        const bool converted = converter_.convert(*picture, image);
        converting.stop();
        if (converted) {
            images.push_back(std::move(image));
        } else {
            whyNot = "a decoded picture could not be converted to BGRA";
        }
    }
    // One image is enough to rearm the log, even when another picture of the payload failed. With
    // no image and no reason given, nothing is reported.
    if (!images.empty()) {
        failureReported_ = false;
    } else if (!whyNot.empty()) {
        failed(whyNot);
    }
    return images;
}

void H264StreamDecoder::failed(const std::string& why)
{
    if (auto* probe = videoprobe::installed()) {
        probe->decodeFailed();
    }
    // A broken stream fails frame after frame; once says enough.
    if (!std::exchange(failureReported_, true)) {
        h264StreamDecoderLog.warning("H.264 frame not decoded: ", why);
    }
}

} // namespace zr
