#pragma once

#include <optional>
#include <string_view>

namespace quillsay::server {

// The formatting mode named by the upload's "mode" part; an upload without one means standard.
enum class TalkMode { Standard, Note, Email, Prompt };

std::optional<TalkMode> parseTalkMode(std::string_view name);
std::string_view talkModeName(TalkMode mode);

} // namespace quillsay::server
