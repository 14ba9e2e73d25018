#pragma once

// Decodes an uploaded recording (normally AAC in an MP4/M4A container) from memory into the
// 16 kHz mono 16-bit samples the recogniser takes.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillsay::server {

inline constexpr int kRecognitionSampleRate = 16000;

struct DecodedAudio {
    std::vector<std::int16_t> samples; // 16 kHz mono
    bool aacInMp4 = false;             // AAC in an MP4/M4A container, as the app records
    double seconds() const { return static_cast<double>(samples.size()) / kRecognitionSampleRate; }
};

struct AudioRejected {
    enum class Reason { Invalid, TooLong };
    Reason reason = Reason::Invalid;
    std::string detail;
};

using AudioDecoding = std::variant<DecodedAudio, AudioRejected>;

// Refuses anything that is not a complete audio stream in one of the accepted containers, and any
// recording longer than maxSeconds (checked from the container and again while decoding).
AudioDecoding decodeRecording(std::string_view bytes, double maxSeconds);

} // namespace quillsay::server
