/*
 * Turns the service's option list into a one-line environment file for its user unit and writes it
 * owner-only. serviceOptionsFileText builds the text, or refuses it; writeServiceOptionsFile makes
 * the folder, writes the file and reports any failure as text.
 */
#include "platform/desktop/ServiceOptionsFile.h"

#include "platform/PrivateFiles.h"

#include <QFileInfo>

namespace quillsay::desktop {

std::optional<QByteArray> serviceOptionsFileText(const QStringList& options)
{
    QByteArray value;
    for (const QString& option : options) {
        if (option.isEmpty())
            return std::nullopt;
        for (const QChar c : option) {
            // An empty option, or one holding whitespace or a control character, would be lost or
            // split when the unit expands the variable, so the whole list is refused.
            if (c.isSpace() || c.category() == QChar::Other_Control)
                return std::nullopt;
        }
        if (!value.isEmpty())
            value += ' ';
        // Inside double quotes systemd takes these four only after a backslash.
        for (const char c : option.toUtf8()) {
            // Example: {"--port", "8$0"} gives the line QUILLSAY_SERVICE_OPTIONS="--port 8\$0".
            if (c == '"' || c == '\\' || c == '$' || c == '`')
                value += '\\';
            value += c;
        }
    }
    return QByteArray("# Written by Quillsay: the options of the service on this computer.\n") +
           serviceOptionsVariable + "=\"" + value + "\"\n";
}

QString writeServiceOptionsFile(const QString& path, const QStringList& options)
{
    const std::optional<QByteArray> text = serviceOptionsFileText(options);
    if (!text)
        return QStringLiteral("An option of the service on this computer holds a space, which its user unit cannot "
                              "take: ") +
               options.join(QLatin1Char(' '));
    // The containing folder must exist before the file is written; if it cannot be made, nothing
    // is written.
    if (!ensurePrivateFolder(QFileInfo(path).path()))
        return QStringLiteral("The folder of ") + path + QStringLiteral(" cannot be made.");
    const PrivateFileWrite written = writePrivateFile(path, *text);
    if (!written.ok())
        return path + QStringLiteral(" cannot be written: ") + written.reason();
    return {};
}

} // namespace quillsay::desktop
