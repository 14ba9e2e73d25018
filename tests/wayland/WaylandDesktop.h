#pragma once

// The pieces of a Wayland test desktop (scripts/desktop-session --wayland=...) that the key tests
// and benchmarks drive as a user would: a native Wayland GTK entry read over the accessibility
// bus, the clipboard set by the compositor's own kind of client, and a user who answers the
// desktop's consent dialog by clicking its button.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace quillsay::wayland::testing {

enum class Desktop { unknown, kde, gnome, sway };

// The desktop of the session, from XDG_CURRENT_DESKTOP, when it is a Wayland session.
Desktop currentDesktop();
QString desktopName(Desktop desktop);

// A native Wayland text field found on the accessibility bus: a GTK entry (zenity with
// GDK_BACKEND=wayland) or a Qt line edit (the Qt text fixture with QT_QPA_PLATFORM=wayland).
class TextField {
public:
    enum class Toolkit { gtk, qt };
    TextField(Toolkit toolkit, const QString& initialText);
    ~TextField();

    // The entry is on the accessibility bus with the keyboard focus.
    bool waitUntilFocused(int timeoutMs = 20000);
    // The entry's text read over the accessibility bus (nullopt when it cannot be read).
    std::optional<QString> text();
    // Puts the cursor at the end (and so ends the selection GTK makes on focus).
    bool moveCursorToEnd();
    // Polls the entry until its text equals expected; returns the last text read.
    QString waitForText(const QString& expected, int timeoutMs = 10000);
    // Whether the window has gone (the GTK dialog closes on Escape) within timeoutMs.
    bool waitUntilClosed(int timeoutMs);

private:
    QProcess m_process;
};

// A foot terminal running a shell that writes the first line it reads to a file.
class FootLineReader {
public:
    explicit FootLineReader(const QString& outputFile);
    ~FootLineReader();
    bool started() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
};

// Owns the clipboard with a text, through the kind of client the compositor serves to Wayland
// applications: a data-control client where there is data-control, else an X client on XWayland.
class ClipboardText {
public:
    explicit ClipboardText(const QString& text);
    ~ClipboardText();
    bool owned() const { return m_owned; }

private:
    QProcess m_process;
    bool m_owned = false;
};

// A user who watches for the desktop's consent dialog and answers it with the named button
// (Share/Allow to grant, Cancel/Deny to refuse), as someone at the screen would.
class ConsentUser {
public:
    enum class Answer { allow, refuse };
    explicit ConsentUser(Answer answer);
    ~ConsentUser();
    // Stops watching; returns whether a dialog was seen and answered.
    bool finish();

private:
    void watch();

    Answer m_answer;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_answered{false};
    std::thread m_thread;
};

// Whether the compositor's seat offers a keyboard to its clients (without one no window ever
// has the keyboard focus, whatever posts keys).
bool seatHasKeyboard();

// The keymap the compositor gives its clients' keyboards now (XKB text; empty without one).
QString seatKeymap();

// Whether a consent dialog of the desktop's portal is on the accessibility bus now.
bool consentDialogShown();

} // namespace quillsay::wayland::testing
