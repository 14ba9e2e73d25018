#pragma once

// One whole dictation on a desktop, done the way a user does it: the local service, Quillsay
// signed in through its sign-in view, a GTK text window, the real shortcut pressed, speech played
// into the microphone, the result read back from the screen. The demonstration of the run command
// and the end-to-end tests both go through it.
//
// In a Wayland session (XDG_SESSION_TYPE=wayland) the same steps go the ways open there: the
// windows are native Wayland clients, keys cannot be sent to them from outside, so the sign-in
// fields are filled and the caret placed over the accessibility bus; the dictation is started and
// stopped with `quillsay --toggle` (what a user binds in the desktop's keyboard settings); the
// clipboard is read by a Wayland client.

#include "ChildProcess.h"

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace quillsay::demo {

struct RehearsalSetup {
    QString appProgram;    // the quillsay executable
    QString serverProgram; // the quillsay-server executable
    QString workFolder;    // everything of this rehearsal goes here: settings, database, speech
    std::function<void(const QString&)> narrate; // told each step as it happens; may be empty
    // False: Quillsay runs as installed, without ENVIRONMENT, in a fresh home, and finds
    // serverProgram as the service on this computer.
    bool development = true;
};

struct DictationOutcome {
    enum class Ending { inserted, showedPanel, insertFailed, uploadFailed, noTranscription, didNotStart, noAnswer };
    Ending ending = Ending::noAnswer;
    QString transcription;   // what the service answered, when it did
    QStringList appLines;    // everything the app printed during this dictation
    QStringList latencyLines;
};

class DesktopRehearsal {
public:
    explicit DesktopRehearsal(RehearsalSetup setup);
    ~DesktopRehearsal(); // stops everything it started
    DesktopRehearsal(const DesktopRehearsal&) = delete;
    DesktopRehearsal& operator=(const DesktopRehearsal&) = delete;

    // What a step that returned false found wrong.
    const QString& problem() const { return m_problem; }

    // The local service on the development ports, its database in the work folder, keeping the
    // text parts of every upload (talkFieldsLogPath). Waits until it listens.
    bool addAccount(const QString& email, const QString& password, const QString& plan);
    bool startService(const QStringList& extraArguments = {});
    void stopService();
    QString talkFieldsLogPath() const;
    // The text parts of every recording the service received, as it logged them, oldest first.
    QList<QJsonObject> receivedFields() const;

    // Quillsay in development mode with its own settings, data and state folders under the work
    // folder; initialSettings are written to its settings file first. Waits until it runs.
    bool startApp(const QJsonObject& initialSettings = {});
    void stopApp();
    ChildProcess* app() { return m_app.get(); }
    QString settingsFilePath() const;

    // Types the e-mail and password into the sign-in view's fields and presses Return, then waits
    // until the app says it is signed in.
    bool signInThroughView(const QString& email, const QString& password);

    // Chooses "This computer" in the sign-in view (its radio button's action, as a screen reader
    // does), then waits until Quillsay has started the service and signed in by itself.
    bool chooseThisComputerInView();
    // Whether this is a Wayland session (the desktop the rehearsal finds itself in).
    static bool waylandSession();

    // A GTK window with one text field holding text, focused, the cursor at the end. With an
    // application given, the window's X11 class names it, as a mail or chat client's window does.
    bool openTextWindow(const QString& title, const QString& text, const QString& application = {});
    // A GTK message window that has no text field, focused.
    bool openMessageWindow(const QString& title, const QString& message);
    bool activateWindow(const QString& title);
    // Closes every window opened above.
    void closeWindows();
    // The text of the showing text field of the GTK windows.
    std::optional<QString> textWindowContents();

    // flite's "slt" voice saying sentence, as a WAV file in the work folder.
    std::optional<QString> speak(const QString& sentence, const QString& fileName);
    // Shortcut (in a Wayland session `quillsay --toggle`), the speech into the microphone, the
    // same again; waits for the outcome.
    DictationOutcome dictate(const QString& speechFile, int answerTimeoutMs = 70000);

    // The clipboard's content in one format, read by another client (a Wayland one in a Wayland
    // session).
    static QByteArray clipboardAs(const QString& target);
    // Puts a text on the clipboard from another client; it serves it until the clipboard changes.
    static bool setClipboardText(const QString& text);
    // `quillsay --toggle`: the running Quillsay starts or stops a dictation.
    bool toggle();
    static bool pressKeys(const QString& keys);

private:
    bool fail(const QString& problem);
    QProcessEnvironment appEnvironment() const;

    RehearsalSetup m_setup;
    QString m_problem;
    std::unique_ptr<ChildProcess> m_service;
    std::unique_ptr<ChildProcess> m_app;
    std::vector<std::unique_ptr<ChildProcess>> m_windows;
};

QString describe(DictationOutcome::Ending ending);

} // namespace quillsay::demo
