// Quillsay starting in a Wayland-like session whose desktop portal is slow or silent: a stand-in
// portal (GlobalShortcuts and RemoteDesktop) on the session bus answers its requests late or never,
// and never answers a withdrawal, as a hung portal does; a stand-in tray host (the status-notifier
// watcher) shows what a panel would show. The tray icon must be there while the portal still has
// not answered, the shortcut the desktop binds late must reach the tray's menu, and quitting must
// not wait for the portal.
#include "ChildProcess.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <mutex>

#include <sys/wait.h>

namespace quillsay {

// What the stand-in portal does and what it saw.
struct PortalScript {
    // How long the desktop takes to answer CreateSession of the shortcuts; negative: never.
    int shortcutsAnswerMs = -1;
    // The key the desktop binds, in its words.
    QString boundTrigger = QStringLiteral("Ctrl+Alt+D");

    std::mutex mutex;
    bool shortcutsAsked = false;
    bool shortcutsAnswered = false;
    bool consentAsked = false; // RemoteDesktop Start: its question stays open
    QString consentRequest;
    QStringList withdrawnRequests; // Request.Close, never answered
};

using ShortcutList = QList<QPair<QString, QVariantMap>>;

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
    QDBusObjectPath CreateSession(const QVariantMap& options, const QDBusMessage& message)
    {
        const QDBusObjectPath path = requestPath(message, options);
        {
            std::lock_guard lock(m_script.mutex);
            m_script.shortcutsAsked = true;
        }
        if (m_script.shortcutsAnswerMs >= 0) {
            const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                        .arg(sender(message), options.value(QStringLiteral("session_handle_token")).toString());
            QTimer::singleShot(m_script.shortcutsAnswerMs, this, [this, caller = message.service(), path, session] {
                ShortcutList shortcuts{{QStringLiteral("toggle-dictation"),
                                        {{QStringLiteral("description"), QStringLiteral("Start or stop a dictation")},
                                         {QStringLiteral("trigger_description"), m_script.boundTrigger}}}};
                QDBusMessage response = QDBusMessage::createTargetedSignal(
                    caller, path.path(), QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
                response << uint(0)
                         << QVariantMap{{QStringLiteral("session_handle"), session},
                                        {QStringLiteral("shortcuts"), QVariant::fromValue(shortcuts)}};
                {
                    std::lock_guard lock(m_script.mutex);
                    m_script.shortcutsAnswered = true;
                }
                m_bus.send(response);
            });
        }
        return path;
    }

private:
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
    uint availableDeviceTypes() const { return 1; }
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
    explicit SilentCloser(PortalScript& script) : m_script(script) {}
    QString introspect(const QString&) const override { return {}; }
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
    explicit FakeWatcher(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const
    {
        std::lock_guard lock(mutex);
        return registered;
    }

    mutable std::mutex mutex;
    QStringList registered; // bus names of the items
    PortalScript* script = nullptr;
    bool portalAnsweredAtRegistration = true;
    bool portalWithdrawnAtRegistration = true;

public slots:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message)
    {
        std::lock_guard lock(mutex);
        // Qt names its item by a bus name of its own, or by the object path on the caller's name.
        registered.append(service.startsWith(QLatin1Char('/')) ? message.service() : service);
        std::lock_guard portal(script->mutex);
        portalAnsweredAtRegistration = script->shortcutsAnswered;
        portalWithdrawnAtRegistration = !script->withdrawnRequests.isEmpty();
    }
    void RegisterStatusNotifierHost(const QString&) {}
};

namespace {

// The stand-ins on a thread and a bus connection of their own.
class Desktop {
public:
    explicit Desktop(int shortcutsAnswerMs)
    {
        script.shortcutsAnswerMs = shortcutsAnswerMs;
        m_root = new QObject;
        m_trayRoot = new QObject;
        m_root->moveToThread(&m_thread);
        m_trayRoot->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::finished, m_root, &QObject::deleteLater);
        QObject::connect(&m_thread, &QThread::finished, m_trayRoot, &QObject::deleteLater);
        m_thread.start();
        QMetaObject::invokeMethod(
            m_root,
            [this] {
                qDBusRegisterMetaType<QPair<QString, QVariantMap>>();
                qDBusRegisterMetaType<ShortcutList>();
                m_bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name));
                new FakeGlobalShortcuts(m_root, script, *m_bus);
                new FakeRemoteDesktop(m_root, script, *m_bus);
                m_bus->registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), m_root, QDBusConnection::ExportAdaptors);
                m_requestCloser = std::make_unique<SilentCloser>(script);
                m_sessionCloser = std::make_unique<SilentCloser>(script);
                m_bus->registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop/request"),
                                             m_requestCloser.get(), QDBusConnection::SubPath);
                m_bus->registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop/session"),
                                             m_sessionCloser.get(), QDBusConnection::SubPath);
                m_registered = m_bus->registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
                watcher = new FakeWatcher(m_trayRoot);
                watcher->script = &script;
                m_bus->registerObject(QStringLiteral("/StatusNotifierWatcher"), m_trayRoot, QDBusConnection::ExportAdaptors);
                m_registered = m_registered && m_bus->registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
            },
            Qt::BlockingQueuedConnection);
    }
    ~Desktop()
    {
        QMetaObject::invokeMethod(
            m_root,
            [this] {
                m_bus->unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
                m_bus->unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
                m_bus.reset();
                QDBusConnection::disconnectFromBus(m_name);
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool isRegistered() const { return m_registered; }
    QStringList trayItems() const { return watcher->items(); }

    PortalScript script;
    FakeWatcher* watcher = nullptr;

private:
    QThread m_thread;
    QObject* m_root = nullptr;
    QObject* m_trayRoot = nullptr;
    std::unique_ptr<SilentCloser> m_requestCloser;
    std::unique_ptr<SilentCloser> m_sessionCloser;
    // Each desktop on a connection of its own: the last one's lingers while its objects go.
    QString m_name = QStringLiteral("stand-in-desktop-%1").arg(++s_count);
    inline static int s_count = 0;
    std::unique_ptr<QDBusConnection> m_bus;
    bool m_registered = false;
};

// A property of the tray item, read as the panel reads it.
QVariant itemProperty(const QString& item, const QString& name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << name;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

// The labels of the tray item's menu, as the panel shows them.
QStringList menuLabels(const QString& item)
{
    const QString menu = itemProperty(item, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    if (menu.isEmpty())
        return {};
    QDBusMessage get = QDBusMessage::createMethodCall(item, menu, QStringLiteral("com.canonical.dbusmenu"),
                                                      QStringLiteral("GetGroupProperties"));
    // The menu's items by their ids (an empty list names none); ids nobody has are skipped.
    QList<int> ids;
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
        items >> id >> properties;
        items.endStructure();
        labels << properties.value(QStringLiteral("label")).toString();
    }
    items.endArray();
    return labels;
}

class SlowPortalStart : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        desktop = std::make_unique<Desktop>(GetParam());
        ASSERT_TRUE(desktop->isRegistered()) << "the session bus already has a portal or a tray host";
        ASSERT_TRUE(work.isValid());
        for (const char* folder : {"config/quillsay", "data", "state", "cache", "runtime"})
            ASSERT_TRUE(QDir().mkpath(work.filePath(QString::fromLatin1(folder))));
        QFile::setPermissions(work.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    bool startApp()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ENVIRONMENT"), QStringLiteral("development"));
        environment.insert(QStringLiteral("QUILLSAY_NO_LAUNCH_AT_LOGIN"), QStringLiteral("1"));
        for (const auto& [name, folder] : {std::pair{"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                                           {"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", "cache"},
                                           {"XDG_RUNTIME_DIR", "runtime"}})
            environment.insert(QString::fromLatin1(name), work.filePath(QString::fromLatin1(folder)));
        // A Wayland session as far as the portals go (the app's windows are on the X display
        // either way); there is no compositor to reach, as with one that offers nothing.
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), work.filePath(QStringLiteral("no-compositor")));
        environment.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        return app.start(QStringLiteral(QUILLSAY_APP_BINARY), {}, environment);
    }

    // The tray item Quillsay registered, once there is one (bounded only so a failure ends).
    QString waitForTrayItem(const Desktop& desktop)
    {
        (void)QTest::qWaitFor([&] { return !desktop.trayItems().isEmpty(); }, 30000);
        return desktop.trayItems().value(0);
    }

    // The app goes first: a portal gone under it would be started afresh by the bus.
    void TearDown() override { app.stop(); }

    std::unique_ptr<Desktop> desktop;
    QTemporaryDir work;
    demo::ChildProcess app{QStringLiteral("quillsay")};
};

// The tray is up before the shortcuts portal has answered, showing Quillsay; whatever the desktop
// binds later is the shortcut the tray's menu names.
TEST_P(SlowPortalStart, TrayComesUpWhileThePortalHasNotAnswered)
{
    Desktop& desktop = *this->desktop;
    ASSERT_TRUE(startApp());
    const QString item = waitForTrayItem(desktop);
    ASSERT_FALSE(item.isEmpty()) << "no tray icon:\n  " << qPrintable(app.lines().join(QStringLiteral("\n  ")));
    EXPECT_FALSE(desktop.watcher->portalAnsweredAtRegistration) << "the tray waited for the portal's answer";
    EXPECT_FALSE(desktop.watcher->portalWithdrawnAtRegistration) << "the tray waited for the portal until giving up on it";
    EXPECT_EQ(itemProperty(item, QStringLiteral("Id")).toString(), QStringLiteral("Quillsay"));
    EXPECT_EQ(itemProperty(item, QStringLiteral("Status")).toString(), QStringLiteral("Active"));

    if (GetParam() >= 0) {
        // The desktop's key, once bound, is the one the menu tells the user to press.
        const bool named = QTest::qWaitFor(
            [&] { return menuLabels(item).join(QLatin1Char('|')).contains(desktop.script.boundTrigger); },
            GetParam() + 20000);
        EXPECT_TRUE(named) << "menu: " << qPrintable(menuLabels(item).join(QStringLiteral(" | "))) << "\n  "
                           << qPrintable(app.lines().join(QStringLiteral("\n  ")));
    }
}

// Quitting while the desktop's remote-control question is open, and nobody answers it nor the
// withdrawal: the process ends on its own, without the watchdog.
TEST_P(SlowPortalStart, QuitEndsWhileTheConsentQuestionIsOpen)
{
    Desktop& desktop = *this->desktop;
    ASSERT_TRUE(startApp());
    ASSERT_FALSE(waitForTrayItem(desktop).isEmpty());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::lock_guard lock(desktop.script.mutex);
            return desktop.script.consentAsked;
        },
        20000))
        << "Quillsay did not ask for remote control";

    const qint64 pid = app.pid();
    ASSERT_EQ(::kill(pid_t(pid), SIGTERM), 0);
    // The quit watchdog would end it with status 1 after a few seconds; this waits longer than
    // that, so only a quit that finished by itself passes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.isRunning(); }, 30000));
    EXPECT_EQ(app.exitCode(), std::optional<int>(0))
        << "the quit did not finish by itself:\n  " << qPrintable(app.lines().join(QStringLiteral("\n  ")));
    std::lock_guard lock(desktop.script.mutex);
    EXPECT_TRUE(desktop.script.withdrawnRequests.contains(desktop.script.consentRequest))
        << "the question was left on the screen";
}

// The portal's answer to the shortcuts: never, or after five seconds.
INSTANTIATE_TEST_SUITE_P(Portals, SlowPortalStart, ::testing::Values(-1, 5000),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param < 0 ? std::string("NeverAnswers") : std::string("AnswersAfterFiveSeconds");
                         });

} // namespace
} // namespace quillsay

#include "SlowPortalStartTest.moc"
