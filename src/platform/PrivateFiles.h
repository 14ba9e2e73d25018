#pragma once

#include <QString>

namespace quillsay {

// Files that hold what the user typed, dictated or signed in with are readable by their owner only,
// whatever the umask: folders 0700, files 0600.

// Creates the folder (and missing parents) and makes the folder itself owner-only.
bool ensurePrivateFolder(const QString& folder);
// Makes an existing file owner-only; true when it does not exist.
bool makeFileOwnerOnly(const QString& path);

} // namespace quillsay
