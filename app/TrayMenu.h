#pragma once

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPointer>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWindow;

namespace zr {

class AppState;

// The tray item and its menu, and the main window's behaviour around it: closing the window
// hides it to the tray (or, without a tray, minimises it), so this machine goes on hosting;
// a request waiting for approval brings the window forward or tells of itself in the tray.
class TrayMenu final : public QObject {
    Q_OBJECT

public:
    // `window` is the main window; the tray is shown only where the desktop has one.
    TrayMenu(AppState& state, QWindow* window, QObject* parent = nullptr);
    ~TrayMenu() override;
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    // Shows the main window, raised and active.
    void reopenMainWindow();

    // The texts as the menu shows them now, for tests.
    QMenu* menu() const { return menu_; }

    // The tray item's picture, 64 by 64, with or without the arrow of a session.
    static QImage iconImage(bool withArrow);
    static QIcon idleIcon(); // "display"
    static QIcon connectedIcon(); // "display.and.arrow.down"
    // A symbol of the interface's icon font (its glyph and family, from the theme's table) as
    // a menu icon in the menu's text colour.
    static QIcon symbolIcon(const QString& glyph, const QString& family);

    // The Disconnect item's symbol ("xmark.octagon.fill").
    void setDisconnectIcon(const QIcon& icon);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void announceIncomingRequest();
    void quit();

    AppState& state_;
    QPointer<QWindow> window_;
    QMenu* menu_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QAction* title_ = nullptr;
    QAction* status_ = nullptr;
    QAction* reopen_ = nullptr;
    QAction* copyID_ = nullptr;
    QAction* allowIncoming_ = nullptr;
    QAction* disconnectSeparator_ = nullptr;
    QAction* disconnect_ = nullptr;
    QAction* quit_ = nullptr;
};

} // namespace zr
