#pragma once

#include "platform/Accessibility.h"

#include <chrono>
#include <optional>

namespace quillsay {

// Watches the focused field for the pasted text's arrival. Where the text reaches the target
// through the compositor (an X clipboard bridged to Wayland clients), the only read seen here is
// the compositor's; the target's own read is invisible, but its field is not: its length or caret
// moves once the text is in.
class FieldChangeWatch {
public:
    // Marks the focused field as it is now. Without accessibility, a focused element or a readable
    // length or caret there is nothing to watch.
    explicit FieldChangeWatch(Accessibility* accessibility);

    bool canWatch() const { return m_before.readable(); }
    // True as soon as the field's length or caret differs from the mark; false when it did not
    // within timeout (or there is nothing to watch).
    bool waitForChange(std::chrono::milliseconds timeout, std::chrono::milliseconds interval = std::chrono::milliseconds(10));

private:
    struct Mark {
        std::optional<double> characters;
        std::optional<AXRange> caret;
        bool readable() const { return characters || caret; }
    };
    Mark read();

    Accessibility* m_accessibility = nullptr;
    AccessibleRef m_field;
    Mark m_before;
};

} // namespace quillsay
