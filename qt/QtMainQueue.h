#pragma once

#include <QPointer>

#include "Support/MainQueue.h"

class QObject;

namespace zr {

// The main queue on the thread of a Qt object (the application's GUI thread): tasks run
// from its event loop, in the order posted. Tasks posted after the object is gone are dropped.
class QtMainQueue final : public MainQueue {
public:
    // The application object when none is given.
    explicit QtMainQueue(QObject* context = nullptr);
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void post(Task task) override;
    bool isCurrent() const override;

private:
    bool runsHere() const;

    QPointer<QObject> context_;
};

} // namespace zr
