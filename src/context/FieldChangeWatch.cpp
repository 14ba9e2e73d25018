#include "context/FieldChangeWatch.h"

#include <thread>

namespace quillsay {

FieldChangeWatch::FieldChangeWatch(Accessibility* accessibility) : m_accessibility(accessibility)
{
    if (!m_accessibility)
        return;
    m_accessibility->perform([this] {
        const AccessibleRef systemWide = m_accessibility->systemWideElement();
        m_field = systemWide ? systemWide->element(QStringLiteral("AXFocusedUIElement")) : nullptr;
    });
    m_before = read();
}

FieldChangeWatch::Mark FieldChangeWatch::read()
{
    Mark mark;
    if (!m_field)
        return mark;
    // The caret is told in characters counted from the start, which costs the text before it: in
    // a long document the length alone is watched (a paste changes it unless it replaces a
    // selection of the same length).
    constexpr double caretReadLimit = 20000;
    m_accessibility->perform([&] {
        mark.characters = m_field->attributeValue(QStringLiteral("AXNumberOfCharacters")).as<double>();
        if (!mark.characters || *mark.characters < caretReadLimit)
            mark.caret = m_field->attributeValue(QStringLiteral("AXSelectedTextRange")).as<AXRange>();
    });
    return mark;
}

bool FieldChangeWatch::waitForChange(std::chrono::milliseconds timeout, std::chrono::milliseconds interval)
{
    if (!canWatch())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A read that fails (the target busy past the bus's patience) is no change.
        const Mark now = read();
        if ((now.characters && m_before.characters && *now.characters != *m_before.characters)
            || (now.caret && m_before.caret && *now.caret != *m_before.caret))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
}

} // namespace quillsay
