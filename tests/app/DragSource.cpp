// A drag source for the journey test, as a file manager would be: a small window that, when the
// pointer presses on it, drags the files named on its command line as a "text/uri-list" drag.
// Usage: zr_drag_source <x> <y> <file>...; the window (160 by 120) is placed at x, y. It prints
// "dropped" or "not dropped" when the drag ends, and stays until it is ended: the target takes
// the dropped data from it after the drop.

#include <QDrag>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QUrl>
#include <cstdio>

namespace {

class DragSourceWindow final : public QRasterWindow {
public:
    explicit DragSourceWindow(QList<QUrl> urls) : urls_(std::move(urls)) { }

protected:
    void paintEvent(QPaintEvent* /*event*/) override
    {
        QPainter painter(this);
        painter.fillRect(0, 0, width(), height(), QColor(255, 0, 255));
    }

    void mousePressEvent(QMouseEvent* /*event*/) override
    {
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls(urls_);
        drag->setMimeData(data);
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        std::printf("%s\n", action == Qt::IgnoreAction ? "not dropped" : "dropped");
        std::fflush(stdout);
    }

private:
    QList<QUrl> urls_;
};

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.size() < 4) {
        std::fprintf(stderr, "usage: zr_drag_source <x> <y> <file>...\n");
        return 2;
    }
    QList<QUrl> urls;
    for (qsizetype index = 3; index < arguments.size(); ++index) {
        urls.append(QUrl::fromLocalFile(arguments[index]));
    }
    DragSourceWindow window(urls);
    window.setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window.setTitle("zr drag source");
    window.setGeometry(arguments[1].toInt(), arguments[2].toInt(), 160, 120);
    window.show();
    return QGuiApplication::exec();
}
