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

    // The decoder hears the audio as it arrives, so at the end only the last block is left.
    std::unique_ptr<RecognitionStream> openStream(const RecognitionInput& input, RecognitionInput::Deadline deadline) override
    {
        class Stream final : public RecognitionStream {
        public:
            explicit Stream(std::unique_ptr<SpeechRecognizer::Stream> heard) : m_heard(std::move(heard)) {}
            void add(std::span<const std::int16_t> samples) override { m_heard->add(samples); }
            PartialText partial() override
            {
                auto [stable, changing] = m_heard->heardSoFar();
                return {std::move(stable), std::move(changing)};
            }
            RecognitionResult finish(Deadline) override
            {
                Transcript heard = m_heard->finish();
                return {std::move(heard.text), RecognitionResult::Style::SpokenWords, std::move(heard.spellings)};
            }

        private:
            std::unique_ptr<SpeechRecognizer::Stream> m_heard;
        };
        return std::make_unique<Stream>(m_recognizer.openStream(
            biasWords(input.dictionary, input.fullText, input.selection), deadline));
    }

private:
    SpeechRecognizer m_recognizer;
};

} // namespace quillsay::server
