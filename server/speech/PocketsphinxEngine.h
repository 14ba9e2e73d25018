#pragma once

// The embedded engine: offline recognition with pocketsphinx (see SpeechRecognizer), expecting the
// words of the user's dictionary and of the field's text.

#include "speech/RecognitionEngine.h"
#include "speech/SpeechRecognizer.h"

namespace quillsay::server {

class PocketsphinxEngine final : public RecognitionEngine {
public:
    PocketsphinxEngine(SpeechModel model, std::size_t maxDecoders) : m_recognizer(std::move(model), maxDecoders) {}

    void preload() override { m_recognizer.preload(); }
    RecognitionResult recognize(const RecognitionInput& input) override
    {
        Transcript heard =
            m_recognizer.recognize(input.samples, input.deadline, biasWords(input.dictionary, input.fullText, input.selection));
        return {std::move(heard.text), RecognitionResult::Style::SpokenWords, std::move(heard.spellings)};
    }

private:
    SpeechRecognizer m_recognizer;
};

} // namespace quillsay::server
