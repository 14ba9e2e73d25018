#pragma once

#include "platform/Accessibility.h"

#include <memory>

namespace quillsay::atspi {

// The accessibility seam over AT-SPI2. Every AT-SPI call runs on one thread of its own, which also
// listens for focus changes, so a hung application or a slow bus never blocks the caller for
// longer than the call time-out.
//
// Each accessible is shown as an AX-style element: text/entry is "AXTextField" (single line) or
// "AXTextArea" (multi-line), an editable region of a document is an editable "AXWebArea", combo
// box "AXComboBox", scroll pane "AXScrollArea", split pane "AXSplitGroup", an application's
// top-level window "AXWindow". Password text is a text field whose value is never read.
class AtspiAccessibility final : public Accessibility {
public:
    struct Options {
        int callTimeoutMs = 400;   // every AT-SPI call
        int walkLimit = 4000;      // elements visited when looking for the focus without help
        int walkBudgetMs = 300;    // and the time that search may take
    };

    AtspiAccessibility();
    explicit AtspiAccessibility(const Options& options);
    ~AtspiAccessibility() override;

    bool isProcessTrusted(bool prompt) override;
    AXElementRef systemWideElement() override;
    void perform(const std::function<void()>& work) override;

    // How the last focused element was found: "cache", "collection", "walk" or "none".
    QString lastFocusSource() const;
    // Forgets the focus heard from the listener, as if Quillsay had started after the last change.
    void forgetFocus();

    class Session; // the AT-SPI thread and its state

private:
    std::shared_ptr<Session> m_session;
};

} // namespace quillsay::atspi
