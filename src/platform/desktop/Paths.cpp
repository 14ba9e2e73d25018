#include "platform/desktop/Paths.h"

#include <QDir>
#include <QFileInfo>

namespace quillsay::desktop {
namespace {

QString baseFolder(const char* variable, const char* defaultBelowHome)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QFileInfo(value).isAbsolute())
        return value;
    return QDir::home().filePath(QString::fromLatin1(defaultBelowHome));
}

} // namespace

QString configFolder() { return QDir(baseFolder("XDG_CONFIG_HOME", ".config")).filePath(QStringLiteral("quillsay")); }
QString dataFolder() { return QDir(baseFolder("XDG_DATA_HOME", ".local/share")).filePath(QStringLiteral("quillsay")); }
QString cacheFolder() { return QDir(baseFolder("XDG_CACHE_HOME", ".cache")).filePath(QStringLiteral("quillsay")); }
QString logFolder() { return QDir(baseFolder("XDG_STATE_HOME", ".local/state")).filePath(QStringLiteral("quillsay/logs")); }
QString autostartFolder() { return QDir(baseFolder("XDG_CONFIG_HOME", ".config")).filePath(QStringLiteral("autostart")); }

} // namespace quillsay::desktop
