#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace quillsay::audio {

inline constexpr int soundSampleRate = 16000;

// The short sounds Quillsay ships, made at run time rather than kept as files: "Blow" (a soft
// rising breath, recording started) and "Bottle" (a hollow pop, text inserted). 16 kHz mono;
// empty for any other name.
std::vector<std::int16_t> synthesizedSound(const QString& name);

} // namespace quillsay::audio
