/*
 * Stands up fake desktop services on the session bus for tests: a portal offering GlobalShortcuts
 * and RemoteDesktop plus Close handlers that never reply, and a StatusNotifierWatcher for tray
 * items. The portal and the watcher each get their own thread and their own named bus connection,
 * so a portal thread held in a blocking property read cannot stop tray registrations being
 * recorded. All of them share the PortalScript, whose mutex-guarded fields the test sets
 * beforehand and reads afterwards. The constructor registers everything synchronously;
 * answerDeviceTypes releases a held read, and the destructor releases it before unregistering and
 * stopping the threads.
 */
#include "support/StandInDesktop.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <atomic>

namespace quillsay::testing {

using ShortcutList = QList<QPair<QString, QVariantMap>>;

// Answers CreateSession with its request path and, after the scripted delay, a Response signal
// naming one shortcut whose trigger is the scripted boundTrigger; a negative delay leaves the
// request unanswered.
class FakeGlobalShortcuts : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.GlobalShortcuts")
    Q_PROPERTY(uint version READ version)
public:
    FakeGlobalShortcuts(QObject* parent, PortalScript& script, QDBusConnection bus)
        : QDBusAbstractAdaptor(parent), m_script(script), m_bus(std::move(bus))
    {
    }
    uint version() const { return 1; }

public slots:
    // The request path is returned at once; the result only arrives later as a Response signal on
    // that path, as the portal protocol does it.
    QDBusObjectPath CreateSession(const QVariantMap& options, const QDBusMessage& message)
    {
        const QDBusObjectPath path = requestPath(message, options);
        {
            std::lock_guard lock(m_script.mutex);
            m_script.shortcutsAsked = true;
        }
        if (m_script.shortcutsAnswerMs >= 0) {
            // For a caller ":1.42" with token "s1" this gives ".../session/1_42/s1".
            const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                        .arg(sender(message), options.value(QStringLiteral("session_handle_token")).toString());
            // Everything the reply needs is captured by value, because the lambda runs on the
            // portal thread's event loop after this slot has returned.
            QTimer::singleShot(m_script.shortcutsAnswerMs, this, [this, caller = message.service(), path, session] {
                ShortcutList shortcuts{{QStringLiteral("toggle-dictation"),
                                        {{QStringLiteral("description"), QStringLiteral("Start or stop a dictation")},
                                         {QStringLiteral("trigger_description"), m_script.boundTrigger}}}};
                QDBusMessage response = QDBusMessage::createTargetedSignal(
                    caller, path.path(), QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
                // Response code 0 means success; the shortcuts go as a list of (name, properties)
                // pairs, a type registered in the constructor.
                response << uint(0)
                         << QVariantMap{{QStringLiteral("session_handle"), session},
                                        {QStringLiteral("shortcuts"), QVariant::fromValue(shortcuts)}};
                {
                    std::lock_guard lock(m_script.mutex);
                    // The flag is set before the signal is sent, so anything that reacts to the
                    // answer already sees shortcutsAnswered true.
                    m_script.shortcutsAnswered = true;
                }
                m_bus.send(response);
            });
        }
        return path;
    }

private:
    // Drops the first character of the unique name and turns dots into underscores: ":1.42"
    // becomes "1_42".
    static QString sender(const QDBusMessage& message) { return message.service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_')); }
    static QDBusObjectPath requestPath(const QDBusMessage& message, const QVariantMap& options)
    {
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                   .arg(sender(message), options.value(QStringLiteral("handle_token")).toString()));
    }
    PortalScript& m_script;
    QDBusConnection m_bus;
};

// Sessions and devices come at once; the question of Start is never answered.
class FakeRemoteDesktop : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.RemoteDesktop")
    Q_PROPERTY(uint AvailableDeviceTypes READ availableDeviceTypes)
    Q_PROPERTY(uint version READ version)
public:
    FakeRemoteDesktop(QObject* parent, PortalScript& script, QDBusConnection bus)
        : QDBusAbstractAdaptor(parent), m_script(script), m_bus(std::move(bus))
    {
    }
    // Blocks the portal thread until answerDeviceTypes sets deviceTypesAnswered, counting each ask
    // first; while it waits, no other call or timer on the portal thread runs.
    uint availableDeviceTypes() const
    {
        std::unique_lock lock(m_script.mutex);
        ++m_script.deviceTypesAsked;
        m_script.deviceTypesReleased.wait(lock, [this] { return m_script.deviceTypesAnswered; });
        return 1; // a keyboard
    }
    uint version() const { return 2; }

public slots:
    QDBusObjectPath CreateSession(const QVariantMap& options, const QDBusMessage& message)
    {
        const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                    .arg(sender(message), options.value(QStringLiteral("session_handle_token")).toString());
        return answer(message, options, {{QStringLiteral("session_handle"), session}});
    }
    QDBusObjectPath SelectDevices(const QDBusObjectPath&, const QVariantMap& options, const QDBusMessage& message)
    {
        return answer(message, options, {});
    }
    // Records the request as consentAsked and consentRequest but never sends its Response, so the
    // caller waits for consent forever.
    QDBusObjectPath Start(const QDBusObjectPath&, const QString&, const QVariantMap& options, const QDBusMessage& message)
    {
        const QDBusObjectPath path = requestPath(message, options);
        std::lock_guard lock(m_script.mutex);
        m_script.consentAsked = true;
        m_script.consentRequest = path.path();
        return path;
    }

private:
    static QString sender(const QDBusMessage& message) { return message.service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_')); }
    static QDBusObjectPath requestPath(const QDBusMessage& message, const QVariantMap& options)
    {
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                   .arg(sender(message), options.value(QStringLiteral("handle_token")).toString()));
    }
    // The Response is deferred with a zero timer so it goes out only after this slot returns and
    // its reply carries the path, giving the caller the path before the signal on it.
    QDBusObjectPath answer(const QDBusMessage& message, const QVariantMap& options, const QVariantMap& results)
    {
        const QDBusObjectPath path = requestPath(message, options);
        QTimer::singleShot(0, this, [this, caller = message.service(), path, results] {
            QDBusMessage response = QDBusMessage::createTargetedSignal(
                caller, path.path(), QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
            response << uint(0) << results;
            m_bus.send(response);
        });
        return path;
    }
    PortalScript& m_script;
    QDBusConnection m_bus;
};

// Request.Close and Session.Close, taken note of and never answered: a hung portal.
class SilentCloser : public QDBusVirtualObject {
public:
    // Registered with SubPath under request and session paths, so it receives messages for every
    // request or session object below them.
    explicit SilentCloser(PortalScript& script) : m_script(script) {}
    QString introspect(const QString&) const override { return {}; }
    // Any member other than Close is left unhandled; Close is recorded and given a delayed reply
    // that is never sent, so the caller only gets a timeout.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        if (message.member() != QLatin1String("Close"))
            return false;
        std::lock_guard lock(m_script.mutex);
        m_script.withdrawnRequests.append(message.path());
        message.setDelayedReply(true);
        return true;
    }

private:
    PortalScript& m_script;
};

// The tray host's side: the watcher items register with.
class FakeWatcher : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    // Reports a host as registered so items consider a tray present, and lists only the first item
    // registered.
    FakeWatcher(QObject* parent, PortalScript& script) : QDBusAbstractAdaptor(parent), m_script(script) {}
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const
    {
        std::lock_guard lock(mutex);
        return first ? QStringList{first->item} : QStringList{};
    }

    mutable std::mutex mutex;
    std::optional<TrayRegistration> first;

public slots:
    // Keeps only the first registration, with its time and a snapshot of the portal state at that
    // moment; later registrations are ignored. The script mutex is released before the watcher
    // mutex is taken, so the two are never held together.
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message)
    {
        TrayRegistration registration;
        registration.at = std::chrono::steady_clock::now();
        // Qt names its item by a bus name of its own, or by the object path on the caller's name.
        registration.item = service.startsWith(QLatin1Char('/')) ? message.service() : service;
        {
            std::lock_guard portal(m_script.mutex);
            registration.portalHadAnswered = m_script.shortcutsAnswered;
            registration.portalHadBeenWithdrawn = !m_script.withdrawnRequests.isEmpty();
        }
        std::lock_guard lock(mutex);
        if (!first)
            first = registration;
    }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    PortalScript& m_script;
};

StandInDesktop::StandInDesktop(int shortcutsAnswerMs, bool deviceTypesHeld)
{
    static std::atomic<int> count{0};
    m_name = QStringLiteral("stand-in-desktop-%1").arg(++count);
    script.shortcutsAnswerMs = shortcutsAnswerMs;
    script.deviceTypesAnswered = !deviceTypesHeld;
    m_root = new QObject;
    m_trayRoot = new QObject;
    m_root->moveToThread(&m_thread);
    m_trayRoot->moveToThread(&m_trayThread);
    QObject::connect(&m_thread, &QThread::finished, m_root, &QObject::deleteLater);
    QObject::connect(&m_trayThread, &QThread::finished, m_trayRoot, &QObject::deleteLater);
    m_thread.start();
    m_trayThread.start();
    bool portalRegistered = false;
    // The blocking call runs the setup on the portal thread and waits for it, which is why the
    // lambda can write to the local portalRegistered by reference.
    QMetaObject::invokeMethod(
        m_root,
        [this, &portalRegistered] {
            // The shortcut list types must be known to D-Bus before the Response carrying them is
            // marshalled.
            qDBusRegisterMetaType<QPair<QString, QVariantMap>>();
            qDBusRegisterMetaType<ShortcutList>();
            m_bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name));
            new FakeGlobalShortcuts(m_root, script, *m_bus);
            new FakeRemoteDesktop(m_root, script, *m_bus);
            // ExportAdaptors exposes both adaptors' interfaces on the single portal object path.
            m_bus->registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), m_root, QDBusConnection::ExportAdaptors);
            m_requestCloser = std::make_unique<SilentCloser>(script);
            m_sessionCloser = std::make_unique<SilentCloser>(script);
            m_bus->registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop/request"), m_requestCloser.get(),
                                         QDBusConnection::SubPath);
            m_bus->registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop/session"), m_sessionCloser.get(),
                                         QDBusConnection::SubPath);
            portalRegistered = m_bus->registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
        },
        Qt::BlockingQueuedConnection);
    bool trayRegistered = false;
    QMetaObject::invokeMethod(
        m_trayRoot,
        [this, &trayRegistered] {
            // A second connection on its own thread keeps the watcher answering while the portal
            // thread is held.
            m_trayBus = std::make_unique<QDBusConnection>(
                QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name + QStringLiteral("-tray")));
            m_watcher = new FakeWatcher(m_trayRoot, script);
            m_trayBus->registerObject(QStringLiteral("/StatusNotifierWatcher"), m_trayRoot, QDBusConnection::ExportAdaptors);
            trayRegistered = m_trayBus->registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        },
        Qt::BlockingQueuedConnection);
    m_registered = portalRegistered && trayRegistered;
}

// Teardown runs in order: release any held read, take the tray off the bus, take the portal off
// the bus, then stop each thread; the roots are deleted when their thread finishes.
StandInDesktop::~StandInDesktop()
{
    // A portal thread held in a read would never take the way down.
    answerDeviceTypes();
    QMetaObject::invokeMethod(
        m_trayRoot,
        [this] {
            m_trayBus->unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
            m_trayBus.reset();
            QDBusConnection::disconnectFromBus(m_name + QStringLiteral("-tray"));
        },
        Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(
        m_root,
        [this] {
            m_bus->unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
            m_bus.reset();
            QDBusConnection::disconnectFromBus(m_name);
        },
        Qt::BlockingQueuedConnection);
    m_trayThread.quit();
    m_trayThread.wait();
    m_thread.quit();
    m_thread.wait();
}

// The flag changes under the mutex and all waiters are woken afterwards; the wait's predicate
// rechecks the flag, so a wake-up before the wait begins is not lost.
void StandInDesktop::answerDeviceTypes()
{
    {
        std::lock_guard lock(script.mutex);
        script.deviceTypesAnswered = true;
    }
    script.deviceTypesReleased.notify_all();
}

// The watcher writes its registration on the tray thread, so this copy is taken under the
// watcher's mutex.
std::optional<TrayRegistration> StandInDesktop::trayRegistration() const
{
    std::lock_guard lock(m_watcher->mutex);
    return m_watcher->first;
}

// Builds the environment for a child process: the XDG folders under the work folder, launch at
// login turned off, and a Wayland session whose display socket path points at no compositor.
QProcessEnvironment standInSessionEnvironment(const QString& work)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ENVIRONMENT"), QStringLiteral("development"));
    environment.insert(QStringLiteral("QUILLSAY_NO_LAUNCH_AT_LOGIN"), QStringLiteral("1"));
    for (const auto& [name, folder] : {std::pair{"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                                       {"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", "cache"},
                                       {"XDG_RUNTIME_DIR", "runtime"}}) {
        // With work "/tmp/w", XDG_CONFIG_HOME becomes "/tmp/w/config", and likewise for each other
        // folder.
        const QString path = work + QLatin1Char('/') + QString::fromLatin1(folder);
        QDir().mkpath(path);
        // Owner-only permissions (0700), as the XDG base directory spec requires of
        // XDG_RUNTIME_DIR.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment.insert(QString::fromLatin1(name), path);
    }
    environment.insert(QStringLiteral("WAYLAND_DISPLAY"), work + QStringLiteral("/no-compositor"));
    environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    return environment;
}

// Reads one StatusNotifierItem property through Properties.Get, waiting up to five seconds; an
// error or an empty reply gives an invalid QVariant, otherwise the value unwrapped from its D-Bus
// variant.
QVariant trayItemProperty(const QString& item, const QString& name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << name;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

// Finds the item's menu path from its Menu property and asks dbusmenu for the label of each item;
// an item without a menu, or a failed call, gives an empty list.
QStringList trayMenuLabels(const QString& item)
{
    const QString menu = trayItemProperty(item, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    if (menu.isEmpty())
        return {};
    QDBusMessage get = QDBusMessage::createMethodCall(item, menu, QStringLiteral("com.canonical.dbusmenu"),
                                                      QStringLiteral("GetGroupProperties"));
    // The menu's items by their ids (an empty list names none); ids nobody has are skipped.
    QList<int> ids;
    // Ids 0 to 999 are asked for, so menu items with higher ids are never listed.
    for (int id = 0; id < 1000; ++id)
        ids << id;
    get << QVariant::fromValue(ids) << QStringList{QStringLiteral("label")};
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    QStringList labels;
    const QDBusArgument items = reply.arguments().constFirst().value<QDBusArgument>();
    items.beginArray();
    while (!items.atEnd()) {
        int id = 0;
        QVariantMap properties;
        items.beginStructure();
        // Each entry is an (id, properties) structure; an entry without a label contributes an
        // empty string, and labels keep the reply's order.
        items >> id >> properties;
        items.endStructure();
        labels << properties.value(QStringLiteral("label")).toString();
    }
    items.endArray();
    return labels;
}


} // namespace quillsay::testing

#include "StandInDesktop.moc"
