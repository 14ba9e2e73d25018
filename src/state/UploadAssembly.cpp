/*
 * Reads a recording file whole and passes its bytes, with the fields and boundary, to
 * buildUploadBody.
 */
#include "state/UploadAssembly.h"

#include <QFile>

namespace quillsay {

std::optional<QByteArray> assembleUploadBody(const QString& recordingPath, const UploadFields& fields,
                                             const std::string& boundary)
{
    QFile file(recordingPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray audio = file.readAll();
    // A read error after a successful open also yields nothing rather than a partial body.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return QByteArray::fromStdString(buildUploadBody(
        boundary, fields, std::string_view(audio.constData(), static_cast<std::size_t>(audio.size()))));
}

} // namespace quillsay
