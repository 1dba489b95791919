// The tray item's picture on the trays it meets: the desktop decides the tray's colour, and the
// icon must read on a light one as on a dark one.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>

#include "TrayMenu.h"

namespace zr::test {
namespace {

double luminance(QColor colour)
{
    return 0.2126 * colour.redF() + 0.7152 * colour.greenF() + 0.0722 * colour.blueF();
}

// Of the pixels of the icon's square at a tray's size, the share that stands out from the tray.
double shareStandingOut(const QImage& icon, QColor tray)
{
    constexpr int traySize = 22;
    const QImage small = icon.scaled(traySize, traySize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage shown(small.size(), QImage::Format_RGB32);
    shown.fill(tray);
    QPainter painter(&shown);
    painter.drawImage(0, 0, small);
    painter.end();
    int standing = 0;
    for (int y = 0; y < small.height(); ++y) {
        for (int x = 0; x < small.width(); ++x) {
            if (std::abs(luminance(shown.pixelColor(x, y)) - luminance(tray)) >= 0.35) {
                ++standing;
            }
        }
    }
    return static_cast<double>(standing) / (small.width() * small.height());
}

TEST(TrayIcon, ReadsOnLightAndDarkTrays)
{
    const struct {
        const char* name;
        QColor tray;
    } trays[] = {
        {"white", QColor(255, 255, 255)},
        {"light grey", QColor(232, 232, 232)},
        {"mid grey", QColor(190, 190, 190)},
        {"dark grey", QColor(45, 45, 48)},
        {"black", QColor(0, 0, 0)},
    };
    for (const bool session : {false, true}) {
        const QImage icon = TrayMenu::iconImage(session);
        for (const auto& tray : trays) {
            EXPECT_GE(shareStandingOut(icon, tray.tray), 0.15)
                << (session ? "session icon" : "idle icon") << " on a " << tray.name << " tray";
        }
    }
}

} // namespace
} // namespace zr::test
