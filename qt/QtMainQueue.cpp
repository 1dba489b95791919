/*
 * Hands tasks to a Qt object's thread as queued events and tells callers whether they are on that
 * thread already.
 */
#include "QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace zr {

QtMainQueue::QtMainQueue(QObject* context) : context_(context != nullptr ? context : QCoreApplication::instance())
{
    joinRegistry([](const MainQueue& queue) { return static_cast<const QtMainQueue&>(queue).runsHere(); });
}

QtMainQueue::~QtMainQueue()
{
    leaveRegistry();
}

void QtMainQueue::post(Task task)
{
    if (QObject* context = context_.data()) {
        // Queued even when the caller is on the context's thread, so a task never runs inside
        // post() itself.
        QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
    }
}

bool QtMainQueue::isCurrent() const
{
    return runsHere();
}

bool QtMainQueue::runsHere() const
{
    const QObject* context = context_.data();
    return context != nullptr && QThread::currentThread() == context->thread();
}

} // namespace zr
