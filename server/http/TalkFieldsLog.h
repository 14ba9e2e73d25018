#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace quillsay::server {

// What a /talk carried besides the audio, one JSON object per line, for checking what an app
// sends (the end-to-end tests read it). These are the texts around the user's cursor, so the file
// is written only when asked for and is the owner's alone.
class TalkFieldsLog {
public:
    struct Fields {
        std::optional<std::string> fullText;
        std::optional<std::string> selection;
        std::optional<std::string> screenContext;
        std::optional<std::string> keyboardLocale;
        std::optional<std::string> mode;
        std::int64_t receivedAtMs = 0; // Unix time in milliseconds when the request reached its route
    };

    // Throws std::runtime_error when the file cannot be opened for appending.
    explicit TalkFieldsLog(const std::filesystem::path& file);
    ~TalkFieldsLog();
    TalkFieldsLog(const TalkFieldsLog&) = delete;
    TalkFieldsLog& operator=(const TalkFieldsLog&) = delete;

    void append(const Fields& fields);

private:
    std::mutex m_mutex;
    int m_fd = -1;
};

} // namespace quillsay::server
