#pragma once

// How the service on this computer proves to its user's Quillsay that it is theirs: at start it
// keeps a fresh random secret in a file only its user can read, and answers a challenge with the
// challenge's HMAC-SHA256 under that secret. Another user's program on the same port cannot read
// the file, so it cannot answer, and Quillsay sends it nothing.

#include "http/HttpListener.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillsay::server {

// $XDG_RUNTIME_DIR/quillsay-server; throws std::runtime_error when XDG_RUNTIME_DIR is not set to
// an absolute path.
std::filesystem::path localIdentityFolder();

class LocalIdentity {
public:
    // Makes a new secret; nothing is written yet.
    explicit LocalIdentity(std::filesystem::path folder);

    // Writes the secret to folder/identity (0600), making the folder (0700) if needed. Throws
    // std::runtime_error when the folder belongs to another user or others may enter it.
    void publish() const;

    // The lower-case hex HMAC-SHA256 of the challenge; none for a challenge that is not 32 to 128
    // hex digits.
    std::optional<std::string> answer(std::string_view challenge) const;

    const std::filesystem::path& file() const { return m_file; }

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_file;
    std::string m_secret;
};

// GET /local/identity?challenge=HEX: the answer as text/plain.
void addLocalIdentityRoute(HttpListener& server, const LocalIdentity& identity);

} // namespace quillsay::server
