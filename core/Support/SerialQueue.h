#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "Support/TaskQueue.h"

namespace zr {

// One io_context run by a small pool of threads. Every serial queue, socket and timer of
// the engine lives on it.
class IoPool {
public:
    explicit IoPool(unsigned threadCount);
    ~IoPool(); // stops the context and joins the threads
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // The process-wide pool. It is never destroyed, so work still in flight at exit
    // never runs against destroyed statics.
    static IoPool& shared();

    boost::asio::io_context& context() { return context_; }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// A labelled serial queue: an Asio strand on a pool's io_context. Socket handlers bound
// to strand() run serialised with the tasks posted here.
class SerialQueue final : public TaskQueue {
public:
    SerialQueue(IoPool& pool, std::string label);

    static std::shared_ptr<SerialQueue> create(std::string label, IoPool& pool = IoPool::shared());

    void post(Task task) override;
    bool isCurrent() const override { return strand_.running_in_this_thread(); }

    const std::string& label() const { return label_; }
    const Strand& strand() const { return strand_; }
    boost::asio::io_context& context() const { return *context_; }

private:
    boost::asio::io_context* context_;
    Strand strand_;
    std::string label_;
};

} // namespace zr
