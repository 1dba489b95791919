// The program: one main window, a tray item, and the host side running while either is up.

#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <memory>

#include "AppState.h"
#include "CompositionRoot.h"
#include "QtTexts.h"
#include "QuitSignals.h"
#include "SingleInstance.h"
#include "Support/FileDescriptor.h"
#include "Support/Log.h"
#include "ThemeFonts.h"
#include "TrayMenu.h"

Q_IMPORT_QML_PLUGIN(Zorvane_StatePlugin)
Q_IMPORT_QML_PLUGIN(Zorvane_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Zorvane_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Zorvane_ViewerPlugin)

namespace {

const zr::Log appLog("app");

// A symbol of the theme's table, drawn for a menu.
QIcon symbolIcon(QQmlEngine& engine, const QString& name)
{
    QQmlComponent lookup(&engine);
    lookup.setData("import QtQml\nimport Zorvane.Theme\nQtObject {\n"
                   "    property string name\n"
                   "    readonly property string glyph: ZRSymbols.glyph(name)\n"
                   "    readonly property string family: ZRSymbols.family\n}\n",
        QUrl(QStringLiteral("qrc:/zorvane/SymbolLookup.qml")));
    const std::unique_ptr<QObject> symbol(lookup.createWithInitialProperties({{QStringLiteral("name"), name}}));
    if (!symbol) {
        appLog.warning("the symbol table is not available for the tray's menu: ", lookup.errorString().toStdString());
        return {};
    }
    return zr::TrayMenu::symbolIcon(symbol->property("glyph").toString(), symbol->property("family").toString());
}

} // namespace

// Under AddressSanitizer: what the system's X libraries do is theirs (see the file it names;
// ASAN_OPTIONS from the environment still applies on top). Unused otherwise.
extern "C" const char* __asan_default_options() // NOLINT: the sanitizer's hook
{
    return "suppressions=" ZR_APP_ASAN_SUPPRESSIONS;
}

int main(int argc, char** argv)
{
    // The desktop's default soft limit (1,024) is soon reached by many connections at once.
    zr::raiseDescriptorLimit();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zorvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Zorvane"));
    QApplication::setDesktopFileName(QStringLiteral("zorvane"));
    zr::theme::installApplicationFont();

    // A second launch only brings the first one's window forward.
    zr::SingleInstance instance;
    if (instance.claim() == zr::SingleInstance::Outcome::forwarded) {
        return 0;
    }
    zr::QuitSignals quitSignals;
    QObject::connect(&quitSignals, &zr::QuitSignals::quitRequested, &application, [](int) { QApplication::quit(); });

    auto root = std::make_unique<zr::CompositionRoot>();
    auto& state = root->state();
    int status = 0;
    {
        // Qt's own parts (the file chooser) speak the interface's language too, and write its
        // dates and sizes as that language does.
        zr::QtTexts qtTexts;
        qtTexts.use(state.ui().language());
        QLocale::setDefault(state.ui().locale());
        QQmlApplicationEngine engine;
        QObject::connect(&state.ui(), &zr::UiState::languageChanged, &engine, [&] {
            qtTexts.use(state.ui().language());
            QLocale::setDefault(state.ui().locale());
            engine.retranslate();
        });
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        zr::AppState::exposeTo(engine, state);
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Zorvane/Views/Main.qml")));
        QQuickWindow* window = nullptr;
        if (!engine.rootObjects().isEmpty()) {
            window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
        }
        if (window == nullptr) {
            appLog.error("the main window did not load");
            state.prepareToQuit();
            return 1;
        }
        zr::TrayMenu tray(state, window);
        tray.setDisconnectIcon(symbolIcon(engine, QStringLiteral("xmark.octagon.fill")));
        QObject::connect(&instance, &zr::SingleInstance::activationRequested, &tray, &zr::TrayMenu::reopenMainWindow);
        // Every way out (the quit item, a signal, the session ending) ends the session and
        // stops the host side first; a second call does nothing.
        QObject::connect(&application, &QCoreApplication::aboutToQuit, &state, &zr::AppState::prepareToQuit);
        status = QApplication::exec();
    }
    // What the session's end and the host side's stop left on the main queue runs before the
    // services go, and what their release posts runs before the application goes.
    QCoreApplication::sendPostedEvents();
    root.reset();
    QCoreApplication::sendPostedEvents();
    return status;
}
