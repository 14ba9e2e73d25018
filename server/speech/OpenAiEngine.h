#pragma once

// Recognition by an OpenAI-compatible transcription server (a local whisper server, a GPU box on
// the network, a hosted provider): `POST <url>/audio/transcriptions` with the recording, the
// model, the field's text before the caret as the prompt and the keyboard's language.

#include "speech/RecognitionEngine.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quillsay::server {

struct OpenAiEngineSettings {
    std::string url;                // the API base (".../v1") or the endpoint itself
    std::string model = "whisper-1";
    std::optional<std::string> key; // sent as "Authorization: Bearer ..."
    enum class Language {
        FromKeyboard, // the upload's keyboardLocale, when it names an ISO 639-1 language
        Never,        // the engine detects it (or knows only one)
        Fixed,        // always fixedLanguage
    } language = Language::FromKeyboard;
    std::string fixedLanguage;
    enum class Audio {
        Auto, // the app's M4A as is; WAV from then on if the engine refuses it
        M4a,  // the app's M4A as is (other uploads go as WAV)
        Wav,  // always 16 kHz mono WAV
    } audio = Audio::Auto;
    std::size_t maxUploadBytes = 25 * 1024 * 1024; // the engine's limit; longer audio is split at pauses
    std::size_t parallelRequests = 2;              // pieces of a split recording sent at once
    // The most of an engine's answer that is read: a transcription of the longest piece it is sent
    // is a small part of it, and an answer past it is an engine fault that would otherwise fill
    // the service's memory.
    std::size_t maxAnswerBytes = 1024 * 1024;
};

// The endpoint a --engine-url stands for, split for an HTTP client: "http://host:port" and the
// path. Throws std::invalid_argument for anything but an http or https URL with a host.
struct EngineEndpoint {
    std::string origin;
    std::string path;
};
EngineEndpoint engineEndpoint(const std::string& url);

// The bearer key in a file only its owner can read: surrounding white space removed. Throws
// std::invalid_argument when the file is readable by group or others, cannot be read, is empty
// or holds more than one line; the key itself is never part of the message.
std::string readEngineKey(const std::filesystem::path& file);

class OpenAiEngine final : public RecognitionEngine {
public:
    explicit OpenAiEngine(OpenAiEngineSettings settings);

    RecognitionResult recognize(const RecognitionInput& input) override;

private:
    std::string send(std::string_view audio, bool isM4a, const std::string& prompt,
                     const std::optional<std::string>& language, RecognitionInput::Deadline deadline) const;
    std::string recognizeWav(const RecognitionInput& input, const std::string& prompt,
                             const std::optional<std::string>& language) const;

    OpenAiEngineSettings m_settings;
    EngineEndpoint m_endpoint;
    std::atomic<bool> m_refusesM4a{false}; // learnt in Auto mode from a refused M4A
};

} // namespace quillsay::server
