#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "support/VideoSupport.h"
#include "support/XvfbServer.h"

namespace zr::test {

// One private Xvfb of Width x Height for a whole test suite, with a painter connected to it.
template <int Width, int Height> class XvfbSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = XvfbServer::start(Width, Height, whyNot).release();
        if (server != nullptr) {
            painter = X11Painter::connect(server->displayName()).release();
        }
    }

    static void TearDownTestSuite()
    {
        delete painter;
        painter = nullptr;
        delete server;
        server = nullptr;
    }

    // Fails, or skips where integration tests may be skipped, when the display did not start;
    // the caller returns when IsSkipped() or HasFatalFailure() says so.
    static void requireDisplay()
    {
        if (server == nullptr || painter == nullptr) {
            if (integrationRequired()) {
                FAIL() << "needs Xvfb: " << whyNot;
            }
            GTEST_SKIP() << "needs Xvfb: " << whyNot;
        }
    }

    // The screen in quadrants of quadrantColours.
    static void paintQuadrants()
    {
        for (int index = 0; index < 4; ++index) {
            const Rgb colour = quadrantColours.at(static_cast<std::size_t>(index));
            painter->fill(index % 2 == 0 ? 0 : Width / 2, index / 2 == 0 ? 0 : Height / 2, Width / 2, Height / 2,
                colour.r, colour.g, colour.b);
        }
    }

    // Quadrants, with the pointer on the border of two of them, away from every sampled point.
    static void resetScreen()
    {
        paintQuadrants();
        painter->warpPointer(Width / 2, 2);
        painter->sync();
    }

    static inline XvfbServer* server = nullptr;
    static inline X11Painter* painter = nullptr;
    static inline std::string whyNot;
};

} // namespace zr::test
