#pragma once

// The embedded engine: offline recognition with pocketsphinx, exactly as the service has always
// done it (see SpeechRecognizer).

#include "speech/RecognitionEngine.h"
#include "speech/SpeechRecognizer.h"

namespace quillsay::server {

class PocketsphinxEngine final : public RecognitionEngine {
public:
    PocketsphinxEngine(SpeechModel model, std::size_t maxDecoders) : m_recognizer(std::move(model), maxDecoders) {}

    void preload() override { m_recognizer.preload(); }
    RecognitionResult recognize(const RecognitionInput& input) override
    {
        return {m_recognizer.recognize(input.samples, input.deadline), RecognitionResult::Style::SpokenWords};
    }

private:
    SpeechRecognizer m_recognizer;
};

} // namespace quillsay::server
