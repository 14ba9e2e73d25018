#pragma once

// Recognition by an OpenAI-compatible transcription server (a local whisper server, a GPU box on
// the network, a hosted provider): `POST <url>/audio/transcriptions` (or the endpoint the URL
// names, such as whisper.cpp's `/inference`) with the recording, the model, the field's text
// before the caret as the prompt and the keyboard's language.

#include "speech/RecognitionEngine.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillsay::server {

class EngineConnections;

struct OpenAiEngineSettings {
    std::string url;                  // the API base (".../v1") or the endpoint itself
    std::optional<std::string> model; // nothing: whisper-1, or a model the server lists instead
    std::optional<std::string> key; // sent as "Authorization: Bearer ..."
    enum class Language {
        FromKeyboard, // the upload's keyboardLocale, when it names an ISO 639-1 language
        Never,        // the engine detects it (or knows only one); "auto" where detection needs it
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
    // Connections kept open from one request to the next; nothing: over https only, where a new
    // connection costs a TLS handshake, while over http it saves next to nothing and, with a
    // server that holds back its answer's body for the head's acknowledgement (cpp-httplib's,
    // so whisper.cpp's), costs a delayed acknowledgement (40 ms) each time.
    std::optional<bool> reuseConnections;
};

// The endpoint a --engine-url stands for, split for an HTTP client: "http://host:port" and the
// path. An API base (no path, or one ending in a version such as "/v1") gets
// "/audio/transcriptions" added; a path ending in it, or any other path (whisper.cpp's
// "/inference"), is the endpoint itself. Throws std::invalid_argument for anything but an http or
// https URL with a host.
struct EngineEndpoint {
    std::string origin;
    std::string path;
    std::string modelsPath;         // the API's model list; empty beside an endpoint of the server's own
    bool detectsOnlyWithAuto = false; // the server's own endpoint: without a language it assumes its default
};
EngineEndpoint engineEndpoint(const std::string& url);

// The bearer key in a file only its owner can read: surrounding white space removed. Throws
// std::invalid_argument when the file is readable by group or others, cannot be read, is empty
// or holds more than one line; the key itself is never part of the message.
std::string readEngineKey(const std::filesystem::path& file);

class OpenAiEngine final : public RecognitionEngine {
public:
    explicit OpenAiEngine(OpenAiEngineSettings settings);
    ~OpenAiEngine() override;

    // Asks the server which model to use when none was given, so the choice shows at start.
    void preload() override;
    RecognitionResult recognize(const RecognitionInput& input) override;

private:
    std::string send(std::string_view audio, bool isM4a, const std::string& prompt,
                     const std::optional<std::string>& language, RecognitionInput::Deadline deadline);
    std::string recognizeWav(const RecognitionInput& input, const std::string& prompt,
                             const std::optional<std::string>& language);
    // The model field: the one given, else learnt from the server once.
    std::string model(RecognitionInput::Deadline deadline);

    OpenAiEngineSettings m_settings;
    EngineEndpoint m_endpoint;
    std::unique_ptr<EngineConnections> m_connections;
    std::atomic<bool> m_refusesM4a{false}; // learnt in Auto mode from a refused M4A
    std::mutex m_modelMutex;
    std::optional<std::string> m_model;
};

} // namespace quillsay::server
