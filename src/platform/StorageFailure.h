#pragma once

#include <QString>

#include <functional>

namespace quillsay {

// A file of the user's (settings, history, the access token's fallback file) could not be written.
// What was there before is still there.
struct StorageFailure {
    QString path;   // the file that kept its old content
    QString reason; // in words for the user: "the disk is full"
};

// Told of every failed write, from whatever thread wrote.
using StorageFailureHandler = std::function<void(const StorageFailure&)>;

} // namespace quillsay
