#pragma once

#include "platform/Accessibility.h"

#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>

namespace quillsay::atspi {

class AtspiTreeReader;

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
        // The process of the window the window manager has made active, asked from the AT-SPI
        // thread. While a key grab is held (Quillsay's own shortcut, at the moment it is read),
        // toolkits report their window inactive and their field unfocused although nothing moved:
        // with this, the field last focused in the active window's process still counts.
        std::function<std::optional<qint64>()> activeWindowProcess;
    };

    // Call before the Qt application object exists. The bus library answers calls to each
    // application over a direct connection that it always attaches to GLib's default main
    // context; when Qt's main thread also iterates that context, it takes replies meant for the
    // AT-SPI thread, whose calls then wait out their whole time-out (seen right after the
    // shortcut, when the main thread is busy). Qt's own event dispatcher leaves that context alone.
    static void keepQtOffTheDefaultMainContext();

    AtspiAccessibility();
    explicit AtspiAccessibility(const Options& options);
    ~AtspiAccessibility() override;

    bool isProcessTrusted(bool prompt) override;
    AccessibleRef systemWideElement() override;
    void perform(const std::function<void()>& work) override;
    // Through AtspiTreeReader, on the calling thread (the AT-SPI thread stays free meanwhile). GTK
    // windows too: libatspi holds their structure, yet still asks two round trips per element.
    AccessibleRef readTextTree(const AccessibleRef& root, AXTreeBounds& bounds) override;

    // How the last focused element was found: "cache", "grab" (the cache while a key grab hides
    // the focus), "collection", "walk" or "none".
    QString lastFocusSource() const;
    // Forgets the focus heard from the listener, as if Quillsay had started after the last change.
    void forgetFocus();

    class Session; // the AT-SPI thread and its state

private:
    std::shared_ptr<Session> m_session;
    std::unique_ptr<AtspiTreeReader> m_treeReader;
};

} // namespace quillsay::atspi
