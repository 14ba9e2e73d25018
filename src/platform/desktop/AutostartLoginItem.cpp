/*
 * Manages the desktop's autostart entry. registerItem writes a fixed entry whose Exec comes from
 * desktopEntryExec. status reads the [Desktop Entry] group back and compares Exec, as an exact
 * string, with that same function's output, so the two must keep the same quoting. unregisterItem
 * deletes the file. Failures come back as text, and success as an empty string.
 */
#include "platform/desktop/AutostartLoginItem.h"

#include "platform/desktop/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <optional>

namespace quillsay::desktop {
namespace {

// The value of a key of the [Desktop Entry] group, as written; absent when the key is not there.
std::optional<QString> mainGroupValue(const QString& path, const QString& key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Each group header switches the flag, so a key of the same name in any other group is
            // ignored.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // equals > 0 skips lines with nothing before '='; the first matching line of the group
        // wins.
        if (inMainGroup && equals > 0 && line.left(equals).trimmed() == key)
            return line.mid(equals + 1).trimmed();
    }
    return std::nullopt;
}

} // namespace

QString desktopEntryExec(const QString& program)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needsQuotes = false;
    for (QChar c : program)
        needsQuotes = needsQuotes || reserved.contains(c);
    QString argument = program;
    if (needsQuotes) {
        QString quoted;
        for (QChar c : program) {
            // Inside double quotes these four characters still need a backslash before them.
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        argument = QLatin1Char('"') + quoted + QLatin1Char('"');
    }
    // Field codes start with %, and the string rules escape every backslash once more.
    argument.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // For example, /x$y is quoted as "/x\$y", and doubling the backslash then gives "/x\\$y".
    argument.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return argument;
}

AutostartLoginItem::AutostartLoginItem() : AutostartLoginItem(defaultEntryPath(), QCoreApplication::applicationFilePath())
{
}

AutostartLoginItem::AutostartLoginItem(QString entryPath, QString executablePath)
    : m_entryPath(std::move(entryPath)), m_executablePath(std::move(executablePath))
{
}

QString AutostartLoginItem::defaultEntryPath()
{
    return QDir(autostartFolder()).filePath(QStringLiteral("quillsay.desktop"));
}

LoginItem::Status AutostartLoginItem::status() const
{
    if (!QFileInfo::exists(m_entryPath))
        return Status::notRegistered;
    // An absent Hidden key compares unequal to "true", so the entry counts as visible.
    if (mainGroupValue(m_entryPath, QStringLiteral("Hidden")) == QStringLiteral("true"))
        return Status::notRegistered;
    // An entry left by another copy of Quillsay (an older build folder, a removed install) would
    // start that one, or nothing: only an entry for this executable counts as registered.
    if (mainGroupValue(m_entryPath, QStringLiteral("Exec")) != desktopEntryExec(m_executablePath))
        return Status::notRegistered;
    return Status::enabled;
}

QString AutostartLoginItem::registerItem()
{
    if (m_executablePath.isEmpty())
        return QStringLiteral("the path of the Quillsay executable is unknown");
    const QString folder = QFileInfo(m_entryPath).absolutePath();
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder))
        return QStringLiteral("cannot create the folder %1").arg(folder);

    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Quillsay\n"
                                         "Comment=Dictate into any application\n"
                                         "Exec=%1\n"
                                         "Icon=quillsay\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(desktopEntryExec(m_executablePath));
    // QSaveFile writes to a temporary file and renames it on commit, so a failure leaves any
    // previous entry whole.
    QSaveFile file(m_entryPath);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write %1: %2").arg(m_entryPath, file.errorString());
    // The write's result is not checked here; commit returns false if a write failed.
    file.write(entry.toUtf8());
    if (!file.commit())
        return QStringLiteral("cannot write %1: %2").arg(m_entryPath, file.errorString());
    return {};
}

QString AutostartLoginItem::unregisterItem()
{
    QFile file(m_entryPath);
    // A missing entry counts as success, so unregistering twice is harmless.
    if (!file.exists() || file.remove())
        return {};
    return QStringLiteral("cannot remove %1: %2").arg(m_entryPath, file.errorString());
}

} // namespace quillsay::desktop
