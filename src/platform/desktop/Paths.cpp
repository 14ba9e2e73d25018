/*
 * Derives Quillsay's per-user folders from the XDG environment variables, each falling back to a
 * fixed folder under home and then taking a quillsay subfolder, except autostart, which is the
 * shared folder itself. Logs sit inside the state folder, and the service keys and options file
 * follow the session's runtime folder, or the state folder without one. Each function only builds
 * a path string: nothing is created here, and tightenPrivateFolders only touches folders that
 * already exist.
 */
#include "platform/desktop/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quillsay::desktop {
namespace {

QString baseFolder(const char* variable, const char* defaultBelowHome)
{
    // With XDG_CONFIG_HOME=/cfg the config folder is /cfg/quillsay; unset, it is
    // ~/.config/quillsay.
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QFileInfo(value).isAbsolute())
        return value;
    return QDir::home().filePath(QString::fromLatin1(defaultBelowHome));
}

} // namespace

QString configFolder() { return QDir(baseFolder("XDG_CONFIG_HOME", ".config")).filePath(QStringLiteral("quillsay")); }
QString dataFolder() { return QDir(baseFolder("XDG_DATA_HOME", ".local/share")).filePath(QStringLiteral("quillsay")); }
QString cacheFolder() { return QDir(baseFolder("XDG_CACHE_HOME", ".cache")).filePath(QStringLiteral("quillsay")); }
QString stateFolder() { return QDir(baseFolder("XDG_STATE_HOME", ".local/state")).filePath(QStringLiteral("quillsay")); }
QString logFolder() { return QDir(stateFolder()).filePath(QStringLiteral("logs")); }
namespace {
// The runtime folder is the user's own and goes with the session; the state folder stands in where
// a session has none.
QString sessionFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // An unset variable reads as an empty string, which is not absolute, so it falls back too.
    return QDir::isAbsolutePath(runtime) ? QDir(runtime).filePath(QStringLiteral("quillsay")) : stateFolder();
}
} // namespace
QString serviceKeysFolder() { return QDir(sessionFolder()).filePath(QStringLiteral("keys")); }
// The user unit names it as %t/quillsay/service.env.
QString serviceOptionsFile() { return QDir(sessionFolder()).filePath(QStringLiteral("service.env")); }
QString autostartFolder() { return QDir(baseFolder("XDG_CONFIG_HOME", ".config")).filePath(QStringLiteral("autostart")); }

void tightenPrivateFolders()
{
    for (const QString& folder : {configFolder(), dataFolder(), QDir(dataFolder()).filePath(QStringLiteral("secrets")),
                                  cacheFolder(), stateFolder(), logFolder()}) {
        if (QFileInfo(folder).isDir())
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

} // namespace quillsay::desktop
