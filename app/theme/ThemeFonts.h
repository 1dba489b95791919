#pragma once

#include <QString>

namespace zr::theme {

// The family of the interface's text (ZRFonts.family in QML).
QString textFamily();

// Makes the interface's text face, at 13 points, the application's default font, so every text
// that names no font of its own uses it. Returns false, leaving the default alone, when the face
// is not installed. Call after the QGuiApplication exists and before the first window.
bool installApplicationFont();

} // namespace zr::theme
