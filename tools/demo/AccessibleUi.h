#pragma once

// The accessibility bus seen from outside, as a screen reader sees it: find an application's
// element by what it shows, read its text, focus it, press it. The rehearsal drives Quillsay and
// the target window through this, so it signs in and reads results the way a user could.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

typedef struct _AtspiAccessible AtspiAccessible;

namespace quillsay::demo {

class Accessible {
public:
    Accessible() = default;
    explicit Accessible(AtspiAccessible* owned); // takes over one reference
    Accessible(const Accessible& other);
    Accessible& operator=(const Accessible& other);
    ~Accessible();

    explicit operator bool() const { return m_object != nullptr; }
    QString name() const;
    QString roleName() const;
    bool isShowing() const;
    int childCount() const;
    Accessible child(int index) const;
    // The Text interface's whole text; nothing for an element without one.
    std::optional<QString> text() const;

    bool isActive() const;    // a window the desktop has made the active one
    bool isChecked() const;   // a check box that is ticked
    bool isSensitive() const; // a control that can be used now
    // The caret's offset in the Text interface's text, and moving it (as clicking into the text does).
    std::optional<int> caret() const;
    bool setCaret(int offset) const;
    // Replaces the whole text through the EditableText interface (as a screen reader's user can).
    bool setText(const QString& text) const;

    bool grabFocus() const;
    bool press() const; // the first action ("Press", "click", ...)
    // Forgets what the bus library remembers of this element and its children.
    void forgetCached() const;

private:
    AtspiAccessible* m_object = nullptr;
};

using AccessibleMatch = std::function<bool(const Accessible&)>;

// Connects to the accessibility bus once per process; false when there is none.
bool connectToAccessibilityBus();

// The first element, depth first, of an application named applicationName (case does not matter;
// several applications may share a name) that matches, among its first maxNodes elements.
std::optional<Accessible> findElement(const QString& applicationName, const AccessibleMatch& matches,
                                      int maxNodes = 4000);
// The same search under one element (a window, say), the element itself included.
std::optional<Accessible> findElementIn(const Accessible& root, const AccessibleMatch& matches, int maxNodes = 4000);
// Asks again every 100 ms until it is found or timeoutMs have passed.
std::optional<Accessible> waitForElement(const QString& applicationName, const AccessibleMatch& matches,
                                         int timeoutMs);

// Common matches.
AccessibleMatch roleAndName(const QString& role, const QString& name); // an empty name matches any
AccessibleMatch showingText(const QString& role);                        // a showing element with a Text interface

} // namespace quillsay::demo
