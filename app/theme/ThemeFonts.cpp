#include "ThemeFonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

namespace zr::theme {

QString textFamily()
{
    return QStringLiteral("Inter");
}

bool installApplicationFont()
{
    if (!QFontDatabase::hasFamily(textFamily()))
        return false;
    QFont font(textFamily());
    // Layouts are in device-independent pixels, like the font's size here.
    font.setPixelSize(13);
    QGuiApplication::setFont(font);
    return true;
}

} // namespace zr::theme
