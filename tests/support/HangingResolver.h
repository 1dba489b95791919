#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Network/HostResolver.h"
#include "Network/TransportError.h"

namespace zr::test {

// A resolver whose lookups never end, as a name server that does not answer leaves them,
// until the test ends them. Records every name it is asked for.
class HangingResolver final : public HostResolver {
public:
    ~HangingResolver() override { release(); }

    void resolve(const std::string& host, std::uint16_t /*port*/, Completion completion) override
    {
        std::lock_guard lock(mutex_);
        asked_.push_back(host);
        waiting_.push_back(std::move(completion));
    }

    std::vector<std::string> asked() const
    {
        std::lock_guard lock(mutex_);
        return asked_;
    }

    // Ends every lookup still waiting with a failure.
    void release()
    {
        std::vector<Completion> waiting;
        {
            std::lock_guard lock(mutex_);
            waiting.swap(waiting_);
        }
        for (auto& completion : waiting) {
            completion(Error(TransportError::connectionFailed("lookup released")));
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
    std::vector<Completion> waiting_;
};

} // namespace zr::test
