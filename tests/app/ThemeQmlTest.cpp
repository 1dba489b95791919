#include <QtQml/qqmlextensionplugin.h>

#include <QtQuickTest>

#include "ThemeQmlSetup.h"

Q_IMPORT_QML_PLUGIN(Zorvane_ThemePlugin)

// Runs the theme's QML tests (one file per run, given with -input) on the offscreen platform.
QUICK_TEST_MAIN_WITH_SETUP(theme, zr::test::ThemeQmlSetup)
