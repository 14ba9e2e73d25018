#pragma once

// Streaming for engines that take whole recordings (an OpenAI-compatible server): the audio is
// cut at its pauses as it arrives (by splitAtPauses' rules) and each stretch goes to the engine
// as soon as the pause after it is heard, one at a time and in order, so that at the end only the
// last stretch is left. The texts are joined in order.

#include "speech/RecognitionEngine.h"

#include <memory>

namespace quillsay::server {

class StretchStream final : public RecognitionStream {
public:
    // Each stretch gets `stretchBudget` from the moment it is handed over.
    StretchStream(RecognitionEngine& engine, const RecognitionInput& fields, std::chrono::milliseconds stretchBudget);
    // Stretches not yet sent are not sent; one under way runs out on its own.
    ~StretchStream() override;

    void add(std::span<const std::int16_t> samples) override;
    PartialText partial() override;
    RecognitionResult finish(Deadline deadline) override;

    struct Shared;

private:
    void handOver(std::size_t begin, std::size_t end);

    std::shared_ptr<Shared> m_shared;
    std::vector<std::int16_t> m_samples;
    std::size_t m_sent = 0;          // audio before this sample has been handed over
    std::size_t m_lastLook = 0;      // the length at the last look for a pause
    std::chrono::milliseconds m_stretchBudget;
};

} // namespace quillsay::server
