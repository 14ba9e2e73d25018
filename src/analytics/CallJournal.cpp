/*
 * Keeps an append-only, owner-only file of calls, guarded by an exclusive advisory lock so that
 * only one process writes it. If the constructor cannot open or lock the file, the descriptor
 * stays -1 and append returns false. readLines reads the file back through a separate QFile.
 * m_size tracks the bytes written, including cut lines, and truncate resets it.
 */
#include "analytics/CallJournal.h"

#include "analytics/NoSpaceWarning.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillsay::analytics {

CallJournal::CallJournal(const QString& path) : m_path(path)
{
    const QByteArray name = QFile::encodeName(path);
    // O_APPEND puts each write at the end of the file. O_CLOEXEC keeps child processes from
    // inheriting the descriptor and, with it, the lock.
    m_fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        std::fprintf(stderr, "⚠️ Analytics: cannot open the call journal %s: %s\n", name.constData(), std::strerror(errno));
        return;
    }
    // LOCK_NB fails at once instead of waiting for the other process; the file is closed, so this
    // process never writes to it.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "⚠️ Analytics: another Quillsay process keeps the event queue; this one stores its events "
                             "without a journal\n");
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    ::fchmod(m_fd, 0600);
    struct stat info {};
    if (::fstat(m_fd, &info) == 0)
        m_size = info.st_size;
}

CallJournal::~CallJournal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::vector<std::string> CallJournal::readLines() const
{
    std::vector<std::string> lines;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    const QByteArray all = file.readAll();
    qsizetype start = 0;
    // Example: "a\n\nb\nc" yields "a" and "b". The empty line is skipped, and "c", which has no
    // newline, is never returned.
    for (qsizetype end = all.indexOf('\n'); end >= 0; end = all.indexOf('\n', start)) {
        if (end > start)
            lines.emplace_back(all.constData() + start, static_cast<std::size_t>(end - start));
        start = end + 1;
    }
    return lines;
}

bool CallJournal::append(const std::string& line)
{
    if (m_fd < 0)
        return false;
    std::string bytes = line;
    bytes += '\n';
    // One write for the whole line, so a crash leaves at most one cut line at the end.
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 without an error is treated as out of space.
            const int error = n < 0 ? errno : ENOSPC;
            if (error == ENOSPC || error == EDQUOT || error == EFBIG)
                warnNoSpace(std::strerror(error));
            else if (!m_warned)
                std::fprintf(stderr, "⚠️ Analytics: cannot write the call journal: %s\n", std::strerror(error));
            // Other write errors print only while m_warned is false, so they warn once until a
            // successful append clears it.
            m_warned = true;
            // A cut line would glue itself to the next one: end it so it is ignored as unreadable.
            if (written > 0 && ::write(m_fd, "\n", 1) == 1)
                m_size += 1;
            // The partial bytes are counted so that m_size matches what the file really holds.
            m_size += static_cast<std::int64_t>(written);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    m_size += static_cast<std::int64_t>(bytes.size());
    m_warned = false;
    return true;
}

void CallJournal::truncate()
{
    // m_size is reset only when ftruncate succeeds, so on failure it keeps describing the file.
    if (m_fd >= 0 && ::ftruncate(m_fd, 0) == 0)
        m_size = 0;
}

} // namespace quillsay::analytics
