/*
 * Sends one recording to the running service the way the app would, and times the answer.
 * appRecording turns 16 kHz samples into the bytes of a WAV or an AAC .m4a file. transcribe posts
 * those bytes, with the request's words, as a multipart /talk upload and decodes the transcript.
 * heardLog opens the optional log of what was heard.
 */
#include "SpeechUploads.h"

#include "SpeechFixture.h"
#include "UploadBody.h"
#include "platform/audio/AacFileWriter.h"
#include "service/Records.h"

#include <chrono>
#include <cstdlib>

namespace quillsay::bench {

std::optional<std::string> appRecording(const std::vector<std::int16_t>& samples, int bitRate,
                                        const testing::TemporaryFolder& folder)
{
    if (bitRate == kWav)
        return testing::wavBytes(samples);
    // The AAC encoder writes to a file in the caller's folder, and the whole file is then read
    // back as the upload bytes.
    const auto path = folder / "quillsay-last-recording.m4a";
    QString error;
    auto writer = audio::AacFileWriter::open(QString::fromStdString(path.string()), 16000, bitRate, &error);
    if (!writer || !writer->write(samples.data(), samples.size()) || !writer->finish())
        return std::nullopt;
    return testing::readFileBytes(path);
}

std::optional<Heard> transcribe(httplib::Client& client, const httplib::Headers& headers, const std::string& file,
                                int bitRate, const RequestWords& words)
{
    testing::UploadParts parts;
    parts.fileBytes = file;
    parts.keyboardLocale = "en_US";
    parts.dictionary = words.dictionary;
    parts.fullText = words.fullText;
    if (bitRate == kWav)
        parts.fileName = "quillsay-last-recording.wav";
    const testing::Upload upload = testing::buildUpload(parts);
    // The clock covers only the POST and its response, not building the upload.
    const auto start = std::chrono::steady_clock::now();
    const auto response = client.Post("/talk", headers, upload.body, upload.contentType().c_str());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A lost connection, any status but 201, or an undecodable body all yield nullopt rather than
    // an exception.
    if (!response || response->status != 201)
        return std::nullopt;
    auto answer = decodeRecord<TranscriptionResponse>(response->body);
    if (!answer)
        return std::nullopt;
    return Heard{answer->text, elapsed};
}

std::ofstream heardLog()
{
    std::ofstream log;
    // Without QUILLSAY_WER_LOG the stream stays unopened, so writes to it produce nothing. With it
    // set, lines are appended across runs.
    if (const char* logFile = std::getenv("QUILLSAY_WER_LOG"))
        log.open(logFile, std::ios::app);
    return log;
}

} // namespace quillsay::bench
