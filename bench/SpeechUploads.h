#pragma once

// A recording sent to the service's /talk as the app sends it: encoded by the app's recorder
// encoder (or as WAV) and uploaded in the app's multipart form.

#include "TemporaryFolder.h"

#include <httplib.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quillsay::bench {

// 0 stands for WAV: the samples as they are, nothing lost to an encoder.
inline constexpr int kWav = 0;

// The recording file as the app's recorder writes it: its AAC writer at 16 kHz mono, or WAV.
std::optional<std::string> appRecording(const std::vector<std::int16_t>& samples, int bitRate,
                                        const testing::TemporaryFolder& folder);

// What the request tells the service besides the recording.
struct RequestWords {
    std::optional<std::string> dictionary; // the "dictionary" part: a JSON array of {"text", "soundsLike"}
    std::optional<std::string> fullText;   // the field's text with the caret mark
};

struct Heard {
    std::string text;
    double seconds = 0; // upload to answer
};

std::optional<Heard> transcribe(httplib::Client& client, const httplib::Headers& headers, const std::string& file,
                                int bitRate, const RequestWords& words = {});

// Where a benchmark writes what was said and what was heard: the file QUILLSAY_WER_LOG names,
// appended to; not open when it names none.
std::ofstream heardLog();

} // namespace quillsay::bench
