#pragma once

#include "platform/wayland/PortalRequest.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace quillsay::wayland {

// One shortcut as the GlobalShortcuts portal speaks of it: an id chosen by the app and a map of
// properties ("description" and "preferred_trigger" going in, "trigger_description" coming back).
struct PortalShortcut {
    QString id;
    QVariantMap properties;

    QString description() const { return properties.value(QStringLiteral("description")).toString(); }
    // What the desktop bound, in its own words ("Alt+Space"); empty when it bound no key.
    QString triggerDescription() const { return properties.value(QStringLiteral("trigger_description")).toString(); }
};
using PortalShortcuts = QList<PortalShortcut>;

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut);

// One session of the desktop's GlobalShortcuts portal (org.freedesktop.portal.GlobalShortcuts):
// its shortcuts fire Activated and Deactivated while the session is open, and the desktop keeps
// their keys under the session's token (the same token in the next run finds the same keys).
//
// Desktops differ in where the binding happens. KDE Plasma 5.27 binds the shortcuts handed to
// CreateSession in its "shortcuts" option and nowhere else: its BindShortcuts binds nothing and
// opens System Settings on the app's shortcuts instead. Others bind in BindShortcuts (and may ask
// the user there). So open() offers the shortcuts to CreateSession, and bind() is for what the
// desktop did not take from it.
//
// Used on the main thread. The synchronous calls wait in a local event loop (user input excluded)
// because the portal answers with a signal.
class GlobalShortcutsSession final : public QObject {
    Q_OBJECT

public:
    struct Options {
        // Each method call, and answers that need no user (CreateSession).
        std::chrono::milliseconds callTimeout{5000};
        // BindShortcuts, where the desktop may ask the user first.
        std::chrono::milliseconds bindTimeout{120000};
    };

    explicit GlobalShortcutsSession(Options options, QObject* parent = nullptr);
    explicit GlobalShortcutsSession(QObject* parent = nullptr);
    ~GlobalShortcutsSession() override;

    // The portal's interface version when the desktop offers global shortcuts (the portal is on
    // the session bus with a backend that has them); nullopt otherwise.
    static std::optional<uint> portalVersion(std::chrono::milliseconds timeout = portal::probeTimeout);

    // Creates the session under token, offering shortcuts to be bound; waits for the answer.
    bool open(const QString& token, const PortalShortcuts& shortcuts);
    // The same without waiting: opened() tells how it went. A close() before the answer ends the
    // session as soon as it exists; another openLater() before the answer keeps the one coming
    // (with its token and shortcuts).
    void openLater(const QString& token, const PortalShortcuts& shortcuts);
    // Asks the desktop to bind shortcuts in the open session; waits for the answer.
    bool bind(const PortalShortcuts& shortcuts);
    // The same without waiting: done is told whether the desktop bound them.
    void bindLater(const PortalShortcuts& shortcuts, std::function<void(bool)> done);
    void close();

    bool isOpen() const { return !m_handle.isEmpty(); }
    // An openLater() whose answer has not come yet.
    bool isOpening() const { return m_opening; }
    const QString& handle() const { return m_handle; }
    // The shortcuts of the session as the desktop last told them.
    const PortalShortcuts& shortcuts() const { return m_shortcuts; }
    std::optional<PortalShortcut> shortcut(const QString& id) const;
    // A sentence for the log after a failure; empty after a success.
    const QString& failureReason() const { return m_reason; }

signals:
    void opened(bool success);
    // The desktop's timestamps are in milliseconds of its own clock.
    void activated(const QString& id, quint64 timestamp);
    void deactivated(const QString& id, quint64 timestamp);
    // The user (or the desktop) bound other keys to the session's shortcuts.
    void shortcutsChanged();

private slots:
    void onActivated(const QDBusMessage& message);
    void onDeactivated(const QDBusMessage& message);
    void onShortcutsChanged(const QDBusMessage& message);
    void onSessionClosed();

private:
    struct Answer {
        bool ok = false;
        QVariantMap results;
        QString error;
    };
    Answer request(const QString& method, const QVariantList& arguments, const QString& token,
                   std::chrono::milliseconds timeout);
    static Answer describe(const QString& method, const portal::Answer& asked);
    void onCreated(const portal::Answer& asked);
    QVariantList bindArguments(const PortalShortcuts& shortcuts, const QString& token) const;
    void bound(const Answer& answer);
    QDBusMessage createSessionCall(const QString& token, const PortalShortcuts& shortcuts, QString* requestToken) const;
    void adopt(const QString& handle, const QVariantMap& results);
    bool isOurs(const QDBusMessage& message) const;
    void forget();

    Options m_options;
    QDBusConnection m_bus;
    portal::Requester m_requests;
    QString m_handle;
    bool m_opening = false; // an openLater() not yet answered
    bool m_closeWhenOpened = false;
    PortalShortcuts m_shortcuts;
    QString m_reason;
};

} // namespace quillsay::wayland

Q_DECLARE_METATYPE(quillsay::wayland::PortalShortcut)
