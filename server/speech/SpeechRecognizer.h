#pragma once

// Offline speech recognition with pocketsphinx and the en-us acoustic model, language model and
// dictionary. A pocketsphinx decoder serves one utterance at a time, so the recogniser keeps a
// small pool of decoders, loaded on first need (or ahead of time by preload()).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillsay::server {

struct SpeechModel {
    std::filesystem::path acousticModel;  // directory with mdef, means, ...
    std::filesystem::path languageModel;  // .lm.bin
    std::filesystem::path dictionary;     // .dict

    // The files of Debian's pocketsphinx-en-us package below the given directory.
    static SpeechModel inDirectory(const std::filesystem::path& directory);
    // Empty when every file is there, else a sentence naming what is missing.
    std::string missingParts() const;
};

struct RecognizerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The recording could not be transcribed before the deadline. `waitedForDecoder` tells a busy
// service (every decoder taken until the deadline) from a recording that takes too long.
struct RecognitionOverBudget : std::runtime_error {
    RecognitionOverBudget(const std::string& what, bool waited) : std::runtime_error(what), waitedForDecoder(waited) {}
    bool waitedForDecoder = false;
};

class SpeechRecognizer {
public:
    SpeechRecognizer(SpeechModel model, std::size_t maxDecoders);
    ~SpeechRecognizer();
    SpeechRecognizer(const SpeechRecognizer&) = delete;
    SpeechRecognizer& operator=(const SpeechRecognizer&) = delete;

    // Loads one decoder now so the first request does not wait for the model.
    void preload();

    using Deadline = std::chrono::steady_clock::time_point;

    // Lower-case words separated by spaces; empty for silence. The recording is split at its
    // pauses and the pieces are recognised at once on up to maxDecoders decoders. Throws
    // RecognizerError when the model cannot be loaded and RecognitionOverBudget when the deadline
    // passes first.
    std::string recognize(std::span<const std::int16_t> samples16kMono, Deadline deadline = Deadline::max());

private:
    class Decoder;
    std::unique_ptr<Decoder> acquire(Deadline deadline = Deadline::max());
    void release(std::unique_ptr<Decoder> decoder);

    SpeechModel m_model;
    std::size_t m_maxDecoders;
    std::mutex m_mutex;
    std::condition_variable m_available;
    std::vector<std::unique_ptr<Decoder>> m_idle;
    std::size_t m_created = 0;
};

} // namespace quillsay::server
