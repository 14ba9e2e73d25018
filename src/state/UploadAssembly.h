#pragma once

#include "service/UploadBody.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

namespace quillsay {

// The "/talk" body of a finished recording: the file read whole and wrapped with the fields.
// Nothing when the recording cannot be read, so nothing half-made is ever sent. Runs on any
// thread: it touches nothing but the file.
std::optional<QByteArray> assembleUploadBody(const QString& recordingPath, const UploadFields& fields,
                                             const std::string& boundary);

} // namespace quillsay
