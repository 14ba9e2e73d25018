#pragma once

// Real speech for the transcription tests: flite's "slt" voice, encoded the way the app records
// (AAC-LC, 16 kHz mono, 24 kbit/s, in an M4A file written by FFmpeg's ipod muxer).

#include "WordErrorRate.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillsay::testing {

// Speaks the text with one of flite's voices (`flite -lv` lists them) into the folder and gives
// 16 kHz mono samples.
std::vector<std::int16_t> fliteSpeech(const std::string& text, const std::filesystem::path& folder,
                                      const std::string& voice = "slt");

// The same with one of espeak-ng's voices (`espeak-ng --voices=en`): a synthesiser with letter-to-sound
// rules of its own, for measurements that must not favour flite's.
std::vector<std::int16_t> espeakSpeech(const std::string& text, const std::filesystem::path& folder,
                                       const std::string& voice = "en-us");

// Dictated sentences (notes, plans, requests), lower case with their full stops.
const std::vector<std::string>& dictatedSentences();

// Dictated sentences (notes, plans, requests) spoken one after the other with half a second of
// silence after each, cycled until the recording is at least `atLeastSeconds` long, and never
// longer than `atMostSeconds`.
struct SpokenSentences {
    std::string text; // what was said, sentence after sentence
    std::vector<std::int16_t> samples;
    double seconds() const { return static_cast<double>(samples.size()) / 16000.0; }
};
SpokenSentences fliteSentences(double atLeastSeconds, double atMostSeconds, const std::filesystem::path& folder);

// Encodes 16 kHz mono samples as an M4A file in the folder and gives its bytes.
std::string encodeM4a(const std::vector<std::int16_t>& samples, const std::filesystem::path& folder);

// A WAV file (16-bit PCM, 16 kHz mono) holding the samples, as bytes.
std::string wavBytes(const std::vector<std::int16_t>& samples, std::uint32_t sampleRate = 16000);

// Decodes a raw G.722 file (16 kHz mono, as voice-prompt packages ship them) into its samples.
std::vector<std::int16_t> readG722(const std::filesystem::path& file);

std::string readFileBytes(const std::filesystem::path& file);

} // namespace quillsay::testing
