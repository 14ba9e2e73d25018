#pragma once

#include <QByteArray>
#include <QString>

namespace quillsay {

// Files that hold what the user typed, dictated or signed in with are readable by their owner only,
// whatever the umask: folders 0700, files 0600.

// Creates the folder (and missing parents) and makes the folder itself owner-only: new folders are
// 0700, and an existing one loses whatever its group and others may do.
bool ensurePrivateFolder(const QString& folder);
// Makes an existing file owner-only (takes away what group and others may do); true when it does
// not exist.
bool makeFileOwnerOnly(const QString& path);

// Creates the file empty and owner-only (0600, whatever the umask), or empties an existing one and
// takes away what group and others may do, for a writer that opens it by name afterwards and so
// keeps its mode. A symbolic link is not followed. False, with errno set, when that fails.
bool createPrivateFile(const QString& path);

// How a write of a private file ended. A failed write never touched the file that was there.
struct PrivateFileWrite {
    int error = 0;  // the errno of the step that failed; 0 when the new content is in place
    QString step;   // the step that failed: "create", "write", "sync", "close" or "rename"

    bool ok() const { return error == 0; }
    // Why it failed, in words for the user ("the disk is full").
    QString reason() const;
};

// Replaces the file with bytes, or leaves it exactly as it was: the bytes go to an owner-only
// temporary file beside it, every step up to the rename is checked (a short write, a failing
// flush to disk, a failing close), and only then does the new file take the old one's place.
// A symbolic link is followed, so the file it points to is the one replaced.
PrivateFileWrite writePrivateFile(const QString& path, const QByteArray& bytes);

} // namespace quillsay
