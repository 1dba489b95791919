/*
 * Keeps a tray icon and its menu in step with the application state, and lets the main window be
 * put away without ending the program. Changes of the device, session or language lead to
 * refresh(), which rewrites the texts, check mark, visibility and icon from the current state.
 * Menu items call the state objects directly, and their effect shows through the same refresh. An
 * event filter on the window turns closing into hiding or minimising, and reopenMainWindow() is
 * the way back. The tray may be absent, so code that uses it checks for null first.
 */
#include "TrayMenu.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWindow>

#include "AppState.h"
#include "Support/Log.h"

namespace zr {

namespace {

const Log trayMenuLog("app.tray");

QPixmap displayPixmap(bool withArrow)
{
    return QPixmap::fromImage(TrayMenu::iconImage(withArrow));
}

// Reconnecting counts as up here, so Disconnect stays on offer while a lost link is being
// restored. The connected icon and the peer's name in refresh() ask for "connected" alone.
bool sessionUp(const QString& connectionState)
{
    return connectionState == "connected" || connectionState == "reconnecting";
}

} // namespace

// A screen on its stand, with an arrow into it while a session is up. Trays are light or dark,
// and the icon is not told which: a light outline for dark trays, edged and filled in a dark
// ink that shows on light ones.
QImage TrayMenu::iconImage(bool withArrow)
{
    constexpr int size = 64;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor dark(20, 24, 34);
    const QColor light(235, 240, 250);
    // Changes the pen only; the dark brush set below stays in force for both passes over the
    // screen.
    const auto stroke = [&](const QColor& colour, qreal width) {
        painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    };
    const QRectF screen(7, 8, 50, 34);
    const auto drawShape = [&] {
        painter.drawRoundedRect(screen, 5, 5);
        painter.drawLine(QPointF(32, 42), QPointF(32, 53));
        painter.drawLine(QPointF(19, 55), QPointF(45, 55));
    };
    // The dark edge, then the light outline on it, the screen filled dark.
    painter.setBrush(dark);
    // The same shape is drawn twice with pens 11 and 5 wide, which leaves (11 - 5) / 2 = 3 pixels
    // of dark on either side of the light line. The wide pen reaches 5.5 pixels beyond the
    // screen's rectangle, from x = 1.5 to 62.5, so the edge still fits in 64.
    stroke(dark, 11);
    drawShape();
    stroke(light, 5);
    drawShape();
    if (withArrow) {
        const auto drawArrow = [&] {
            painter.drawLine(QPointF(32, 15), QPointF(32, 33));
            painter.drawLine(QPointF(24, 26), QPointF(32, 33));
            painter.drawLine(QPointF(40, 26), QPointF(32, 33));
        };
        stroke(QColor(90, 200, 250), 5);
        drawArrow();
    }
    // The painter lets go of the image before it is returned.
    painter.end();
    return image;
}

QIcon TrayMenu::idleIcon()
{
    return QIcon(displayPixmap(false));
}

QIcon TrayMenu::connectedIcon()
{
    return QIcon(displayPixmap(true));
}

QIcon TrayMenu::symbolIcon(const QString& glyph, const QString& family)
{
    // No glyph gives a null icon, so the menu item is left without a picture.
    if (glyph.isEmpty()) {
        return {};
    }
    constexpr int size = 64;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font(family);
    font.setPixelSize(size);
    painter.setFont(font);
    // The colour is read from the palette now and painted into the pixmap; after a palette change
    // the icon has to be made again to follow it.
    painter.setPen(QApplication::palette().color(QPalette::Active, QPalette::WindowText));
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, glyph);
    painter.end();
    return QIcon(pixmap);
}

void TrayMenu::setDisconnectIcon(const QIcon& icon)
{
    disconnect_->setIcon(icon);
}

TrayMenu::TrayMenu(AppState& state, QWindow* window, QObject* parent)
    : QObject(parent)
    , state_(state)
    , window_(window)
    , menu_(new QMenu())
{
    // The title and status lines are disabled actions: they show text and cannot be chosen.
    title_ = menu_->addAction(QString());
    title_->setEnabled(false);
    status_ = menu_->addAction(QString());
    status_->setEnabled(false);
    menu_->addSeparator();
    reopen_ = menu_->addAction(QStringLiteral("Open Zorvane / Mở cửa sổ"), this, &TrayMenu::reopenMainWindow);
    copyID_ = menu_->addAction(QString(), &state_.thisDevice(), &ThisDeviceState::copyLocalDeviceID);
    allowIncoming_ = menu_->addAction(QString());
    allowIncoming_->setCheckable(true);
    // Bound to triggered, not toggled: setChecked() in refresh() emits toggled when the mark
    // changes, and binding to that would make a mere update of the menu switch the access again.
    connect(allowIncoming_, &QAction::triggered, &state_.thisDevice(), &ThisDeviceState::toggleIncomingAccess);
    disconnectSeparator_ = menu_->addSeparator();
    disconnect_ = menu_->addAction(QString(), &state_.session(), &SessionState::emergencyDisconnect);
    menu_->addSeparator();
    quit_ = menu_->addAction(QStringLiteral("Quit Zorvane / Thoát hẳn"), this, &TrayMenu::quit);

    // Without a system tray, tray_ stays null; the menu still exists and is still refreshed.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(this);
        tray_->setContextMenu(menu_);
        connect(tray_, &QSystemTrayIcon::messageClicked, this, &TrayMenu::reopenMainWindow);
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                reopenMainWindow();
            }
        });
    }
    // The program keeps hosting with its window closed; it ends through the quit item or a
    // signal.
    QApplication::setQuitOnLastWindowClosed(false);
    if (window_) {
        window_->installEventFilter(this);
    }

    // The two signals have the same type, so one loop can connect them both.
    for (const auto signal : {&ThisDeviceState::deviceIDChanged, &ThisDeviceState::allowIncomingConnectionsChanged}) {
        connect(&state_.thisDevice(), signal, this, &TrayMenu::refresh);
    }
    for (const auto signal : {&SessionState::connectionStateChanged, &SessionState::activePeerNameChanged}) {
        connect(&state_.session(), signal, this, &TrayMenu::refresh);
    }
    connect(&state_.ui(), &UiState::languageChanged, this, &TrayMenu::refresh);
    connect(&state_.session(), &SessionState::incomingRequestArrived, this, &TrayMenu::announceIncomingRequest);
    // Runs before the tray is shown, so that the tray item already has its icon, tooltip and menu
    // texts when it appears.
    refresh();
    if (tray_ != nullptr) {
        tray_->show();
    }
}

TrayMenu::~TrayMenu()
{
    // window_ is a QPointer, so a window destroyed earlier reads as null here and is left alone.
    if (window_) {
        window_->removeEventFilter(this);
    }
    // The tray goes before the menu it points to, since setContextMenu() does not take ownership.
    // The menu has no parent, so it must be deleted here.
    delete tray_;
    delete menu_;
}

void TrayMenu::refresh()
{
    const auto connectionState = state_.session().connectionState();
    title_->setText(QStringLiteral("Zorvane · ") + state_.thisDevice().deviceID());
    // In any other state, reconnecting included, the line tells whether this device accepts
    // incoming connections.
    if (connectionState == "connected") {
        status_->setText(state_.ui().text("status.connected") + ": " + state_.session().activePeerName());
    } else {
        status_->setText(state_.ui().text(
            state_.thisDevice().allowIncomingConnections() ? "status.agent_ready" : "status.agent_paused"));
    }
    copyID_->setText(state_.ui().text("dash.copy_id"));
    allowIncoming_->setText(state_.ui().text("dash.allow_incoming"));
    // Sets the mark from the state, whatever the click itself did to it.
    allowIncoming_->setChecked(state_.thisDevice().allowIncomingConnections());
    disconnect_->setText(state_.ui().text("dash.disconnect"));
    disconnectSeparator_->setVisible(sessionUp(connectionState));
    disconnect_->setVisible(sessionUp(connectionState));
    if (tray_ != nullptr) {
        tray_->setIcon(connectionState == "connected" ? connectedIcon() : idleIcon());
        tray_->setToolTip(title_->text());
    }
}

void TrayMenu::reopenMainWindow()
{
    if (!window_) {
        return;
    }
    // Raising does not bring back a hidden or minimised window, so it is shown first. A window
    // already on screen skips this and keeps its maximised or full-screen state.
    if (window_->visibility() == QWindow::Minimized || !window_->isVisible()) {
        window_->showNormal();
    }
    window_->raise();
    window_->requestActivate();
}

void TrayMenu::announceIncomingRequest()
{
    if (!window_) {
        return;
    }
    // Shown or minimised: the window comes forward with the request in it.
    if (window_->isVisible() || tray_ == nullptr || !tray_->isVisible()) {
        reopenMainWindow();
        trayMenuLog.info("incoming request: main window brought forward");
        return;
    }
    // Hidden to the tray: the tray tells of it, and a click on the message opens the window.
    QString body;
    const auto request = state_.session().pendingIncomingRequest().toMap();
    const auto name = request.value("peerName").toString();
    const auto sas = request.value("sasCode").toString();
    // With the name "Laptop" and the code "4821" the body reads "Laptop · 4821"; without a code it
    // is the name alone.
    body = sas.isEmpty() ? name : name + QStringLiteral(" · ") + sas;
    tray_->showMessage(state_.ui().text("incoming.title"), body, QSystemTrayIcon::Information);
    trayMenuLog.info("incoming request: told of in the tray");
}

void TrayMenu::quit()
{
    // The state prepares itself first, before the application is asked to quit.
    state_.prepareToQuit();
    QApplication::quit();
}

bool TrayMenu::eventFilter(QObject* watched, QEvent* event)
{
    // Only the main window's close event is taken over. It is marked ignored so that the close is
    // refused, and returning true keeps it from reaching the window.
    if (watched == window_ && event->type() == QEvent::Close) {
        event->ignore();
        // Hiding is chosen only while the tray item is there to bring the window back; otherwise
        // minimising keeps it within reach.
        if (tray_ != nullptr && tray_->isVisible()) {
            window_->hide();
            trayMenuLog.info("main window hidden to the tray; hosting goes on");
        } else {
            window_->showMinimized();
            trayMenuLog.info("main window minimised (no tray); hosting goes on");
        }
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace zr
