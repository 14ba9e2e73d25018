#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillsay::audio {

// Takes Quillsay's own start sound out of the first moments of a recording. A microphone that
// hears the speakers (a laptop without headphones; a virtual microphone that is the speakers'
// monitor) records the sound just as the recording begins, and the recogniser hears a word in it
// ("That", "Yeah", "Well"). The sound is known sample for sample, so it is looked for in the head
// of the recording; where it was heard, the sound as heard (its delay and the short filter of the
// way to the microphone, fitted by least squares) is subtracted, and what speech there was under
// it stays. Stretches that were nothing but the sound are then lowered further, so what little of
// it is left cannot become a word either. A head in which the sound was not heard is not touched.
class StartSoundCanceller {
public:
    struct Outcome {
        bool heard = false;
        std::size_t delay = 0;     // samples from the head's start to the sound's start
        double similarity = 0;     // normalised correlation at that delay, 0 to 1
        double removedDecibels = 0; // how much weaker the sound's stretch is afterwards
    };

    // sound and the recording share one sample rate; latestStart is how far into the recording the
    // sound may begin (the sound server's playback and capture latency).
    StartSoundCanceller(std::vector<std::int16_t> sound, std::size_t latestStart);

    // How much of the recording's head the search needs; a shorter head is searched as far as it goes.
    std::size_t headLength() const;

    Outcome cancel(std::vector<std::int16_t>& head) const;

private:
    std::vector<float> m_sound;
    std::size_t m_latestStart;
};

} // namespace quillsay::audio
