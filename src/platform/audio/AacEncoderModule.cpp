// AacFileWriter::open: the encoder is a module of its own (FfmpegAacFileWriter), loaded at the
// first recording and kept for the rest of the process. Linking FFmpeg into the app would map it
// and the eighty-odd libraries it depends on at every start, for an app that mostly waits.
#include "platform/audio/AacFileWriter.h"

#include <QFileInfo>
#include <QLibrary>
#include <QStringList>

#include <mutex>

namespace quillsay::audio {
namespace {

using OpenWriter = AacFileWriter* (*)(const QString& path, int sampleRate, int bitRate, QString* error);

// Installed beside the program (bin/ and lib/quillsay/), then where this build put it.
QStringList modulePaths()
{
    const QString name = QStringLiteral(QUILLSAY_AAC_MODULE_NAME);
    const QString programFolder = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
    return {programFolder + QStringLiteral("/../lib/quillsay/") + name, QStringLiteral(QUILLSAY_AAC_MODULE_INSTALLED),
            QStringLiteral(QUILLSAY_AAC_MODULE_BUILT)};
}

struct Module {
    OpenWriter open = nullptr;
    QString problem;
};

const Module& encoderModule()
{
    static Module module;
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        QStringList problems;
        for (const QString& path : modulePaths()) {
            if (!QFileInfo::exists(path))
                continue;
            // Never unloaded: FFmpeg's libraries do not all survive being taken out of a process.
            auto* library = new QLibrary(path);
            if (auto open = reinterpret_cast<OpenWriter>(library->resolve("quillsay_open_aac_file_writer"))) {
                module.open = open;
                return;
            }
            problems << library->errorString();
            delete library;
        }
        module.problem = problems.isEmpty() ? QStringLiteral("the AAC encoder module is not installed")
                                            : QStringLiteral("the AAC encoder module did not load: ") + problems.join(QStringLiteral("; "));
    });
    return module;
}

} // namespace

std::unique_ptr<AacFileWriter> AacFileWriter::open(const QString& path, int sampleRate, int bitRate, QString* error)
{
    const Module& module = encoderModule();
    if (!module.open) {
        if (error)
            *error = module.problem;
        return nullptr;
    }
    return std::unique_ptr<AacFileWriter>(module.open(path, sampleRate, bitRate, error));
}

} // namespace quillsay::audio
