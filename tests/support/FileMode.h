#pragma once

#include <QFile>
#include <QString>

#include <sys/stat.h>

// The permission bits of a file as the kernel sees them (for example 0600), or -1.
inline int fileMode(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return static_cast<int>(info.st_mode & 07777);
}
