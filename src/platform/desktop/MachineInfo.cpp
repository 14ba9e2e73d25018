/*
 * Fills a MachineInfo from the OS version Qt reports and the first line of two DMI files in
 * dmiFolder; a source that cannot be read or reports nothing leaves its field empty.
 */
#include "platform/desktop/MachineInfo.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>

namespace quillsay::desktop {
namespace {

QString firstLine(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readLine(256)).trimmed();
}

} // namespace

MachineInfo readMachineInfo(const QString& dmiFolder)
{
    MachineInfo info;
    const QString version = QSysInfo::productVersion();
    // Qt's placeholder for a version it cannot tell is dropped, so the field stays empty.
    if (version != QLatin1String("unknown"))
        info.osVersion = version;
    info.manufacturer = firstLine(QDir(dmiFolder).filePath(QStringLiteral("sys_vendor")));
    info.model = firstLine(QDir(dmiFolder).filePath(QStringLiteral("product_name")));
    return info;
}

} // namespace quillsay::desktop
