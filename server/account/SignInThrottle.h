#pragma once

// Slows password guessing. Failed sign-ins are counted per key (an account's e-mail, a client
// address); after `freeFailures` in a row, each further attempt must wait, one second after the
// first extra failure and twice as long after every next one, up to `longestWait`. A success
// clears the key's count; a key that fails no more for `forgetAfter` is forgotten.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillsay::server {

class SignInThrottle {
public:
    using Clock = std::chrono::steady_clock;
    struct Policy {
        int freeFailures = 5;
        std::chrono::seconds longestWait{60};
        std::chrono::seconds forgetAfter{15 * 60};
    };

    explicit SignInThrottle(Policy policy);

    // How long the key must still wait before its next attempt is looked at; zero when now.
    std::chrono::seconds waitFor(const std::string& key, Clock::time_point now = Clock::now());
    void failed(const std::string& key, Clock::time_point now = Clock::now());
    void succeeded(const std::string& key);

private:
    struct Failures {
        int count = 0;
        Clock::time_point last;
        Clock::time_point blockedUntil;
    };
    void forgetOld(Clock::time_point now);

    Policy m_policy;
    std::mutex m_mutex;
    std::unordered_map<std::string, Failures> m_failures;
};

} // namespace quillsay::server
