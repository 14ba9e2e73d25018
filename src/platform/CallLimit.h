#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quillsay {

// Bounds blocking calls into peers that may never answer: a keyring whose D-Bus service hangs or
// whose bus went away under a synchronous libsecret call (which then waits on a loop that nothing
// ends). Each call runs on a thread of its own and the caller waits at most the limit, or until the
// owner gives up on every call (at quit). A call that does not answer in time is abandoned: its
// thread is never joined and ends by itself when the call returns, if ever. So whatever a call
// needs must be owned by the call itself (captured by value or through a shared pointer).
class CallLimit {
public:
    using Clock = std::chrono::steady_clock;

    explicit CallLimit(std::chrono::milliseconds perCall) : m_perCall(perCall), m_shared(std::make_shared<Shared>()) {}

    // Every wait, the ones under way included, ends by this time at the latest.
    void giveUpBy(Clock::time_point deadline)
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->giveUpBy = m_shared->giveUpBy ? std::min(*m_shared->giveUpBy, deadline) : deadline;
        m_shared->changed.notify_all();
    }

    // The call's result, or nothing when it did not answer in time.
    template <class Result>
    std::optional<Result> run(std::function<Result()> call)
    {
        auto answer = std::make_shared<std::optional<Result>>();
        std::shared_ptr<Shared> shared = m_shared;
        std::thread([shared, answer, call = std::move(call)] {
            Result result = call();
            std::lock_guard lock(shared->mutex);
            *answer = std::move(result);
            shared->changed.notify_all();
        }).detach();
        const Clock::time_point limit = Clock::now() + m_perCall;
        std::unique_lock lock(shared->mutex);
        for (;;) {
            if (answer->has_value())
                return std::move(*answer);
            const Clock::time_point deadline = shared->giveUpBy ? std::min(limit, *shared->giveUpBy) : limit;
            if (Clock::now() >= deadline)
                return std::nullopt;
            shared->changed.wait_until(lock, deadline);
        }
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Clock::time_point> giveUpBy;
    };

    std::chrono::milliseconds m_perCall;
    std::shared_ptr<Shared> m_shared;
};

} // namespace quillsay
