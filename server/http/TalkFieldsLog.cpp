#include "http/TalkFieldsLog.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace quillsay::server {

TalkFieldsLog::TalkFieldsLog(const std::filesystem::path& file)
{
    m_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (m_fd < 0)
        throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    // A file that existed before keeps no wider access than a new one.
    ::fchmod(m_fd, 0600);
}

TalkFieldsLog::~TalkFieldsLog()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void TalkFieldsLog::append(const Fields& fields)
{
    nlohmann::json line = nlohmann::json::object();
    const auto put = [&line](const char* name, const std::optional<std::string>& value) {
        if (value)
            line[name] = *value;
    };
    put("fullText", fields.fullText);
    put("selection", fields.selection);
    put("screenContext", fields.screenContext);
    put("keyboardLocale", fields.keyboardLocale);
    put("mode", fields.mode);
    line["receivedAt"] = fields.receivedAtMs;
    // Texts that are not UTF-8 are written with replacement characters rather than refused.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const std::lock_guard lock(m_mutex);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(m_fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a full disk loses the record, never the request
        written += static_cast<std::size_t>(n);
    }
}

} // namespace quillsay::server
