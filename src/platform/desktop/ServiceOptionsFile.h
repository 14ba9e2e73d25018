#pragma once

#include <QByteArray>
#include <QStringList>

#include <optional>

namespace quillsay::desktop {

// The options the app chose for the service on this computer, as the installed user unit reads
// them: an environment file (EnvironmentFile=-%t/quillsay/service.env) whose one variable the
// unit's ExecStart expands as $QUILLSAY_SERVICE_OPTIONS, split at whitespace into arguments.
// Keys never go here, only the paths of their files.

inline constexpr const char* serviceOptionsVariable = "QUILLSAY_SERVICE_OPTIONS";

// The file's text for these options; nothing when an option cannot survive the split (it holds
// whitespace).
std::optional<QByteArray> serviceOptionsFileText(const QStringList& options);

// Writes them to the file owner-only (0600). What went wrong, or an empty text.
QString writeServiceOptionsFile(const QString& path, const QStringList& options);

} // namespace quillsay::desktop
