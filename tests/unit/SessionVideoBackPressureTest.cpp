#include <gtest/gtest.h>
#include <sys/socket.h>

#include "Network/FrameTransport.h"
#include "Session/HostVideoSender.h"
#include "support/Loopback.h"
#include "support/SealedLink.h"
#include "support/Sync.h"

namespace zr {
namespace {

using namespace std::chrono_literals;

// The host's video path over a real connection on loopback to a peer that stops reading.
// The kernel's send buffer is made as large as autotuning makes it on a long link: frames
// that merely entered it would count as gone, and seconds of video would wait there.
TEST(SessionVideoBackPressure, AReaderThatStopsHoldsTheSenderAtAboutTwoFramesAndLosesNone)
{
    IoPool pool(2);
    auto sockets = test::socketPair(pool);
    const int smallReceiveBuffer = 32 * 1024;
    ASSERT_EQ(::setsockopt(
                  sockets.first.native_handle(), SOL_SOCKET, SO_RCVBUF, &smallReceiveBuffer, sizeof smallReceiveBuffer),
        0);
    const int largeSendBuffer = 4 * 1024 * 1024;
    ASSERT_EQ(::setsockopt(
                  sockets.second.native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &largeSendBuffer, sizeof largeSendBuffer),
        0)
        << "needs CAP_NET_ADMIN";
    test::RawPeer reader(std::move(sockets.first));
    auto transport = FrameTransport::create(std::move(sockets.second), "com.aldermoor.zrremote.test", pool);
    transport->start();

    auto ciphers = test::sessionCipherPair();
    auto& controllerCipher = ciphers.first;
    auto& hostCipher = ciphers.second; // named, not bound: lambdas below capture it
    auto sender = HostVideoSender::create();
    Mutex sendLock;
    EncodedVideoFrame frame;
    frame.width = 1920;
    frame.height = 1080;
    frame.payload.assign(100 * 1024, 0x5A);

    // The capture loop's shape: a frame is made only when there is room for it.
    const auto makeFrames = [&](int limit) {
        int made = 0;
        while (made < limit && test::eventually([&] { return sender->hasRoom(); }, 500ms)) {
            frame.isKeyframe = made == 0;
            EXPECT_EQ(sender->send(frame, *transport, *hostCipher, sendLock), HostVideoSender::Outcome::sent);
            ++made;
        }
        return made;
    };
    constexpr int limit = 60; // 6 MB: far more than the kernel would take unread
    const int made = makeFrames(limit);
    EXPECT_LE(made, 6) << "beyond the two in flight, only what the reader's small buffer took";
    EXPECT_EQ(sender->inFlight(), HostVideoSender::maxOrdinaryInFlight);

    // Reading again, every frame made arrives, in order and whole: no reference gap.
    for (int index = 0; index < made; ++index) {
        const Bytes header = reader.read(FrameHeader::byteSize);
        const auto decoded = FrameHeader::decode(header);
        ASSERT_TRUE(decoded.has_value());
        const auto opened = controllerCipher->open(reader.read(decoded->length));
        const auto video = VideoFrameHeader::decode(opened.payload);
        ASSERT_TRUE(video.has_value());
        EXPECT_EQ(video->sequence, static_cast<std::uint32_t>(index + 1));
        EXPECT_EQ(opened.payload.size(), VideoFrameHeader::byteSize + frame.payload.size());
    }
    EXPECT_TRUE(test::eventually([&] { return sender->inFlight() == 0; }));
    transport->close();
}

} // namespace
} // namespace zr
