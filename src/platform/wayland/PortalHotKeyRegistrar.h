#pragma once

#include "hotkey/HotKeyRegistrar.h"
#include "platform/wayland/GlobalShortcutsSession.h"

#include <QObject>

#include <vector>

namespace quillsay::wayland {

// The hot key through the desktop's GlobalShortcuts portal, for Wayland sessions, where no
// application can grab a key for itself. One portal session for the life of the registrar holds
// one shortcut: the stored combination is offered as the preferred key, and the desktop decides
// what it binds (it keeps the user's choice from its own settings across runs, and binds nothing
// when another program holds the key). Activated is the press and Deactivated the release.
//
// The desktop's choice is what the user must press, so every registration reports it
// (Registration::boundTrigger), and a later change in the desktop's settings reaches the trigger
// changed handler. Registering another combination while the session is open asks the desktop to
// bind again; KDE Plasma 5.27 answers that by opening its shortcut settings on our shortcut, as
// there the user rebinds keys.
//
// Every registration shares the one shortcut; the newest registration receives its events.
// Registrations are told apart by their names; the portal's shortcut id stays the same.
class PortalHotKeyRegistrar final : public QObject, public HotKeyRegistrar {
    Q_OBJECT

public:
    // The session's token: the desktop files the bound key under it, so it never changes.
    static inline const QString sessionToken = QStringLiteral("quillsay");
    static inline const QString shortcutId = QStringLiteral("toggle-dictation");

    // token names the session to the desktop (tests use their own).
    explicit PortalHotKeyRegistrar(GlobalShortcutsSession::Options options = {}, QString token = sessionToken,
                 QObject* parent = nullptr);
    ~PortalHotKeyRegistrar() override;

    // The desktop offers global shortcuts to applications.
    static bool isAvailable(std::chrono::milliseconds timeout = portal::probeTimeout);

    // The portal's name for a combination ("CTRL+ALT+space": its modifier names and the key's XKB
    // keysym name); empty when the key has no keysym.
    static QString triggerFor(const KeyCombo& combo);

    // Opens the portal session now, offering the combination: whether the desktop made one (a
    // portal may list the interface and still fail it, as Debian 12's does outside KDE, where it
    // falls back to KDE's backend). registerGlobalShortcut() opens it too when nobody did.
    bool open(const KeyCombo& combo);
    // The same without waiting, for the start, when the desktop's portal may take its time or
    // never answer: ready() tells how it went. Registrations asked for meanwhile fail as
    // unavailable; once ready, registering finds the session open and waits for nothing.
    void openLater(const KeyCombo& combo);

    Registration registerGlobalShortcut(const QString& name, Key key, ModifierFlags modifiers) override;
    void unregisterGlobalShortcut(const QString& name) override;
    bool installEventHandler(EventHandler handler) override;
    void installTriggerChangedHandler(TriggerChangedHandler handler) override;

    GlobalShortcutsSession& session() { return m_session; }

signals:
    // The session asked for by openLater() is open with the shortcut bound, or the desktop made
    // none (session().failureReason() says why).
    void ready(bool success);

private:
    void deliver(Phase phase);
    void shortcutsChanged();
    QString boundTrigger() const;

    GlobalShortcutsSession m_session;
    QString m_token;
    EventHandler m_handler;
    TriggerChangedHandler m_triggerChanged;
    // The registered names, the newest last.
    std::vector<QString> m_names;
    QString m_offeredTrigger;
    QString m_lastBoundTrigger;
    // A desktop that reports releases repeats the press while the key is held; one that does
    // not would otherwise never get past the first press.
    bool m_desktopReportsReleases = false;
    bool m_down = false;
};

} // namespace quillsay::wayland
