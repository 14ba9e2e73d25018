/*
 * Gives account operations on top of Store. It normalizes e-mails, keeps argon2id hashes through
 * m_hashing (at most two at once) and stores token digests instead of tokens. A sign-in normalizes
 * the e-mail, fetches its stored hash and verifies against it, or against a decoy when the e-mail
 * is unknown, then loads the account by id. A token lookup hashes the presented token and finds
 * the account by that digest. Word counts pass through, keyed by the start of the period.
 */
#include "store/AccountStore.h"

#include "account/TextChecks.h"

#include "store/Secrets.h"

namespace quillsay::server {
namespace {

// A hash to verify against when the e-mail is unknown, so both answers take as long.
const std::string& decoyHash()
{
    // Computed once, on first use, from a random token nobody holds; a static local is initialized
    // only once even across threads.
    static const std::string hash = hashPassword(newRandomToken());
    return hash;
}

} // namespace

bool isPlausibleEmail(std::string_view email)
{
    return normalizedEmail(email).has_value();
}

AccountStore::AccountStore(Store& store) : m_store(store) {}

std::optional<Account> AccountStore::addUser(std::string_view givenEmail, std::string_view password, Plan plan)
{
    // Stored in normalized form, so later lookups of the same address written differently find it.
    const std::optional<std::string> normalized = normalizedEmail(givenEmail);
    if (!normalized)
        throw InvalidAccount("not a usable e-mail address");
    if (password.size() < kMinimumPasswordLength)
        throw InvalidAccount("the password needs at least " + std::to_string(kMinimumPasswordLength) + " characters");
    // Acquired and released by hand; the catch releases the slot before rethrowing, so a failing
    // hash does not hold it.
    m_hashing.acquire();
    std::string hash;
    try {
        hash = hashPassword(password);
    } catch (...) {
        m_hashing.release();
        throw;
    }
    m_hashing.release();

    // A false insert means the e-mail is taken. A successful insert is read back to get the
    // account with its id.
    if (!m_store.insertUser({*normalized, hash, plan, secondsNow()}))
        return std::nullopt;
    return m_store.userByEmail(*normalized);
}

std::optional<Account> AccountStore::findByEmail(std::string_view givenEmail)
{
    const std::optional<std::string> email = normalizedEmail(givenEmail);
    if (!email)
        return std::nullopt;
    return m_store.userByEmail(*email);
}

std::optional<Account> AccountStore::findById(std::int64_t id)
{
    return m_store.userById(id);
}

void AccountStore::setPlan(std::int64_t userId, Plan plan)
{
    m_store.setPlan(userId, plan);
}

std::optional<Account> AccountStore::checkCredentials(std::string_view givenEmail, std::string_view password)
{
    const std::optional<std::string> email = normalizedEmail(givenEmail);
    // An unusable or unknown e-mail leaves stored empty.
    const auto stored = email ? m_store.passwordHash(*email) : std::nullopt;
    // Verified outside any store lock: argon2id is slow on purpose.
    m_hashing.acquire();
    bool matches = false;
    try {
        // The hash is verified before has_value is checked, so an unknown e-mail still pays for a
        // full verification.
        matches = passwordMatches(stored ? stored->second : decoyHash(), password) && stored.has_value();
    } catch (...) {
        m_hashing.release();
        throw;
    }
    m_hashing.release();
    return matches ? findById(stored->first) : std::nullopt;
}

std::string AccountStore::issueToken(std::int64_t userId)
{
    std::string token = newRandomToken();
    // The plain token is returned here only once; later calls to accountForToken hash what they
    // are given and look up that digest.
    m_store.insertToken(sha256Hex(token), userId, secondsNow());
    return token;
}

std::optional<Account> AccountStore::accountForToken(std::string_view token)
{
    // An empty token is turned away without hashing or lookup.
    if (token.empty())
        return std::nullopt;
    return m_store.userByTokenDigest(sha256Hex(token));
}

int AccountStore::revokeTokens(std::int64_t userId)
{
    return m_store.revokeTokens(userId, secondsNow());
}

WordCounts AccountStore::wordCounts(std::int64_t userId, const UsagePeriod& period)
{
    return m_store.wordCounts(userId, period.start);
}

std::optional<WordCounts> AccountStore::chargeWords(std::int64_t userId, const UsagePeriod& period,
                                                    std::int64_t words, std::optional<std::int64_t> limit)
{
    return m_store.chargeWords(userId, period.start, words, limit);
}

WordCounts AccountStore::addWords(std::int64_t userId, const UsagePeriod& period, std::int64_t words)
{
    return m_store.addWords(userId, period.start, words);
}

} // namespace quillsay::server
