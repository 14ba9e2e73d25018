#pragma once

#include "platform/KeyEventPoster.h"
#include "platform/wayland/PortalRequest.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class QThread;

namespace quillsay {
class SettingsStore;
}

namespace quillsay::wayland {

// Key events through the desktop's RemoteDesktop portal (KDE, GNOME): one keyboard-only session
// for the life of the app, started with the user's consent, posting keysyms so the chord means
// the same on every layout. The desktop asks for consent when the session starts; the token it
// hands back lets the next session start without asking again (on desktops whose portal offers
// it, version 2 and later). The token is kept with the app's other state in its settings file,
// which only its owner can read: it restores this app's grant on this desktop and nothing else,
// and reading it from the keyring could itself raise a prompt at the start.
//
// The session is made on first need (the first post, or requestConsent() from a Grant button)
// and made again after the desktop closes it (or the portal, restarted, no longer knows it).
// After the user refused, posts fail without asking again until requestConsent() is called.
// The session starts on a thread of the poster: a paste waits for it only as long as a start that
// asks nobody takes (pasteWait), never for the user's answer, which the start goes on waiting for;
// the session it brings serves the pastes after it.
//
// Held keys: a Wayland client cannot read the keyboard state of the seat, so it cannot know
// whether the user still holds the Alt of a shortcut (which would turn Control+V into
// Control+Alt+V). releaseHeldModifiers() therefore sends releases of Alt and Shift, held or not,
// plus the keys this session pressed and did not release. KWin keeps one modifier state for the
// whole seat: measured there, an Alt held on another keyboard stopped spoiling the chord after the
// portal's release (and the user's own release later does no harm). Super and AltGr are left
// alone: in KWin on Dvorak, releasing them through the portal broke the next chord. In Mutter the
// releases are taken without complaint but change nothing: measured there, an Alt held on another
// keyboard still turned the chord into Control+Alt+V, and no Wayland client can undo that.
// It returns whether this session itself had a modifier down. waitUntilKeysReleased() has nothing
// to wait on and answers at once.
//
// Every call may come from any thread. The desktop's answers come as signals: the start's thread
// waits for them in a local event loop, on a bus connection of the poster's own (the app's shared
// one would hold them back until the main thread's loop runs); callers wait on that thread.
class PortalKeyPoster final : public QObject, public KeyEventPoster {
    Q_OBJECT
public:
    struct Options {
        // Each portal method call, and each answer that needs no user (session creation).
        std::chrono::milliseconds callTimeout{5000};
        // The answer to Start, which waits for the user to allow or refuse.
        std::chrono::milliseconds consentTimeout{120000};
        // How long a paste waits for a session that is being started.
        std::chrono::milliseconds pasteWait{2000};
        // Where the restore token is kept in the app's state.
        QString tokenKey = QStringLiteral("remoteDesktop.restoreToken");
    };

    enum class Failure {
        none,
        unavailable, // no portal, or it offers no keyboard
        refused,     // the user (or the desktop) did not allow the keyboard
        closed,      // the desktop ended the session
        timedOut,    // the portal did not answer in time
        error,       // the portal answered with an error
    };

    // state keeps the restore token; it may be null (then consent is asked at every start).
    explicit PortalKeyPoster(SettingsStore* state, Options options, QObject* parent = nullptr);
    explicit PortalKeyPoster(SettingsStore* state, QObject* parent = nullptr);
    ~PortalKeyPoster() override;

    // The portal is on the session bus and offers keyboards. Answers within timeout (the first
    // question may start the portal itself).
    static bool isAvailable(std::chrono::milliseconds timeout = portal::probeTimeout);

    // Whether the portal offers a keyboard, as the first session start found out (no answer counts
    // as none); waits at most limit for that start to get so far. Nothing until then.
    std::optional<bool> offersKeyboard(std::chrono::milliseconds limit) const;

    bool hasSession() const;
    // The desktop is being asked (its dialog may be on the screen) and has not answered yet.
    bool isAsking() const;
    // Starts the session now if there is none (or joins the start under way), asking the user when
    // the desktop needs to, and waits for the answer. Returns whether a session with a keyboard
    // runs; failure() and failureReason() say why not.
    bool requestConsent();
    // Ends the session (the desktop's indicator goes away). The restore token stays.
    void closeSession();
    // Any thread, for quitting: a question waiting for the user's answer is taken off the screen
    // and ends unanswered, and no new session is started.
    void abandonWaiting();

    Failure failure() const;
    // A sentence for the log and the result card; empty after a success.
    QString failureReason() const;
    // Whether the last Start was given a token to restore from (the desktop may still ask).
    bool lastStartUsedToken() const;

    // Posts any key by its keysym (the keys the chords do not use).
    bool postKeysym(int keysym, bool down);

    bool releaseHeldModifiers() override;
    bool waitUntilKeysReleased(std::chrono::milliseconds timeout) override;
    bool post(Key key, bool down) override;
    // Waits until the portal has taken every event posted so far.
    void flush() override;

signals:
    // The desktop ended the session (the user stopped it, or the portal went away).
    void sessionClosed();
    // A start ended: whether a session with a keyboard runs now. Emitted on the start's thread.
    void consentAnswered(bool allowed);
    void waitingAbandoned();

private slots:
    void onSessionClosed();

private:
    bool startSession();
    // Starts the session on the poster's thread unless one runs or is being started; false when
    // none may start (quitting).
    bool beginStart();
    // Until the start under way ends, at most limit; whether a session runs.
    bool waitForSession(std::optional<std::chrono::milliseconds> limit);
    bool sessionForPaste();
    void fail(Failure failure, const QString& reason);
    enum class Sent { ok, noSession, sessionGone, failed };
    Sent notifyKeysym(int keysym, bool down);
    static QString nextToken();

    SettingsStore* m_state;
    Options m_options;
    QDBusConnection m_bus;
    portal::Requester m_requests;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_started;
    std::optional<bool> m_offersKeyboard;
    bool m_starting = false; // one session start at a time
    std::unique_ptr<QThread> m_starter;
    QString m_session;
    Failure m_failure = Failure::none;
    QString m_reason;
    bool m_usedToken = false;
    bool m_down[4] = {};
};

} // namespace quillsay::wayland
