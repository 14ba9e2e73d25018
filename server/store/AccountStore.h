#pragma once

#include "account/UsagePeriod.h"
#include "store/Store.h"

#include <cstdint>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillsay::server {

struct InvalidAccount : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Users, their bearer tokens and their word counts. Passwords are kept as argon2id hashes and
// tokens as SHA-256 digests, so the store holds nothing that signs anybody in.
class AccountStore {
public:
    explicit AccountStore(Store& store);

    static constexpr std::size_t kMinimumPasswordLength = 8;

    // Throws InvalidAccount for an implausible e-mail or a too short password; gives nothing
    // when the e-mail is already taken.
    std::optional<Account> addUser(std::string_view email, std::string_view password, Plan plan);
    std::optional<Account> findByEmail(std::string_view email);
    std::optional<Account> findById(std::int64_t id);
    void setPlan(std::int64_t userId, Plan plan);

    // Takes about the same time whether or not the e-mail exists.
    std::optional<Account> checkCredentials(std::string_view email, std::string_view password);

    // A new random token for the user; only its digest is stored.
    std::string issueToken(std::int64_t userId);
    std::optional<Account> accountForToken(std::string_view token);
    // Revokes every live token of the user; gives how many.
    int revokeTokens(std::int64_t userId);

    WordCounts wordCounts(std::int64_t userId, const UsagePeriod& period);
    WordCounts addWords(std::int64_t userId, const UsagePeriod& period, std::int64_t words);
    // Adds the words unless the month's count is already at or over `limit` (no limit: always).
    // Check and addition are one step in the store, so parallel uploads cannot all pass the check,
    // whichever service process they reach.
    std::optional<WordCounts> chargeWords(std::int64_t userId, const UsagePeriod& period, std::int64_t words,
                                          std::optional<std::int64_t> limit);

private:
    Store& m_store;
    // argon2id takes 64 MiB per hash: at most two at once.
    std::counting_semaphore<2> m_hashing{2};
};

bool isPlausibleEmail(std::string_view email);

} // namespace quillsay::server
