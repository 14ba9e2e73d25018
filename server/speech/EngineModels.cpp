/*
 * Chooses which transcription model to request by reading a server's models answer.
 * chooseTranscriptionModel parses the answer, keeps every listed id in order and notes the first
 * one transcribes accepts. It then prefers the default name over that first match. listedModels
 * runs the same parse and returns only the list of ids.
 */
#include "speech/EngineModels.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace quillsay::server {
namespace {

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A string "task" field decides on its own; only without one does the name count, so
// "Systran/faster-whisper-small" matches.
bool transcribes(const nlohmann::json& model, const std::string& id)
{
    // speaches lists its speech synthesis voices beside the recognisers and tells them apart here.
    if (const auto task = model.find("task"); task != model.end() && task->is_string())
        return *task == "automatic-speech-recognition";
    const std::string name = lowerCase(id);
    return name.find("whisper") != std::string::npos || name.find("transcribe") != std::string::npos;
}

} // namespace

ModelChoice chooseTranscriptionModel(std::string_view modelsAnswer)
{
    ModelChoice choice;
    // Parsing without exceptions: text that is not JSON comes back as a non-object, so it takes
    // the default path below.
    const nlohmann::json answer = nlohmann::json::parse(modelsAnswer, nullptr, false);
    const auto data = answer.is_object() ? answer.find("data") : answer.end();
    // No list also leaves offered empty, which is why listedModels then returns nothing.
    if (data == answer.end() || !data->is_array()) {
        choice.model = std::string(kDefaultEngineModel);
        return choice;
    }
    std::optional<std::string> firstTranscribing;
    for (const nlohmann::json& model : *data) {
        const auto id = model.is_object() ? model.find("id") : model.end();
        // Entries lacking a string id are neither offered nor considered.
        if (id == model.end() || !id->is_string())
            continue;
        choice.offered.push_back(id->get<std::string>());
        if (!firstTranscribing && transcribes(model, choice.offered.back()))
            firstTranscribing = choice.offered.back();
    }
    const bool offersDefault =
        std::find(choice.offered.begin(), choice.offered.end(), kDefaultEngineModel) != choice.offered.end();
    // The default wins wherever it sits in the list; with ["a-whisper", "whisper-1"] the model is
    // "whisper-1".
    choice.model = offersDefault ? std::optional<std::string>(kDefaultEngineModel) : firstTranscribing;
    return choice;
}

std::vector<std::string> listedModels(std::string_view modelsAnswer)
{
    return chooseTranscriptionModel(modelsAnswer).offered;
}

} // namespace quillsay::server
