#pragma once

#include <QString>

#include <array>
#include <optional>

namespace quillsay {

// The formatting mode sent with every upload.
enum class TalkMode { standard, note, email, prompt };

inline constexpr std::array<TalkMode, 4> allTalkModes{TalkMode::standard, TalkMode::note, TalkMode::email,
                                                      TalkMode::prompt};

QString rawValue(TalkMode mode);
// Exact, case-sensitive match of a raw value; anything else is no mode.
std::optional<TalkMode> talkModeFromRawValue(const QString& raw);
QString title(TalkMode mode);
QString description(TalkMode mode);
// Symbol name of the mode's icon; the views map it to a themed icon.
QString iconName(TalkMode mode);

} // namespace quillsay
