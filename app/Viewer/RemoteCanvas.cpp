#include "RemoteCanvas.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRectangleNode>
#include <QSGTexture>
#include <cmath>
#include <utility>

#include "CanvasGeometry.h"
#include "Input/InputInjector.h"
#include "Input/VirtualKeyTable.h"
#include "KeyTranslation.h"
#include "Platform/X11KeyBindings.h"
#include "RemoteScreen.h"
#include "Support/RawEnum.h"

namespace zr::viewer {

namespace {

// The canvas's scene: a black fill and, once a picture came, the picture.
class CanvasNode final : public QSGNode {
public:
    QSGRectangleNode* background = nullptr;
    QSGImageNode* picture = nullptr;
};

void releasePicture(void* info)
{
    delete static_cast<std::shared_ptr<const VideoImage>*>(info); // NOLINT(cppcoreguidelines-owning-memory)
}

QVariantMap eventMap(const RemoteInputEvent& event)
{
    QVariantMap map;
    map.insert(QStringLiteral("type"), QString::fromUtf8(rawValue(event.kind).data()));
    map.insert(QStringLiteral("normalizedX"), event.normalizedX);
    map.insert(QStringLiteral("normalizedY"), event.normalizedY);
    map.insert(QStringLiteral("clickCount"), static_cast<qlonglong>(event.clickCount));
    map.insert(QStringLiteral("deltaX"), event.deltaX);
    map.insert(QStringLiteral("deltaY"), event.deltaY);
    map.insert(QStringLiteral("keyCode"), event.keyCode);
    map.insert(QStringLiteral("modifierFlags"), static_cast<qulonglong>(event.modifierFlags));
    if (event.unicodeText) {
        map.insert(QStringLiteral("unicodeText"), QString::fromStdString(*event.unicodeText));
    }
    return map;
}

std::uint64_t modifierFlagOf(std::uint16_t virtualKey)
{
    switch (virtualKey) {
    case virtualkey::shift:
    case 0x3C:
        return RemoteInputEvent::shiftFlag;
    case virtualkey::control:
    case 0x3E:
        return RemoteInputEvent::controlFlag;
    case virtualkey::option:
    case 0x3D:
        return RemoteInputEvent::optionFlag;
    case virtualkey::command:
    case 0x36:
        return RemoteInputEvent::commandFlag;
    default:
        return 0; // caps lock is a state, not a held key
    }
}

QString shortcutLetter(const QKeyEvent* event)
{
    const int key = event->key();
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        return QString(QChar(key)).toLower();
    }
    return {};
}

bool isShortcut(Qt::KeyboardModifiers modifiers)
{
    return (modifiers & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
}

} // namespace

RemoteCanvas::RemoteCanvas(QQuickItem* parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
    setFlag(ItemIsFocusScope, false);
    setFlag(ItemAcceptsInputMethod, true);
    setAcceptedMouseButtons(Qt::LeftButton | Qt::RightButton);
    setAcceptHoverEvents(true);
}

RemoteCanvas::~RemoteCanvas()
{
    frames_.reset(); // waits for a notification running on the decoder's thread
    releaseHeld();
}

QObject* RemoteCanvas::screen() const
{
    return screen_.data();
}

void RemoteCanvas::setScreen(QObject* object)
{
    auto* screen = qobject_cast<RemoteScreen*>(object);
    if (screen == screen_.data()) {
        return;
    }
    releaseHeld();
    frames_.reset();
    states_.reset();
    screen_ = screen;
    if (screen != nullptr) {
        showPictures(screen->pictures(), screen->guiQueue());
        // A session that ended holds nothing on the host any more.
        states_ = screen->subscribeSessionState([this](const DeviceStatus& state) {
            if (state != DeviceStatus::connected) {
                clearHeld();
            }
        });
    } else {
        showPictures(nullptr, nullptr);
    }
    Q_EMIT screenChanged();
}

void RemoteCanvas::setFitToWindow(bool fit)
{
    if (fit != fitToWindow_) {
        fitToWindow_ = fit;
        update();
        Q_EMIT fitToWindowChanged();
    }
}

void RemoteCanvas::setControlEnabled(bool enabled)
{
    if (enabled != controlEnabled_) {
        if (!enabled) {
            releaseHeld(); // nothing the user does reaches the host from now on, so nothing stays down
        }
        controlEnabled_ = enabled;
        inputAcceptanceChanged();
        Q_EMIT controlEnabledChanged();
    }
}

QString RemoteCanvas::inputMode() const
{
    return mode_ == Mode::touchStyle ? QStringLiteral("touchStyle") : QStringLiteral("desktopMouse");
}

void RemoteCanvas::setInputMode(const QString& mode)
{
    Mode wanted = mode_;
    if (mode == QLatin1String("desktopMouse")) {
        wanted = Mode::desktopMouse;
    } else if (mode == QLatin1String("touchStyle")) {
        wanted = Mode::touchStyle;
    }
    if (wanted != mode_) {
        releaseHeld();
        mode_ = wanted;
        Q_EMIT inputModeChanged();
    }
}

void RemoteCanvas::showPictures(const std::shared_ptr<LatestPicture>& pictures, std::shared_ptr<TaskQueue> guiQueue)
{
    frames_.reset();
    pictures_ = pictures;
    if (pictures && guiQueue) {
        // Heard on the decoder's thread. The GUI thread is woken once for however many
        // pictures come before it looks, and then finds the newest.
        frames_ = pictures->subscribe([self = QPointer<RemoteCanvas>(this), queue = std::move(guiQueue),
                                          pending = wakePending_](const LatestPicture::Picture&) {
            if (!pending->exchange(true)) {
                queue->post([self, pending] {
                    pending->store(false);
                    if (self) {
                        self->pictureArrived();
                    }
                });
            }
        });
    }
    pictureArrived();
}

double RemoteCanvas::receivedFrames() const
{
    const auto pictures = pictures_.lock();
    return pictures ? static_cast<double>(pictures->latest().number) : 0.0;
}

void RemoteCanvas::pictureArrived()
{
    const auto pictures = pictures_.lock();
    const auto picture = pictures ? pictures->value() : nullptr;
    const bool present = picture != nullptr;
    const QSize size = present ? QSize(picture->width, picture->height) : QSize();
    update();
    if (present != hasFrame_ || size != pictureSize_) {
        if (!present) {
            releaseHeld();
        }
        const bool accepted = acceptsInput();
        hasFrame_ = present;
        pictureSize_ = size;
        if (accepted != acceptsInput()) {
            inputAcceptanceChanged();
        }
        Q_EMIT hasFrameChanged();
    }
}

QRectF RemoteCanvas::drawnRect() const
{
    return renderedImageRect(size(), pictureSize_, fitToWindow_);
}

std::optional<QPointF> RemoteCanvas::mapped(QPointF point) const
{
    return normalizedPoint(point, drawnRect());
}

// --- Drawing.

QSGNode* RemoteCanvas::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData* /*data*/)
{
    auto* node = static_cast<CanvasNode*>(oldNode);
    // The GUI thread waits meanwhile, so the slot stays the one it set.
    const auto pictures = pictures_.lock();
    const auto [picture, number] = pictures ? pictures->latest() : LatestPicture::Entry{};
    const bool changed = pictures.get() != drawnFrom_ || number != drawnNumber_;
    drawnFrom_ = pictures.get();
    drawnNumber_ = number;
    // A picture coming or going changes the scene's shape: a new scene replaces the old one
    // (nodes added to or taken from a scene the renderer knows were seen to upset it).
    const bool hadPicture = node != nullptr && node->picture != nullptr;
    if (changed && (picture != nullptr) != hadPicture) {
        delete node; // NOLINT(cppcoreguidelines-owning-memory): ours until returned
        node = nullptr;
        drawnPictureSize_ = QSize();
    }
    if (node == nullptr) {
        node = new CanvasNode; // NOLINT(cppcoreguidelines-owning-memory): the scene graph owns it
        node->background = window()->createRectangleNode();
        node->background->setColor(Qt::black);
        node->appendChildNode(node->background);
        if (changed && picture) {
            node->picture = window()->createImageNode();
            node->picture->setOwnsTexture(true);
            node->picture->setFiltering(QSGTexture::Linear);
        }
    }
    node->background->setRect(boundingRect());

    if (changed && picture) {
        QElapsedTimer timer;
        timer.start();
        // The decoded bytes themselves, kept alive by the image until the texture has them.
        const QImage wrapped(picture->pixels.data(), picture->width, picture->height,
            static_cast<qsizetype>(picture->stride()), QImage::Format_RGB32, releasePicture,
            new std::shared_ptr<const VideoImage>(picture)); // NOLINT(cppcoreguidelines-owning-memory)
        node->picture->setTexture(window()->createTextureFromImage(wrapped, QQuickWindow::TextureIsOpaque));
        drawnPictureSize_ = QSize(picture->width, picture->height);
        uploadNanoseconds_ += static_cast<std::uint64_t>(timer.nsecsElapsed());
        ++presented_;
    }
    if (node->picture != nullptr) {
        node->picture->setRect(renderedImageRect(size(), drawnPictureSize_, fitToWindow_));
        if (node->picture->parent() == nullptr) {
            node->appendChildNode(node->picture);
        }
    }
    return node;
}

void RemoteCanvas::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    update();
}

void RemoteCanvas::itemChange(ItemChange change, const ItemChangeData& value)
{
    if ((change == ItemVisibleHasChanged && !value.boolValue)
        || (change == ItemSceneChange && value.window == nullptr)) {
        releaseHeld();
    }
    QQuickItem::itemChange(change, value);
}

// --- Sending.

MonotonicTime RemoteCanvas::now() const
{
    return screen_ ? screen_->now() : std::chrono::steady_clock::now();
}

void RemoteCanvas::later(std::chrono::milliseconds delay, std::function<void(RemoteCanvas&)> work)
{
    if (!screen_) {
        return;
    }
    screen_->later(delay, [self = QPointer<RemoteCanvas>(this), work = std::move(work)] {
        if (self) {
            work(*self);
        }
    });
}

void RemoteCanvas::send(RemoteInputEvent event)
{
    if (paste_) {
        // Once the delay is over, the next event takes the paste along, should its own
        // scheduled send never come.
        if (paste_->pushing || now() - paste_->at < pasteDelay) {
            paste_->behind.push_back(std::move(event));
            return;
        }
        sendPaste();
    }
    deliver(event);
}

void RemoteCanvas::sendPaste()
{
    if (!paste_) {
        return;
    }
    const PendingPaste paste = std::move(*paste_);
    paste_.reset();
    deliver(paste.key);
    for (const RemoteInputEvent& event : paste.behind) {
        deliver(event);
    }
}

void RemoteCanvas::deliver(const RemoteInputEvent& event)
{
    switch (event.kind) {
    case Kind::leftMouseDown:
    case Kind::rightMouseDown:
        heldButtons_[event.kind] = QPointF(event.normalizedX, event.normalizedY);
        break;
    case Kind::leftMouseUp:
        heldButtons_.erase(Kind::leftMouseDown);
        break;
    case Kind::rightMouseUp:
        heldButtons_.erase(Kind::rightMouseDown);
        break;
    case Kind::leftMouseDragged:
        if (heldButtons_.contains(Kind::leftMouseDown)) {
            heldButtons_[Kind::leftMouseDown] = QPointF(event.normalizedX, event.normalizedY);
        }
        break;
    case Kind::keyDown:
        heldKeys_[event.keyCode] = event.modifierFlags;
        break;
    case Kind::keyUp:
        heldKeys_.erase(event.keyCode);
        break;
    default:
        break;
    }
    switch (event.kind) {
    case Kind::mouseMove:
    case Kind::leftMouseDown:
    case Kind::leftMouseUp:
    case Kind::rightMouseDown:
    case Kind::rightMouseUp:
    case Kind::leftMouseDragged:
        lastPointSent_ = QPointF(event.normalizedX, event.normalizedY);
        break;
    default:
        break;
    }
    if (event.kind == Kind::keyDown || event.kind == Kind::keyUp || event.kind == Kind::flagsChanged) {
        sentModifiers_ = event.modifierFlags & ~RemoteInputEvent::capsLockFlag;
    }
    if (isSignalConnected(QMetaMethod::fromSignal(&RemoteCanvas::remoteInput))) {
        Q_EMIT remoteInput(eventMap(event));
    }
    if (screen_) {
        screen_->sendInput(event);
    }
}

void RemoteCanvas::clearHeld()
{
    heldKeys_.clear();
    heldButtons_.clear();
    sentModifiers_ = 0;
    paste_.reset();
}

void RemoteCanvas::releaseHeld()
{
    sendPaste(); // what it holds back goes first, then comes up with the rest
    const std::uint64_t caps = capsLock_ ? RemoteInputEvent::capsLockFlag : 0;
    const auto keys = heldKeys_;
    for (const auto& [code, mask] : keys) {
        RemoteInputEvent up;
        up.kind = Kind::keyUp;
        up.keyCode = code;
        up.clickCount = 1;
        up.modifierFlags = caps;
        send(up);
    }
    const auto buttons = heldButtons_;
    for (const auto& [kind, at] : buttons) {
        send(pointerEvent(kind == Kind::leftMouseDown ? Kind::leftMouseUp : Kind::rightMouseUp, at, 1, caps));
    }
    if (sentModifiers_ != 0) {
        RemoteInputEvent flags;
        flags.kind = Kind::flagsChanged;
        flags.clickCount = 1;
        flags.modifierFlags = caps;
        send(flags);
    }
    clearHeld();
}

RemoteInputEvent RemoteCanvas::pointerEvent(Kind kind, QPointF at, std::int64_t clickCount, std::uint64_t mask) const
{
    RemoteInputEvent event;
    event.kind = kind;
    event.normalizedX = at.x();
    event.normalizedY = at.y();
    event.clickCount = clickCount;
    event.modifierFlags = mask;
    return event;
}

bool RemoteCanvas::throttlePassed()
{
    const auto at = now();
    if (lastMoveSentAt_ && at - *lastMoveSentAt_ < pointerThrottle) {
        return false;
    }
    lastMoveSentAt_ = at;
    return true;
}

// --- Pointer.

void RemoteCanvas::hoverMoveEvent(QHoverEvent* event)
{
    event->accept();
    if (!acceptsInput() || mode_ != Mode::desktopMouse) {
        return;
    }
    // Qt repeats hover events while the pointer rests (whenever the scene changes): only a
    // new position moves the host's pointer, which its own user may be using meanwhile.
    const auto at = mapped(event->position());
    if (at && at != lastPointSent_ && throttlePassed()) {
        send(pointerEvent(Kind::mouseMove, *at, 1, 0));
    }
}

void RemoteCanvas::mousePressEvent(QMouseEvent* event)
{
    press(event, 1);
}

void RemoteCanvas::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt gives the second press of a double click an event of its own.
    press(event, 2);
}

void RemoteCanvas::press(QMouseEvent* event, std::int64_t clicks)
{
    event->accept();
    forceActiveFocus(Qt::MouseFocusReason);
    if (!acceptsInput()) {
        return;
    }
    const auto at = mapped(event->position());
    if (!at) {
        return;
    }
    const std::uint64_t mask = remoteModifierMask(event->modifiers(), capsLock_);
    if (event->button() == Qt::RightButton) {
        send(pointerEvent(Kind::rightMouseDown, *at, 1, mask));
        return;
    }
    if (event->button() != Qt::LeftButton) {
        return;
    }
    if (mode_ == Mode::desktopMouse) {
        pressClicks_ = clicks;
        send(pointerEvent(Kind::leftMouseDown, *at, clicks, mask));
        return;
    }
    touchDownLocation_ = event->position();
    touchLastLocation_ = event->position();
    touchDidScroll_ = false;
    touchTriggeredRightClick_ = false;
    const std::uint64_t press = ++touchPress_;
    later(longPressDelay, [press, at = *at](RemoteCanvas& self) { self.touchLongPressFired(press, at); });
}

void RemoteCanvas::touchLongPressFired(std::uint64_t press, QPointF at)
{
    if (press != touchPress_ || touchDidScroll_ || !acceptsInput()) {
        return;
    }
    touchTriggeredRightClick_ = true;
    send(pointerEvent(Kind::mouseMove, at, 1, 0));
    send(pointerEvent(Kind::rightMouseDown, at, 1, 0));
    send(pointerEvent(Kind::rightMouseUp, at, 1, 0));
}

void RemoteCanvas::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
    if (!acceptsInput() || !(event->buttons() & Qt::LeftButton)) {
        return;
    }
    if (mode_ == Mode::desktopMouse) {
        const auto at = mapped(event->position());
        if (at && at != lastPointSent_ && throttlePassed()) {
            send(pointerEvent(Kind::leftMouseDragged, *at, 1, remoteModifierMask(event->modifiers(), capsLock_)));
        }
        return;
    }
    const QPointF previous = touchLastLocation_;
    const QPointF current = event->position();
    touchLastLocation_ = current;
    if (std::hypot(current.x() - touchDownLocation_.x(), current.y() - touchDownLocation_.y()) > scrollThreshold) {
        touchDidScroll_ = true;
        ++touchPress_; // the long press no longer fires
    }
    if (touchDidScroll_) {
        RemoteInputEvent scroll;
        scroll.kind = Kind::scroll;
        scroll.clickCount = 1;
        // Moving the finger up scrolls as on a touch screen; y grows downwards here.
        scroll.deltaX = touchScrollFactor * (current.x() - previous.x());
        scroll.deltaY = touchScrollFactor * (current.y() - previous.y());
        send(scroll);
    }
}

void RemoteCanvas::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (!acceptsInput()) {
        return;
    }
    const std::uint64_t mask = remoteModifierMask(event->modifiers(), capsLock_);
    const auto kind = event->button() == Qt::RightButton ? Kind::rightMouseDown
        : event->button() == Qt::LeftButton              ? Kind::leftMouseDown
                                                         : Kind::mouseMove;
    if (kind == Kind::mouseMove) {
        return;
    }
    if (kind == Kind::leftMouseDown && mode_ == Mode::touchStyle) {
        ++touchPress_; // cancels the long press wherever the release happens
        const auto at = mapped(event->position());
        if (!at || touchDidScroll_ || touchTriggeredRightClick_) {
            return;
        }
        send(pointerEvent(Kind::mouseMove, *at, 1, 0));
        send(pointerEvent(Kind::leftMouseDown, *at, 1, 0));
        send(pointerEvent(Kind::leftMouseUp, *at, 1, 0));
        return;
    }
    const Kind up = kind == Kind::leftMouseDown ? Kind::leftMouseUp : Kind::rightMouseUp;
    const std::int64_t clicks = kind == Kind::leftMouseDown ? std::exchange(pressClicks_, 1) : 1;
    // Only a button the host holds comes up, also when released beside the picture (where it
    // then comes up at its last position); one released already, or never pressed there, not.
    const auto held = heldButtons_.find(kind);
    if (held == heldButtons_.end()) {
        return;
    }
    const auto at = mapped(event->position());
    send(pointerEvent(up, at.value_or(held->second), clicks, mask));
}

void RemoteCanvas::mouseUngrabEvent()
{
    // Another item or a popup took the pointer in the middle of a press.
    if (!heldButtons_.empty()) {
        const auto buttons = heldButtons_;
        for (const auto& [kind, at] : buttons) {
            send(pointerEvent(kind == Kind::leftMouseDown ? Kind::leftMouseUp : Kind::rightMouseUp, at, 1, 0));
        }
    }
}

void RemoteCanvas::wheelEvent(QWheelEvent* event)
{
    event->accept();
    if (!acceptsInput()) {
        return;
    }
    RemoteInputEvent scroll;
    scroll.kind = Kind::scroll;
    scroll.clickCount = 1;
    const QPoint pixels = event->pixelDelta();
    if (!pixels.isNull()) {
        scroll.deltaX = pixels.x();
        scroll.deltaY = pixels.y();
    } else {
        // One notch of a wheel (120 eighths of a degree) is one click on the host.
        const QPoint angle = event->angleDelta();
        scroll.deltaX = angle.x() / 120.0 * InputInjector::pixelsPerWheelClick;
        scroll.deltaY = angle.y() / 120.0 * InputInjector::pixelsPerWheelClick;
    }
    send(scroll);
}

// --- Keyboard.

bool RemoteCanvas::event(QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The host's shortcuts go to the host while the canvas has the focus; the local
        // application keeps quitting, minimising and hiding.
        if (acceptsInput() && hasActiveFocus() && isShortcut(key->modifiers())
            && isForwardedShortcutKey(shortcutLetter(key))) {
            event->accept();
            return true;
        }
    }
    return QQuickItem::event(event);
}

void RemoteCanvas::keyPressEvent(QKeyEvent* event)
{
    keyEvent(event, true);
}

void RemoteCanvas::keyReleaseEvent(QKeyEvent* event)
{
    keyEvent(event, false);
}

void RemoteCanvas::keyEvent(QKeyEvent* event, bool press)
{
    if (!acceptsInput()) {
        event->ignore();
        return;
    }
    const bool shortcut = isShortcut(event->modifiers());
    if (shortcut && isLocalShortcutKey(shortcutLetter(event))) {
        event->ignore();
        return;
    }
    event->accept();
    if (event->nativeVirtualKey() != 0 || event->nativeModifiers() != 0) {
        capsLock_ = (event->nativeModifiers() & xLockMask) != 0;
    }
    std::uint32_t keysym = event->nativeVirtualKey();
    QString text = event->text();
    std::optional<std::uint16_t> code;
    const quint32 keycode = event->nativeScanCode();
    const auto reboundPress = reboundPressed_.find(keycode);
    if (!press && reboundPress != reboundPressed_.end()) {
        // Its binding may be gone by now: the release is the press's key.
        code = reboundPress->second;
        reboundPressed_.erase(reboundPress);
        if (!code) {
            return; // it went as text
        }
    } else {
        if (press && keyBindings_ && keycode > 0 && keycode < 256
            && ((keysym == 0 && text.isEmpty()) || keyBindings_->rebound(static_cast<std::uint8_t>(keycode)))) {
            // A binding made for a moment may be gone (or already another one) when Qt reads
            // the key: what the key was bound to at its press holds.
            const auto bound = keyBindings_->pressedKeysym(
                static_cast<std::uint8_t>(keycode), static_cast<std::uint32_t>(event->timestamp()));
            if (bound && *bound != 0) {
                keysym = *bound;
                text = textForKeysym(*bound);
                code = virtualKeyForKey(keysym, 0);
                reboundPressed_[keycode] = code;
            }
        }
        if (!code && keysym == event->nativeVirtualKey()) {
            code = virtualKeyForKey(keysym, event->key());
        }
    }
    if (!code) {
        // A character no key of the host's table makes (another script, a dead-key result):
        // the host types the text itself.
        if (press && !shortcut && !text.isEmpty() && text.front().isPrint()) {
            RemoteInputEvent typed;
            typed.kind = Kind::textInput;
            typed.clickCount = 1;
            typed.unicodeText = text.toStdString();
            send(typed);
        }
        return;
    }
    std::uint64_t mask = remoteModifierMask(event->modifiers(), capsLock_);
    if (isModifierKey(*code)) {
        // The flags as they are after this key.
        const std::uint64_t own = modifierFlagOf(*code);
        mask = press ? mask | own : mask & ~own;
        RemoteInputEvent flags;
        flags.kind = Kind::flagsChanged;
        flags.clickCount = 1;
        flags.keyCode = *code;
        flags.modifierFlags = mask;
        send(flags);
        return;
    }
    RemoteInputEvent key;
    key.kind = press ? Kind::keyDown : Kind::keyUp;
    key.clickCount = 1;
    key.keyCode = *code;
    key.modifierFlags = mask;
    if (!press && event->isAutoRepeat()) {
        return; // the key is still down; only its repeated presses go
    }
    if (*code == pasteKeyCode && paste_) {
        if (press) {
            return; // the key's repeats while its paste waits
        }
        if (paste_->pushing) {
            paste_->released = true;
            send(key);
            return;
        }
        // Let go: the paste goes now, its clipboard text having left at the press.
        sendPaste();
        send(key);
        return;
    }
    if (press && *code == pasteKeyCode && shortcut && screen_) {
        // The clipboard leaves ahead of the paste keys: they follow after a delay, when the
        // key is let go, or with the first event after the delay, whichever comes first.
        // Reading the clipboard can take a while, and events that come meanwhile wait
        // behind the paste.
        paste_ = PendingPaste{key, now(), {}};
        const bool pushed = screen_->pushClipboard();
        if (!paste_) {
            return; // the session ended meanwhile
        }
        paste_->pushing = false;
        if (!pushed || paste_->released) {
            sendPaste();
            return;
        }
        later(pasteDelay, [](RemoteCanvas& self) { self.sendPaste(); });
        return;
    }
    send(key);
}

void RemoteCanvas::focusInEvent(QFocusEvent* event)
{
    // The watch starts before the first key, so that it sees the bindings made for it.
    QQuickWindow* shown = window();
    if (shown != nullptr && QGuiApplication::platformName() == QLatin1String("xcb")
        && (!keyBindings_ || keyBindingsWindow_ != shown->winId())) {
        keyBindings_.reset();
        reboundPressed_.clear();
        std::string why;
        keyBindingsWindow_ = shown->winId();
        keyBindings_ = X11KeyBindings::watch({}, static_cast<std::uint32_t>(keyBindingsWindow_), why);
        if (!keyBindings_) {
            qWarning("Keys bound for a moment cannot be read as bound: %s", why.c_str());
        }
    }
    QQuickItem::focusInEvent(event);
}

void RemoteCanvas::focusOutEvent(QFocusEvent* event)
{
    releaseHeld();
    reboundPressed_.clear();
    QQuickItem::focusOutEvent(event);
}

void RemoteCanvas::inputMethodEvent(QInputMethodEvent* event)
{
    event->accept();
    const QString text = event->commitString();
    if (!acceptsInput() || text.isEmpty()) {
        return;
    }
    RemoteInputEvent typed;
    typed.kind = Kind::textInput;
    typed.clickCount = 1;
    typed.unicodeText = text.toStdString();
    send(typed);
}

void RemoteCanvas::inputAcceptanceChanged()
{
    // The input method asks whether the focus takes text only when the focus moves: a canvas
    // focused before its first picture would otherwise never get the method's text.
    if (hasActiveFocus()) {
        QGuiApplication::inputMethod()->update(Qt::ImEnabled | Qt::ImHints);
    }
}

QVariant RemoteCanvas::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return acceptsInput();
    case Qt::ImCursorRectangle:
        return QRectF(width() / 2, height() / 2, 1, 16);
    case Qt::ImHints:
        return static_cast<int>(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    default:
        return QQuickItem::inputMethodQuery(query);
    }
}

} // namespace zr::viewer
