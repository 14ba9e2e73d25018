#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillsay {

// What one dictation sends to "/talk" besides the audio. Each present text becomes a part, even
// when it is empty; the standard mode is sent by leaving "mode" out.
struct UploadFields {
    std::optional<std::string> fullText;      // the field's text with the cursor marker
    std::optional<std::string> selection;
    std::optional<std::string> screenContext;
    std::optional<std::string> keyboardLocale;
    std::optional<std::string> mode;          // "note", "email" or "prompt"
    // The user's dictionary as a JSON array, for our own service only: the hosted service's wire
    // has no such part.
    std::optional<std::string> dictionary;
    std::string fileName;                     // the recording's file name
};

// The multipart/form-data body, byte for byte: the text parts in the order above without a
// Content-Type, then the file part as audio/m4a, then the closing boundary.
std::string buildUploadBody(std::string_view boundary, const UploadFields& fields, std::string_view fileBytes);

// "multipart/form-data; boundary=" + boundary.
std::string uploadContentType(std::string_view boundary);

} // namespace quillsay
