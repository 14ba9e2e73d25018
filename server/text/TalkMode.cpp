#include "text/TalkMode.h"

#include <array>
#include <utility>

namespace quillsay::server {
namespace {

constexpr std::array<std::pair<std::string_view, TalkMode>, 4> kModes{{
    {"standard", TalkMode::Standard},
    {"note", TalkMode::Note},
    {"email", TalkMode::Email},
    {"prompt", TalkMode::Prompt},
}};

} // namespace

std::optional<TalkMode> parseTalkMode(std::string_view name)
{
    for (const auto& [modeName, mode] : kModes)
        if (modeName == name)
            return mode;
    return std::nullopt;
}

std::string_view talkModeName(TalkMode mode)
{
    for (const auto& [modeName, value] : kModes)
        if (value == mode)
            return modeName;
    return "standard";
}

} // namespace quillsay::server
