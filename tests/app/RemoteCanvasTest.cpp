// The remote canvas's pure parts: where the picture is drawn and which host position a point
// is, and which wire key a key event is.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "CanvasGeometry.h"
#include "Input/VirtualKeyTable.h"
#include "KeyTranslation.h"
#include "Models/ProtocolMessages.h"

namespace zr::viewer {
namespace {

struct MappingCase {
    const char* name;
    QSizeF canvas;
    QSize picture;
    bool fit;
    QRectF drawn;
    QPointF point;
    std::optional<QPointF> expected;
};

TEST(RemoteCanvasGeometry, DrawnRectangleAndPointsKeepTheAspectRatioWithYDownwards)
{
    const MappingCase cases[] = {
        // Letterboxed: bands above and below.
        {"wide in wide", {1280, 800}, {1920, 1080}, true, {0, 40, 1280, 720}, {640, 400}, QPointF(0.5, 0.5)},
        {"top band", {1280, 800}, {1920, 1080}, true, {0, 40, 1280, 720}, {640, 39.5}, std::nullopt},
        {"bottom band", {1280, 800}, {1920, 1080}, true, {0, 40, 1280, 720}, {640, 760.5}, std::nullopt},
        {"top edge", {1280, 800}, {1920, 1080}, true, {0, 40, 1280, 720}, {0, 40}, QPointF(0, 0)},
        {"bottom right edge", {1280, 800}, {1920, 1080}, true, {0, 40, 1280, 720}, {1280, 760}, QPointF(1, 1)},
        // y grows downwards: a point near the top is near the host's top.
        {"upper quarter", {1280, 800}, {1920, 1080}, true, {0, 40, 1280, 720}, {320, 220}, QPointF(0.25, 0.25)},
        // Pillarboxed: bands left and right; a small picture is enlarged.
        {"tall in wide", {1000, 500}, {500, 500}, true, {250, 0, 500, 500}, {300, 450}, QPointF(0.1, 0.9)},
        {"left band", {1000, 500}, {500, 500}, true, {250, 0, 500, 500}, {100, 250}, std::nullopt},
        // One to one: a larger picture is cropped equally and every point maps.
        {"cropped", {1280, 800}, {2560, 1440}, false, {-640, -320, 2560, 1440}, {640, 400}, QPointF(0.5, 0.5)},
        {"cropped corner", {1280, 800}, {2560, 1440}, false, {-640, -320, 2560, 1440}, {0, 0},
            QPointF(0.25, 320.0 / 1440)},
        {"smaller at one to one", {1280, 800}, {640, 400}, false, {320, 200, 640, 400}, {320, 600}, QPointF(0, 1)},
        // No picture: the whole canvas.
        {"empty picture", {800, 600}, {0, 1080}, true, {0, 0, 800, 600}, {400, 150}, QPointF(0.5, 0.25)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QRectF drawn = renderedImageRect(c.canvas, c.picture, c.fit);
        EXPECT_DOUBLE_EQ(drawn.x(), c.drawn.x());
        EXPECT_DOUBLE_EQ(drawn.y(), c.drawn.y());
        EXPECT_DOUBLE_EQ(drawn.width(), c.drawn.width());
        EXPECT_DOUBLE_EQ(drawn.height(), c.drawn.height());
        const auto mapped = normalizedPoint(c.point, drawn);
        ASSERT_EQ(mapped.has_value(), c.expected.has_value());
        if (mapped) {
            EXPECT_NEAR(mapped->x(), c.expected->x(), 1e-9);
            EXPECT_NEAR(mapped->y(), c.expected->y(), 1e-9);
        }
    }
    EXPECT_FALSE(normalizedPoint({0, 0}, QRectF(0, 0, 0, 10)));
    EXPECT_FALSE(normalizedPoint({std::nan(""), 0}, QRectF(0, 0, 10, 10)));
}

TEST(RemoteCanvasKeys, KeyEventsBecomeTheWireCodesOfTheSharedTable)
{
    struct KeyCase {
        const char* name;
        std::uint32_t keysym;
        int qtKey;
        std::optional<std::uint16_t> code;
    };
    const KeyCase cases[] = {
        {"a from X", 'a', Qt::Key_A, 0x00},
        {"shifted A from X", 'A', Qt::Key_A, 0x00},
        {"v from X", 'v', Qt::Key_V, 9},
        {"Return from X", 0xff0d, Qt::Key_Return, 0x24},
        {"left arrow from X", 0xff51, Qt::Key_Left, 0x7B},
        {"Control_L from X", 0xffe3, Qt::Key_Control, virtualkey::control},
        {"Super_L is command", 0xffeb, Qt::Key_Meta, virtualkey::command},
        {"Meta_L is the Alt key", 0xffe7, Qt::Key_Alt, virtualkey::option},
        // A Cyrillic letter has no key of the table: the canvas sends its text instead.
        {"Cyrillic from X", 0x6c1, 0x0410, std::nullopt},
        // Without a keysym (no window system), the Qt key stands in.
        {"A without X", 0, Qt::Key_A, 0x00},
        {"Return without X", 0, Qt::Key_Return, 0x24},
        {"Escape without X", 0, Qt::Key_Escape, 0x35},
        {"F5 without X", 0, Qt::Key_F5, 0x60},
        {"unknown without X", 0, Qt::Key_MediaPlay, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(virtualKeyForKey(c.keysym, c.qtKey), c.code);
    }
    // Every code the canvas sends is one the host's injector can press.
    for (const auto& c : cases) {
        if (c.code) {
            EXPECT_TRUE(keysymForVirtualKey(*c.code).has_value()) << c.name;
        }
    }
}

// A key bound for a moment is read by its keysym: the characters typing tools bind.
TEST(RemoteCanvasKeys, KeysymsOfBoundKeysGiveTheirCharacters)
{
    const std::pair<std::uint32_t, QString> cases[] = {
        {'a', QStringLiteral("a")},
        {0xe7, QStringLiteral("ç")}, // Latin-1 keysyms are their code points
        {0xdf, QStringLiteral("ß")},
        {0x10001b0, QStringLiteral("ư")}, // the rest carry the code point with bit 24 set
        {0x1001ef9, QStringLiteral("ỹ")},
        {0x101f600, QStringLiteral("😀")},
        {0xff0d, QString()}, // Return is a key, not a character
        {0x6c1, QString()}, // legacy Cyrillic keysyms come from a layout, which Qt reads itself
        {0x100d800, QString()}, // a lone surrogate
        {0x1000010, QString()}, // a control character
        {0, QString()},
    };
    for (const auto& [keysym, text] : cases) {
        EXPECT_EQ(textForKeysym(keysym), text) << std::hex << keysym;
    }
}

TEST(RemoteCanvasKeys, ModifierMaskCarriesTheFiveHostBitsOnly)
{
    using E = RemoteInputEvent;
    EXPECT_EQ(remoteModifierMask(Qt::NoModifier, false), 0U);
    EXPECT_EQ(
        remoteModifierMask(Qt::ShiftModifier | Qt::KeypadModifier | Qt::GroupSwitchModifier, false), E::shiftFlag);
    EXPECT_EQ(remoteModifierMask(Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, true),
        E::capsLockFlag | E::controlFlag | E::optionFlag | E::commandFlag);
    EXPECT_TRUE(isForwardedShortcutKey("v"));
    EXPECT_TRUE(isForwardedShortcutKey("l"));
    EXPECT_FALSE(isForwardedShortcutKey("b"));
    EXPECT_FALSE(isForwardedShortcutKey("q"));
    EXPECT_TRUE(isLocalShortcutKey("q"));
    EXPECT_TRUE(isLocalShortcutKey("h"));
}

} // namespace
} // namespace zr::viewer
