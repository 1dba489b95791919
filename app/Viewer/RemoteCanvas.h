#pragma once

#include <qqmlregistration.h>

#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Capture/LatestPicture.h"
#include "Models/ProtocolMessages.h"
#include "Support/Clock.h"
#include "Support/Published.h"
#include "Support/TaskQueue.h"

namespace zr {
class RemoteScreen;
class X11KeyBindings;
} // namespace zr

namespace zr::viewer {

// The host's screen in the viewer: draws the engine's newest decoded picture and turns the
// user's pointer, wheel and keyboard into input events for the host while it has a picture.
// The decoder leaves its pictures in the engine's one-picture slot, from which the drawing
// takes the newest: a burst of pictures between two frames of the window draws only the last
// one, and wakes the GUI thread once. Keys and buttons the host holds down
// because of this canvas are released when the canvas loses the focus, is hidden or goes,
// and when the viewer ends the session (releaseHeld()).
class RemoteCanvas : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT

    // The host's screen the canvas shows and controls (Session.screen); none shows nothing.
    Q_PROPERTY(QObject* screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(bool fitToWindow READ fitToWindow WRITE setFitToWindow NOTIFY fitToWindowChanged)
    Q_PROPERTY(bool controlEnabled READ controlEnabled WRITE setControlEnabled NOTIFY controlEnabledChanged)
    // "desktopMouse" or "touchStyle"; anything else is refused.
    Q_PROPERTY(QString inputMode READ inputMode WRITE setInputMode NOTIFY inputModeChanged)
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY hasFrameChanged)
    Q_PROPERTY(QSize pictureSize READ pictureSize NOTIFY hasFrameChanged)

public:
    static constexpr std::chrono::milliseconds pointerThrottle{16};
    static constexpr std::chrono::milliseconds longPressDelay{420};
    static constexpr std::chrono::milliseconds pasteDelay{45};
    static constexpr double scrollThreshold = 5.0;
    static constexpr double touchScrollFactor = 2.0;
    static constexpr std::uint16_t pasteKeyCode = 9;

    explicit RemoteCanvas(QQuickItem* parent = nullptr);
    ~RemoteCanvas() override;
    RemoteCanvas(const RemoteCanvas&) = delete;
    RemoteCanvas& operator=(const RemoteCanvas&) = delete;

    QObject* screen() const;
    void setScreen(QObject* screen);
    bool fitToWindow() const { return fitToWindow_; }
    void setFitToWindow(bool fit);
    bool controlEnabled() const { return controlEnabled_; }
    void setControlEnabled(bool enabled);
    QString inputMode() const;
    void setInputMode(const QString& mode);
    bool hasFrame() const { return hasFrame_; }
    QSize pictureSize() const { return pictureSize_; }

    // Where the picture is drawn now, for the viewer and its tests.
    Q_INVOKABLE QRectF drawnRect() const;
    // Sends the host the releases of every key and button it holds because of this canvas.
    Q_INVOKABLE void releaseHeld();
    // Pictures drawn and pictures received, for tests and the benchmark.
    Q_INVOKABLE double presentedFrames() const { return static_cast<double>(presented_.load()); }
    Q_INVOKABLE double receivedFrames() const;
    // Total time spent turning pictures into textures, in milliseconds.
    Q_INVOKABLE double uploadMilliseconds() const { return static_cast<double>(uploadNanoseconds_.load()) / 1e6; }

    // Draws the newest picture left in `pictures` (what the engine's picture does), which the
    // caller keeps; the canvas hears of each new one on `guiQueue`, the GUI thread's queue.
    // None shows nothing.
    void showPictures(const std::shared_ptr<LatestPicture>& pictures, std::shared_ptr<TaskQueue> guiQueue);

Q_SIGNALS:
    void screenChanged();
    void fitToWindowChanged();
    void controlEnabledChanged();
    void inputModeChanged();
    void hasFrameChanged();
    // Every event handed to the engine, as the wire's JSON object (for tests and tools).
    void remoteInput(const QVariantMap& event);

protected:
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    bool event(QEvent* event) override;
    void hoverMoveEvent(QHoverEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

private:
    enum class Mode { desktopMouse, touchStyle };
    using Kind = RemoteInputEvent::Kind;

    void send(RemoteInputEvent event);
    void deliver(const RemoteInputEvent& event);
    void sendPaste();
    RemoteInputEvent pointerEvent(Kind kind, QPointF at, std::int64_t clickCount, std::uint64_t mask) const;
    std::optional<QPointF> mapped(QPointF point) const;
    bool throttlePassed();
    MonotonicTime now() const;
    void later(std::chrono::milliseconds delay, std::function<void(RemoteCanvas&)> work);
    bool acceptsInput() const { return controlEnabled_ && hasFrame_; }
    void keyEvent(QKeyEvent* event, bool press);
    void press(QMouseEvent* event, std::int64_t clicks);
    void touchLongPressFired(std::uint64_t press, QPointF at);
    void clearHeld();
    void inputAcceptanceChanged();
    void pictureArrived();

    QPointer<RemoteScreen> screen_;
    Subscription frames_;
    Subscription states_;
    std::weak_ptr<LatestPicture> pictures_;
    // A wake of the GUI thread is on its way: the pictures that come meanwhile need no other.
    std::shared_ptr<std::atomic<bool>> wakePending_ = std::make_shared<std::atomic<bool>>(false);
    bool fitToWindow_ = true;
    bool controlEnabled_ = true;
    Mode mode_ = Mode::desktopMouse;
    bool hasFrame_ = false;
    QSize pictureSize_;
    QSize drawnPictureSize_; // render side
    const LatestPicture* drawnFrom_ = nullptr; // render side: the slot and change last drawn
    std::uint64_t drawnNumber_ = 0;
    std::atomic<std::uint64_t> presented_{0};
    std::atomic<std::uint64_t> uploadNanoseconds_{0};

    std::optional<MonotonicTime> lastMoveSentAt_;
    std::optional<QPointF> lastPointSent_; // where the host's pointer was last sent
    QPointF touchDownLocation_;
    QPointF touchLastLocation_;
    bool touchDidScroll_ = false;
    bool touchTriggeredRightClick_ = false;
    std::uint64_t touchPress_ = 0; // bumped by every press: an older long press does nothing

    // What the host holds because of us: keys by code with their modifier mask, buttons with
    // the last position sent, and the modifier flags last sent.
    std::map<std::uint16_t, std::uint64_t> heldKeys_;
    std::map<Kind, QPointF> heldButtons_;
    std::uint64_t sentModifiers_ = 0;
    std::int64_t pressClicks_ = 1; // of the left press in progress
    bool capsLock_ = false; // as the last key event found it

    // Keys bound for a moment (by typing tools) read as they were bound at their press, on X;
    // the wire codes their presses sent, by keycode (none where the press went as text).
    std::unique_ptr<X11KeyBindings> keyBindings_;
    WId keyBindingsWindow_ = 0;
    std::map<quint32, std::optional<std::uint16_t>> reboundPressed_;

    // A paste waits for the clipboard text that left ahead of it; what comes meanwhile waits
    // behind it, so the host gets everything in order.
    struct PendingPaste {
        RemoteInputEvent key;
        MonotonicTime at;
        std::vector<RemoteInputEvent> behind;
        bool pushing = true; // the clipboard is being read and pushed
        bool released = false; // the V key was let go meanwhile
    };
    std::optional<PendingPaste> paste_;
};

} // namespace zr::viewer
