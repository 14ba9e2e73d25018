#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace quillsay::analytics {

// An append-only file of the client's calls, one JSON line each, written before the call returns.
// A call queued for the tracking thread but not yet stored survives a crash here and is stored on
// the next start. A line cut short by a crash is ignored when read back.
class CallJournal {
public:
    explicit CallJournal(const QString& path);
    ~CallJournal();
    CallJournal(const CallJournal&) = delete;
    CallJournal& operator=(const CallJournal&) = delete;

    QString path() const { return m_path; }
    // False when the file could not be opened, or when another process holds it (a second
    // Quillsay running at the same time): that process owns the journal and its replay.
    bool isUsable() const { return m_fd >= 0; }
    // Every complete line in the file, in order.
    std::vector<std::string> readLines() const;
    // Writes one line (the newline is added). False, with one warning until a write succeeds again,
    // when it cannot be written (disk full).
    bool append(const std::string& line);
    void truncate();
    std::int64_t size() const { return m_size; }

private:
    QString m_path;
    int m_fd = -1;
    std::int64_t m_size = 0;
    bool m_warned = false;
};

} // namespace quillsay::analytics
