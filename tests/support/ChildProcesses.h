#pragma once

#include <QDir>
#include <QFile>

#include <sys/types.h>
#include <vector>

namespace quillsay::test {

// The processes this one started and that still run, from every thread's list of children.
inline std::vector<pid_t> childProcesses()
{
    std::vector<pid_t> found;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile list(tasks.filePath(task + QStringLiteral("/children")));
        if (!list.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& pid : list.readAll().split(' ')) {
            if (!pid.trimmed().isEmpty())
                found.push_back(pid.trimmed().toInt());
        }
    }
    return found;
}

} // namespace quillsay::test
