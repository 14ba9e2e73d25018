#pragma once

// Slows password guessing. Failed sign-ins are counted per key (an account's e-mail, a client
// address); after `freeFailures` in a row, each further attempt must wait, one second after the
// first extra failure and twice as long after every next one, up to `longestWait`. A success
// clears the key's count; a key that fails no more for `forgetAfter` is forgotten.
// The counts live in the store, so that a load balancer spreading attempts over several service
// processes does not multiply the attempts a guesser gets.

#include "store/Store.h"

#include <chrono>
#include <string>

namespace quillsay::server {

class SignInThrottle {
public:
    struct Policy {
        int freeFailures = 5;
        std::chrono::seconds longestWait{60};
        std::chrono::seconds forgetAfter{15 * 60};
    };

    // scope tells apart the kinds of keys sharing the store ("account", "address").
    SignInThrottle(Store& store, std::string scope, Policy policy);

    // How long the key must still wait before its next attempt is looked at; zero when now.
    std::chrono::seconds waitFor(const std::string& key);
    void failed(const std::string& key);
    void succeeded(const std::string& key);

private:
    Store& m_store;
    std::string m_scope;
    Policy m_policy;
};

} // namespace quillsay::server
