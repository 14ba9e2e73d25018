#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillsay {

bool ensurePrivateFolder(const QString& folder)
{
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // Every folder made here is born owner-only (not just the last one, as mkdir -p would do).
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path;
    for (const QString& part : parts) {
        path += QLatin1Char('/') + part;
        if (!QFileInfo(path).isDir() && ::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && !QFileInfo(path).isDir())
            return false;
    }
    // Only what others may do is taken away: a folder its owner made read-only stays read-only, and
    // writes into it fail and are reported rather than the choice being undone behind their back.
    struct stat info {};
    const QByteArray native = QFile::encodeName(absolute);
    if (::stat(native.constData(), &info) != 0)
        return false;
    return (info.st_mode & 077) == 0 || ::chmod(native.constData(), info.st_mode & 0700) == 0;
}

bool makeFileOwnerOnly(const QString& path)
{
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    if (::stat(native.constData(), &info) != 0)
        return errno == ENOENT;
    // As with folders, the owner's own bits stay as they are: a file its owner cannot read is not
    // made readable (and so is never overwritten unseen).
    return (info.st_mode & 077) == 0 || ::chmod(native.constData(), info.st_mode & 0700) == 0;
}

bool createPrivateFile(const QString& path)
{
    const int file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0)
        return false;
    // A file that was there keeps the mode it had: only what others may do is taken away.
    struct stat info {};
    const bool ok = ::fstat(file, &info) == 0 && ((info.st_mode & 077) == 0 || ::fchmod(file, info.st_mode & 0700) == 0);
    const int error = errno;
    ::close(file); // nothing was written, so a failing close loses nothing
    errno = error;
    return ok;
}

QString PrivateFileWrite::reason() const
{
    switch (error) {
    case 0:
        return {};
    case ENOSPC:
        return QStringLiteral("the disk is full");
    case EDQUOT:
        return QStringLiteral("the disk quota is used up");
    case EROFS:
        return QStringLiteral("the disk is read-only");
    case EACCES:
    case EPERM:
        return QStringLiteral("the folder is read-only (permission denied)");
    case EFBIG:
        return QStringLiteral("the file is larger than this system allows");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

namespace {

PrivateFileWrite failed(const char* step, int error, const QByteArray& temporary = {})
{
    if (!temporary.isEmpty())
        ::unlink(temporary.constData());
    return PrivateFileWrite{error, QString::fromLatin1(step)};
}

} // namespace

PrivateFileWrite writePrivateFile(const QString& path, const QByteArray& bytes)
{
    QString target = path;
    if (const QFileInfo info(path); info.isSymLink())
        target = info.symLinkTarget();
    const QString folder = QFileInfo(target).absolutePath();
    // A folder that cannot be made private is no reason to give up yet: creating the file says
    // whether the folder can be written at all.
    ensurePrivateFolder(folder);

    // mkstemp makes the file owner-only (0600) before the first byte goes in.
    QByteArray temporary = QFile::encodeName(target) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return failed("create", errno);

    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write that makes no progress without an error still means the disk took no more.
            const int error = written < 0 ? errno : ENOSPC;
            ::close(fd);
            return failed("write", error, temporary);
        }
        data += written;
        left -= written;
    }
    // Delayed allocation and network file systems report a full disk only here or at close.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int error = errno;
        ::close(fd);
        return failed("sync", error, temporary);
    }
    if (::close(fd) != 0 && errno != EINTR)
        return failed("close", errno, temporary);
    if (::rename(temporary.constData(), QFile::encodeName(target).constData()) != 0)
        return failed("rename", errno, temporary);

    // The new name is on disk only once the folder is: without this a power cut can bring the
    // old file back. The content is already safe either way, so a failure here is not reported.
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return {};
}

} // namespace quillsay
