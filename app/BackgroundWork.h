#pragma once

#include <QPointer>
#include <QThreadPool>
#include <functional>
#include <memory>
#include <utility>

#include "Support/MainQueue.h"

namespace zr {

// The interface's one background thread, shared by its parts: the secret store, key
// derivation and file opening wait there instead of on the GUI thread. One thread, so work
// runs in the order it was asked for (a passphrase set then cleared ends cleared; files are
// offered in the order dropped).
class BackgroundWork {
public:
    explicit BackgroundWork(std::shared_ptr<MainQueue> mainQueue) : mainQueue_(std::move(mainQueue))
    {
        pool_.setMaxThreadCount(1);
    }
    ~BackgroundWork() { pool_.waitForDone(); }
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    void start(std::function<void()> work) { pool_.start(std::move(work)); }

    // Runs `work` here and `then` with its result on the main queue, while `owner` lives.
    template <class Owner, class R> void run(Owner* owner, std::function<R()> work, std::function<void(Owner&, R)> then)
    {
        start([work = std::move(work), then = std::move(then), queue = mainQueue_,
                  self = QPointer<Owner>(owner)]() mutable {
            auto result = work();
            queue->post([then = std::move(then), self, result = std::move(result)]() mutable {
                if (self) {
                    then(*self, std::move(result));
                }
            });
        });
    }

    // Waits until the work handed here has run; what it posts back is still to be delivered
    // on the main queue.
    void waitForDone() { pool_.waitForDone(); }

private:
    std::shared_ptr<MainQueue> mainQueue_;
    QThreadPool pool_;
};

} // namespace zr
