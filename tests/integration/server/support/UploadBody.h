#pragma once

// The transcription upload exactly as the app builds it: text parts in a fixed order, then the
// recording, separated by an upper-case UUID boundary.

#include <optional>
#include <string>

namespace quillsay::testing {

struct UploadParts {
    std::optional<std::string> fullText;
    std::optional<std::string> selection;
    std::optional<std::string> screenContext;
    std::optional<std::string> keyboardLocale;
    std::optional<std::string> mode; // absent for standard
    std::optional<std::string> dictionary; // JSON array of {"text", "soundsLike"}
    std::optional<std::string> fileBytes; // absent: no file part at all
    std::string fileName = "quillsay-last-recording.m4a";
};

struct Upload {
    std::string boundary;
    std::string body;
    std::string contentType() const { return "multipart/form-data; boundary=" + boundary; }
};

Upload buildUpload(const UploadParts& parts);

} // namespace quillsay::testing
