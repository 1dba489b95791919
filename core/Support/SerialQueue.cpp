/*
 * Runs one io_context on a few threads and gives each serial queue a strand on it, so tasks of one
 * queue keep their order while different queues may run in parallel.
 */
#include "Support/SerialQueue.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace zr {

IoPool::IoPool(unsigned threadCount) : work_(boost::asio::make_work_guard(context_))
{
    threadCount = std::max(1U, threadCount);
    threads_.reserve(threadCount);
    for (unsigned i = 0; i < threadCount; ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
}

IoPool::~IoPool()
{
    // stop() makes run() return without working off the queued handlers. The joins then ensure
    // that no thread still uses the context when it is destroyed.
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) {
        thread.join();
    }
}

// The clamp also covers hardware_concurrency() returning 0 for unknown: the pool then has two
// threads.
IoPool& IoPool::shared()
{
    // Small on purpose: socket work is short, codec work has threads of its own.
    static auto* pool = new IoPool(std::clamp(std::thread::hardware_concurrency(), 2U, 4U));
    return *pool;
}

SerialQueue::SerialQueue(IoPool& pool, std::string label)
    : context_(&pool.context())
    , strand_(boost::asio::make_strand(pool.context()))
    , label_(std::move(label))
{
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, IoPool& pool)
{
    return std::make_shared<SerialQueue>(pool, std::move(label));
}

void SerialQueue::post(Task task)
{
    boost::asio::post(strand_, std::move(task));
}

} // namespace zr
