#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct SwrContext;

namespace quillsay::audio {

// Mono 16-bit samples from the microphone's own rate to the recording's, with FFmpeg's resampler
// (a long windowed-sinc filter). The sound server's own conversion (PulseAudio's default is its
// fastest) cost the recogniser about 1.5 words in a hundred on read speech.
class Downsampler {
public:
    // Nothing when the conversion cannot be set up.
    static std::unique_ptr<Downsampler> create(int inputRate, int outputRate);
    ~Downsampler();
    Downsampler(const Downsampler&) = delete;
    Downsampler& operator=(const Downsampler&) = delete;

    // The output for these input samples (the filter holds back a few milliseconds).
    const std::vector<std::int16_t>& convert(const std::int16_t* samples, std::size_t count);
    // What the filter still holds, at the end of the recording.
    const std::vector<std::int16_t>& flush();

private:
    explicit Downsampler(SwrContext* context) : m_context(context) {}

    SwrContext* m_context;
    std::vector<std::int16_t> m_output;
};

} // namespace quillsay::audio
