#include "context/FieldChangeWatch.h"

#include <thread>

namespace quillsay {

FieldChangeWatch::FieldChangeWatch(Accessibility* accessibility) : m_accessibility(accessibility)
{
    if (!m_accessibility)
        return;
    m_accessibility->perform([this] {
        const AXElementRef systemWide = m_accessibility->systemWideElement();
        m_field = systemWide ? systemWide->element(QStringLiteral("AXFocusedUIElement")) : nullptr;
    });
    m_before = read();
}

FieldChangeWatch::Mark FieldChangeWatch::read()
{
    Mark mark;
    if (!m_field)
        return mark;
    m_accessibility->perform([&] {
        mark.characters = m_field->attributeValue(QStringLiteral("AXNumberOfCharacters")).as<double>();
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
