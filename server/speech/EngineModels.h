#pragma once

// Which model to ask an OpenAI-compatible transcription server for when none was given: the
// hosted default ("whisper-1") where the server offers it, else one the server lists at
// `GET .../models` that transcribes. Local servers name their models after the weights they
// loaded ("Systran/faster-whisper-small", "openai/whisper-large-v3") and refuse any other name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsay::server {

inline constexpr std::string_view kDefaultEngineModel = "whisper-1";

struct ModelChoice {
    std::optional<std::string> model; // nothing: the server lists models, none of them transcribes
    std::vector<std::string> offered; // what the server listed, in its order
};

// Reads a models answer ({"data": [{"id": ..., "task": ...}, ...]}): the default when it is
// listed or when the answer is no such list (a server without the endpoint takes any name), else
// the first model whose task is speech recognition or, for servers that give no task, whose name
// says whisper or transcribe.
ModelChoice chooseTranscriptionModel(std::string_view modelsAnswer);

// Every model a models answer lists, in its order; none when it is no such list.
std::vector<std::string> listedModels(std::string_view modelsAnswer);

} // namespace quillsay::server
