/*
 * Keeps a random 32-byte secret, writes it as 64 hex digits to a file in a folder only this user
 * may enter, and proves it holds that secret by answering a hex challenge with its HMAC-SHA256.
 * The constructor makes the secret, publish writes it and answer computes the proof that the route
 * serves; answer does not depend on publish having run.
 */
#include "http/LocalIdentity.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quillsay::server {
namespace {

// sodium_bin2hex writes a terminating NUL, so the string gets one extra byte that is dropped
// afterwards; 32 bytes give 64 characters.
std::string hex(const unsigned char* bytes, std::size_t size)
{
    std::string text(size * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes, size);
    text.pop_back();
    return text;
}

// Reads errno, so it must be built before any later call can change errno.
std::runtime_error failure(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

std::filesystem::path localIdentityFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value is refused; an empty value fails because its first
    // character is NUL, not '/'.
    if (!runtime || *runtime != '/')
        throw std::runtime_error("--owner-only needs XDG_RUNTIME_DIR, the user's private runtime folder");
    return std::filesystem::path(runtime) / "quillsay-server";
}

LocalIdentity::LocalIdentity(std::filesystem::path folder) : m_folder(std::move(folder)), m_file(m_folder / "identity")
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
    // The HMAC key in answer is this hex text (64 characters), not the raw bytes, and it matches
    // what the file holds before its newline.
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    m_secret = hex(bytes, sizeof bytes);
}

void LocalIdentity::publish() const
{
    // EEXIST is accepted so an existing folder is reused; it is then checked, because mkdir's mode
    // is cut by the umask and never applies to a folder that already exists.
    if (::mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw failure("cannot make " + m_folder.string());
    // lstat does not follow a symbolic link, so a link in place of the folder fails the S_ISDIR
    // check.
    struct stat folder {};
    if (::lstat(m_folder.c_str(), &folder) != 0)
        throw failure("cannot read " + m_folder.string());
    // A folder another user made, or one others may enter, would let them read or swap the secret.
    if (!S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() || (folder.st_mode & 077) != 0)
        throw std::runtime_error(m_folder.string() + " must be a folder of this user that only this user may enter (0700)");

    // Written whole under another name, then renamed: a reader never sees half a secret.
    const std::filesystem::path partial = m_folder / "identity.new";
    ::unlink(partial.c_str());
    // O_EXCL fails if the name reappeared after the unlink above, and O_NOFOLLOW refuses a
    // symbolic link there.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw failure("cannot write " + partial.string());
    const std::string content = m_secret + "\n";
    // fchmod sets exactly 0600 whatever the umask removed from open's mode; a short write counts
    // as a failure.
    const bool written = ::fchmod(fd, 0600) == 0 &&
                         ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!written || ::rename(partial.c_str(), m_file.c_str()) != 0) {
        // Built before the unlink, so the message carries the failure's errno rather than the
        // unlink's.
        const std::runtime_error problem = failure("cannot write " + m_file.string());
        ::unlink(partial.c_str());
        throw problem;
    }
}

std::optional<std::string> LocalIdentity::answer(std::string_view challenge) const
{
    const bool wellFormed = challenge.size() >= 32 && challenge.size() <= 128 &&
                            std::all_of(challenge.begin(), challenge.end(), [](char c) {
                                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                            });
    if (!wellFormed)
        return std::nullopt;
    crypto_auth_hmacsha256_state state;
    // The message is the challenge text as received, so upper- and lower-case spellings of the
    // same digits give different proofs.
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(m_secret.data()), m_secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size());
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&state, mac);
    return hex(mac, sizeof mac);
}

void addLocalIdentityRoute(HttpListener& server, const LocalIdentity& identity)
{
    // The handler holds a reference to identity, which must outlive this listener's use of the
    // route.
    server.Get("/local/identity", [&identity](const httplib::Request& request, httplib::Response& response) {
        const auto proof = identity.answer(parameter(request, "challenge"));
        if (!proof) {
            respondText(response, 400, "challenge: 32 to 128 hex digits\n");
            return;
        }
        response.set_header("Cache-Control", "no-store");
        respondText(response, 200, *proof + "\n");
    });
}

} // namespace quillsay::server
