/*
 * Maps each TalkMode to its fixed strings through one static table indexed by the enum's integer
 * value. It finds a mode from its raw string by comparing against each mode's raw value in turn.
 */
#include "state/TalkMode.h"

namespace quillsay {
namespace {

struct ModeText {
    const char* raw;
    const char* title;
    const char* description;
    const char* icon;
};

const ModeText& text(TalkMode mode)
{
    // Rows must stay in the enum's declaration order because the enumerator's value is the index;
    // a new mode needs a row here too.
    static const ModeText table[] = {
        {"standard", "Standard", "Default mode. Clean transcription with smart formatting", "mic"},
        {"note", "Note", "Formats output as a structured note with bullet points for lists", "note.text"},
        {"email", "Email", "Formats output as professional email body text with proper paragraphs", "envelope"},
        {"prompt", "Prompt",
         "Turns your thoughts into a well-structured AI prompt, based on prompt-engineering best practices",
         "text.bubble"},
    };
    return table[static_cast<int>(mode)];
}

} // namespace

QString rawValue(TalkMode mode) { return QString::fromUtf8(text(mode).raw); }
QString title(TalkMode mode) { return QString::fromUtf8(text(mode).title); }
QString description(TalkMode mode) { return QString::fromUtf8(text(mode).description); }
QString iconName(TalkMode mode) { return QString::fromUtf8(text(mode).icon); }

std::optional<TalkMode> talkModeFromRawValue(const QString& raw)
{
    // The first exact match among allTalkModes wins; an empty or unknown string returns nothing.
    for (TalkMode mode : allTalkModes) {
        if (raw == rawValue(mode))
            return mode;
    }
    return std::nullopt;
}

} // namespace quillsay
