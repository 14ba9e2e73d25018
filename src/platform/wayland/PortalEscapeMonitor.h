#pragma once

#include "platform/KeyEventMonitor.h"
#include "platform/wayland/GlobalShortcutsSession.h"

#include <QObject>

#include <map>

namespace quillsay::wayland {

// Escape in a Wayland session, where no application sees keys meant for others. While anyone
// watches (a dictation records or uploads), a second GlobalShortcuts portal session binds Escape
// as a shortcut of its own; when the last watcher goes the session closes and Escape belongs to
// the applications again. KDE Plasma binds and lets go without a dialog; while bound, Escape goes
// to Quillsay alone, unlike the X11 monitor, which only looks.
//
// A desktop that binds only in BindShortcuts, where it may ask the user, is not asked: a dialog at
// every dictation would cost more than Escape gives; escapeBound() then says no key was bound.
//
// Only Escape is reported: it is the one key the app watches for.
class PortalEscapeMonitor final : public QObject, public KeyEventMonitor {
    Q_OBJECT

public:
    static inline const QString sessionToken = QStringLiteral("quillsay_cancel");
    static inline const QString shortcutId = QStringLiteral("cancel-dictation");

    // token names the session to the desktop (tests use their own).
    explicit PortalEscapeMonitor(GlobalShortcutsSession::Options options = {}, QString token = sessionToken,
                 QObject* parent = nullptr);
    ~PortalEscapeMonitor() override;

    std::optional<Token> addGlobalKeyDownMonitor(Handler handler) override;
    void removeMonitor(Token token) override;

    GlobalShortcutsSession& session() { return m_session; }

signals:
    // The Escape binding is in place (or the desktop refused it): for the log and for tests.
    void escapeBound(bool bound, const QString& trigger);

private:
    GlobalShortcutsSession m_session;
    QString m_token;
    std::map<Token, Handler> m_handlers;
    Token m_lastToken = 0;
};

} // namespace quillsay::wayland
