// The portal key poster's dealings with the portal, against a stand-in portal on a private
// session bus: what the real desktops here cannot show (restore tokens, which this machine's
// portal does not offer; the desktop ending the session; a portal that never answers).
#include "platform/wayland/PortalKeyPoster.h"
#include "platform/MemoryDefaults.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>


#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>

namespace quillsay::wayland {

// What the stand-in portal does and what it was told.
struct PortalScript {
    uint version = 2;
    uint deviceTypes = 7;
    // The answer to Start: 0 granted, 1 refused by the user, 2 failed; -1 never answers.
    int startAnswer = 0;
    // How long the user takes to answer Start.
    int startDelayMs = 0;
    // CreateSession gets no reply at all: a portal hung in the call itself, not in a dialog.
    bool createSessionHangs = false;
    int createSessionCalls = 0;
    uint grantedDevices = 1;
    QString tokenToHandOut = QStringLiteral("token-1");

    std::mutex mutex;
    QList<QVariantMap> selectOptions;
    QList<int> keysyms;
    QStringList sessions;
    QStringList closedRequests;
    int starts = 0;
    // The Start left unanswered (startAnswer -1), for the user to answer later.
    QString pendingCaller;
    QDBusObjectPath pendingStart;
    QVariantMap pendingResults;
};

class FakeRemoteDesktop : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.RemoteDesktop")
    Q_PROPERTY(uint AvailableDeviceTypes READ availableDeviceTypes)
    Q_PROPERTY(uint version READ version)
public:
    FakeRemoteDesktop(QObject* parent, PortalScript& script, QDBusConnection bus)
        : QDBusAbstractAdaptor(parent), m_script(script), m_bus(bus)
    {
    }
    uint availableDeviceTypes() const { return m_script.deviceTypes; }
    uint version() const { return m_script.version; }

public slots:
    QDBusObjectPath CreateSession(const QVariantMap& options, const QDBusMessage& message)
    {
        const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                    .arg(sender(message), options.value(QStringLiteral("session_handle_token")).toString());
        {
            std::lock_guard lock(m_script.mutex);
            ++m_script.createSessionCalls;
            if (m_script.createSessionHangs) {
                message.setDelayedReply(true);
                return {};
            }
            m_script.sessions.append(session);
        }
        return answer(message, options, 0, {{QStringLiteral("session_handle"), session}});
    }
    QDBusObjectPath SelectDevices(const QDBusObjectPath&, const QVariantMap& options, const QDBusMessage& message)
    {
        {
            std::lock_guard lock(m_script.mutex);
            m_script.selectOptions.append(options);
        }
        return answer(message, options, 0, {});
    }
    QDBusObjectPath Start(const QDBusObjectPath&, const QString&, const QVariantMap& options, const QDBusMessage& message)
    {
        {
            std::lock_guard lock(m_script.mutex);
            ++m_script.starts;
        }
        QVariantMap results{{QStringLiteral("devices"), m_script.grantedDevices}};
        if (!m_script.tokenToHandOut.isEmpty())
            results.insert(QStringLiteral("restore_token"), m_script.tokenToHandOut);
        if (m_script.startAnswer < 0) {
            std::lock_guard lock(m_script.mutex);
            m_script.pendingCaller = message.service();
            m_script.pendingStart = requestPath(message, options);
            m_script.pendingResults = results;
            return m_script.pendingStart;
        }
        if (m_script.startDelayMs > 0) {
            const QDBusObjectPath path = requestPath(message, options);
            QTimer::singleShot(m_script.startDelayMs, this, [this, caller = message.service(), path, results] {
                respond(caller, path, uint(m_script.startAnswer), results);
            });
            return path;
        }
        return answer(message, options, uint(m_script.startAnswer), results);
    }
    void NotifyKeyboardKeysym(const QDBusObjectPath& session, const QVariantMap&, int keysym, uint state,
                              const QDBusMessage& message)
    {
        std::lock_guard lock(m_script.mutex);
        if (!m_script.sessions.contains(session.path())) {
            message.setDelayedReply(true);
            m_bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                                QStringLiteral("Invalid session")));
            return;
        }
        m_script.keysyms.append(state ? keysym : -keysym);
    }

private:
    static QString sender(const QDBusMessage& message)
    {
        return message.service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
    }
    static QDBusObjectPath requestPath(const QDBusMessage& message, const QVariantMap& options)
    {
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                   .arg(sender(message), options.value(QStringLiteral("handle_token")).toString()));
    }
    // Like the real portal, the Response may go out before the reply to the call.
    QDBusObjectPath answer(const QDBusMessage& message, const QVariantMap& options, uint code, const QVariantMap& results)
    {
        const QDBusObjectPath path = requestPath(message, options);
        respond(message.service(), path, code, results);
        return path;
    }
public:
    void respond(const QString& caller, const QDBusObjectPath& path, uint code, const QVariantMap& results)
    {
        QDBusMessage response = QDBusMessage::createTargetedSignal(
            caller, path.path(), QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        response << code << results;
        m_bus.send(response);
    }

    PortalScript& m_script;
    QDBusConnection m_bus;
};

// Request.Close on any request path: a request nobody waits for any more.
class FakeRequest : public QDBusVirtualObject {
    Q_OBJECT
public:
    explicit FakeRequest(PortalScript& script) : m_script(script) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() != QLatin1String("Close"))
            return false;
        {
            std::lock_guard lock(m_script.mutex);
            m_script.closedRequests.append(message.path());
        }
        connection.send(message.createReply());
        return true;
    }

private:
    PortalScript& m_script;
};

namespace {

QString g_busAddress;

// The stand-in portal on a thread of its own: the poster blocks its thread on each call.
class FakePortal {
public:
    FakePortal()
    {
        m_root = new QObject;
        m_root->moveToThread(&m_thread);
        // Deleted on its own thread as that thread ends, never from the test's.
        QObject::connect(&m_thread, &QThread::finished, m_root, &QObject::deleteLater);
        m_thread.start();
        QMetaObject::invokeMethod(
            m_root,
            [this] {
                m_bus = std::make_unique<QDBusConnection>(
                    QDBusConnection::connectToBus(g_busAddress, QStringLiteral("fake-portal")));
                m_remoteDesktop = new FakeRemoteDesktop(m_root, script, *m_bus);
                m_bus->registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), m_root,
                                      QDBusConnection::ExportAdaptors);
                m_request = new FakeRequest(script);
                m_request->setParent(m_root);
                m_bus->registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop/request"), m_request,
                                             QDBusConnection::SubPath);
                m_bus->registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
            },
            Qt::BlockingQueuedConnection);
    }
    ~FakePortal()
    {
        QMetaObject::invokeMethod(
            m_root,
            [this] {
                m_bus->unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
                m_bus->unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop/request"));
                m_bus->unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
                m_bus.reset();
                QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // The app takes a dialog away without waiting for the portal's reply, so the Close reaches
    // the portal a moment later: this waits (a few seconds at most) until `expected` have come.
    qsizetype closedRequests(qsizetype expected)
    {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(script.mutex);
                if (script.closedRequests.size() >= expected)
                    break;
            }
            QThread::msleep(25);
        }
        std::lock_guard lock(script.mutex);
        return script.closedRequests.size();
    }

    // The desktop ends a session (the user stopped it from the desktop's indicator).
    void closeSession(const QString& session)
    {
        {
            std::lock_guard lock(script.mutex);
            script.sessions.removeAll(session);
        }
        QMetaObject::invokeMethod(
            m_root,
            [this, session] {
                QDBusMessage closed = QDBusMessage::createSignal(
                    session, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"));
                closed << QVariantMap();
                m_bus->send(closed);
            },
            Qt::BlockingQueuedConnection);
    }
    // The user answers the question left open.
    void answerPendingStart(uint code)
    {
        QMetaObject::invokeMethod(
            m_root,
            [this, code] {
                std::lock_guard lock(script.mutex);
                m_remoteDesktop->respond(script.pendingCaller, script.pendingStart, code, script.pendingResults);
            },
            Qt::BlockingQueuedConnection);
    }
    QString lastSession()
    {
        std::lock_guard lock(script.mutex);
        return script.sessions.value(script.sessions.size() - 1);
    }

    PortalScript script;

private:
    QThread m_thread;
    QObject* m_root = nullptr;
    FakeRequest* m_request = nullptr;
    FakeRemoteDesktop* m_remoteDesktop = nullptr;
    std::unique_ptr<QDBusConnection> m_bus;
};

PortalKeyPoster::Options options(std::chrono::milliseconds consentTimeout = std::chrono::seconds(5))
{
    PortalKeyPoster::Options options;
    options.callTimeout = std::chrono::seconds(5);
    options.consentTimeout = consentTimeout;
    return options;
}

const QString kTokenKey = QStringLiteral("remoteDesktop.restoreToken");

TEST(PortalKeyPoster, RestoreTokenIsKeptWithTheAppsStateAndSpendsTheNextConsent)
{
    FakePortal portal;
    MemoryDefaults stored;
    {
        PortalKeyPoster first(&stored, options());
        ASSERT_TRUE(first.requestConsent()) << first.failureReason().toStdString();
        EXPECT_FALSE(first.lastStartUsedToken());
    }
    EXPECT_EQ(stored.string(kTokenKey).value_or(QString()).toStdString(), "token-1");

    portal.script.tokenToHandOut = QStringLiteral("token-2");
    PortalKeyPoster second(&stored, options());
    ASSERT_TRUE(second.requestConsent()) << second.failureReason().toStdString();
    EXPECT_TRUE(second.lastStartUsedToken());
    // Tokens are single-use: the new one replaces the spent one.
    EXPECT_EQ(stored.string(kTokenKey).value_or(QString()).toStdString(), "token-2");

    std::lock_guard lock(portal.script.mutex);
    ASSERT_EQ(portal.script.selectOptions.size(), 2);
    const QVariantMap& firstSelect = portal.script.selectOptions[0];
    const QVariantMap& secondSelect = portal.script.selectOptions[1];
    EXPECT_EQ(firstSelect.value(QStringLiteral("types")).toUInt(), 1u) << "the keyboard alone";
    EXPECT_EQ(firstSelect.value(QStringLiteral("persist_mode")).toUInt(), 2u);
    EXPECT_FALSE(firstSelect.contains(QStringLiteral("restore_token")));
    EXPECT_EQ(secondSelect.value(QStringLiteral("restore_token")).toString().toStdString(), "token-1");
    EXPECT_EQ(secondSelect.value(QStringLiteral("persist_mode")).toUInt(), 2u);
}

TEST(PortalKeyPoster, PortalOfTheFirstVersionIsSentNoPersistenceOptions)
{
    FakePortal portal;
    portal.script.version = 1;
    portal.script.tokenToHandOut.clear();
    MemoryDefaults stored;
    stored.setString(kTokenKey, QStringLiteral("left from another desktop"));
    PortalKeyPoster keys(&stored, options());
    ASSERT_TRUE(keys.requestConsent()) << keys.failureReason().toStdString();
    EXPECT_FALSE(keys.lastStartUsedToken());
    std::lock_guard lock(portal.script.mutex);
    ASSERT_EQ(portal.script.selectOptions.size(), 1);
    EXPECT_FALSE(portal.script.selectOptions[0].contains(QStringLiteral("persist_mode")));
    EXPECT_FALSE(portal.script.selectOptions[0].contains(QStringLiteral("restore_token")));
}

TEST(PortalKeyPoster, StartThatGivesNoKeyboardFailsWithItsReason)
{
    struct Case {
        const char* what;
        int startAnswer;
        uint grantedDevices;
        PortalKeyPoster::Failure failure;
    };
    const Case cases[] = {
        {"the user refused", 1, 1, PortalKeyPoster::Failure::refused},
        {"the portal failed", 2, 1, PortalKeyPoster::Failure::error},
        {"granted without a keyboard", 0, 2, PortalKeyPoster::Failure::refused},
        {"nobody answered", -1, 1, PortalKeyPoster::Failure::timedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePortal portal;
        portal.script.startAnswer = c.startAnswer;
        portal.script.grantedDevices = c.grantedDevices;
        MemoryDefaults stored;
        PortalKeyPoster keys(&stored, options(std::chrono::milliseconds(500)));
        EXPECT_FALSE(keys.requestConsent());
        EXPECT_FALSE(keys.hasSession());
        EXPECT_EQ(keys.failure(), c.failure);
        EXPECT_FALSE(keys.failureReason().isEmpty());
        EXPECT_FALSE(stored.string(kTokenKey).has_value());
        if (c.startAnswer < 0) {
            // The dialog nobody waits for any more is taken away.
            EXPECT_EQ(portal.closedRequests(1), 1);
        }
    }
}

TEST(PortalKeyPoster, NoKeyboardOnOfferIsUnavailable)
{
    FakePortal portal;
    portal.script.deviceTypes = 2; // pointer only
    EXPECT_FALSE(PortalKeyPoster::isAvailable());
    PortalKeyPoster keys(nullptr, options());
    EXPECT_FALSE(keys.requestConsent());
    EXPECT_EQ(keys.failure(), PortalKeyPoster::Failure::unavailable);
    portal.script.deviceTypes = 1;
    EXPECT_TRUE(PortalKeyPoster::isAvailable());
}

// Quitting while the desktop still has the question: whether its consent dialog waits for the user
// or the portal has not even answered the call that makes the session, the wait ends now, not
// after the minutes a user is given to answer or the call's own time-out, and nothing new is asked.
TEST(PortalKeyPoster, AbandonedWaitEndsAnUnansweredConsentAtOnce)
{
    struct Case {
        const char* name;
        bool createSessionHangs;
        int PortalScript::*reached;
        bool dialogShown;
    };
    const Case cases[] = {
        {"the consent dialog waits for the user", false, &PortalScript::starts, true},
        {"the portal never replies to CreateSession", true, &PortalScript::createSessionCalls, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePortal portal;
        portal.script.startAnswer = -1;
        portal.script.createSessionHangs = c.createSessionHangs;
        // Both waits are far longer than the test is given: only the quit can end them.
        PortalKeyPoster::Options longWaits = options(std::chrono::seconds(60));
        longWaits.callTimeout = std::chrono::seconds(60);
        PortalKeyPoster poster(nullptr, longWaits);
        const auto reached = [&] {
            std::lock_guard lock(portal.script.mutex);
            return portal.script.*c.reached == 1;
        };
        // The quit comes from another thread while this one waits for the answer.
        std::unique_ptr<QThread> quitter(QThread::create([&] {
            for (int i = 0; i < 400 && !reached(); ++i)
                QThread::msleep(25);
            poster.abandonWaiting();
        }));
        quitter->start();
        EXPECT_FALSE(poster.requestConsent());
        ASSERT_TRUE(quitter->wait(20000));
        EXPECT_TRUE(reached());
        EXPECT_EQ(poster.failureReason(), QStringLiteral("Quillsay is quitting: the question was withdrawn"))
            << "the wait ended otherwise: " << poster.failureReason().toStdString();
        if (c.dialogShown) {
            EXPECT_EQ(portal.closedRequests(1), 1) << "the dialog was left on the screen";
        }

        EXPECT_FALSE(poster.requestConsent());
        std::lock_guard lock(portal.script.mutex);
        EXPECT_EQ(portal.script.starts, c.dialogShown ? 1 : 0) << "a new question was asked while quitting";
        EXPECT_EQ(portal.script.createSessionCalls, 1) << "a new session was asked for while quitting";
    }
}

// At the app's start the question is asked from a worker thread while the main thread is still
// building the app, before its event loop runs; the desktop answers within milliseconds. That
// answer must reach the asking thread then, not after the main thread's loop has started.
TEST(PortalKeyPoster, AnswerReachesAWorkerThreadBeforeTheMainLoopRuns)
{
    FakePortal portal;
    portal.script.startDelayMs = 26;
    PortalKeyPoster poster(nullptr, options());
    std::atomic<int> allowed{-1};
    std::unique_ptr<QThread> asker(QThread::create([&] { allowed = poster.requestConsent() ? 1 : 0; }));
    asker->start();
    // This thread blocks here, as the app's start does, and runs no event loop meanwhile.
    ASSERT_TRUE(asker->wait(30000));
    EXPECT_EQ(allowed.load(), 1) << poster.failureReason().toStdString();
    EXPECT_TRUE(poster.hasSession());
}

// The desktop's dialog is on the screen and the user has not answered it: a paste does not wait for
// the answer (it fails, and the text stays with the user), the question stays open, and once the
// user allows, the next paste goes through the session that answer brought.
TEST(PortalKeyPoster, PasteDoesNotWaitForAnUnansweredQuestionAndGoesThroughOnceAllowed)
{
    FakePortal portal;
    portal.script.startAnswer = -1;
    PortalKeyPoster poster(nullptr, options(std::chrono::seconds(60)));
    const auto asked = [&] {
        std::lock_guard lock(portal.script.mutex);
        return portal.script.starts;
    };
    // Asked at the start, from a worker thread, as the app does.
    std::atomic<int> allowed{-1};
    std::unique_ptr<QThread> asker(QThread::create([&] { allowed = poster.requestConsent() ? 1 : 0; }));
    asker->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked() == 1; }, 10000));
    ASSERT_TRUE(poster.isAsking());

    EXPECT_FALSE(poster.post(KeyEventPoster::Key::shortcutModifier, true));
    EXPECT_TRUE(poster.isAsking()) << "the paste waited for the question to end";
    EXPECT_TRUE(asker->isRunning());
    EXPECT_EQ(asked(), 1) << "the paste asked a second question";
    {
        std::lock_guard lock(portal.script.mutex);
        EXPECT_TRUE(portal.script.closedRequests.isEmpty()) << "the paste took the question off the screen";
        EXPECT_TRUE(portal.script.keysyms.isEmpty());
    }

    portal.answerPendingStart(0);
    ASSERT_TRUE(asker->wait(10000));
    EXPECT_EQ(allowed.load(), 1) << poster.failureReason().toStdString();
    EXPECT_FALSE(poster.isAsking());
    EXPECT_TRUE(poster.post(KeyEventPoster::Key::v, true));
    EXPECT_TRUE(poster.post(KeyEventPoster::Key::v, false));
    std::lock_guard lock(portal.script.mutex);
    EXPECT_EQ(portal.script.keysyms, (QList<int>{0x76, -0x76}));
    EXPECT_EQ(portal.script.starts, 1);
}

TEST(PortalKeyPoster, RefusalStandsUntilTheUserAsksAgain)
{
    FakePortal portal;
    portal.script.startAnswer = 1;
    PortalKeyPoster keys(nullptr, options());
    EXPECT_FALSE(keys.post(KeyEventPoster::Key::shortcutModifier, true));
    EXPECT_FALSE(keys.post(KeyEventPoster::Key::shortcutModifier, true));
    {
        std::lock_guard lock(portal.script.mutex);
        EXPECT_EQ(portal.script.starts, 1) << "one question, not one per paste";
    }
    portal.script.startAnswer = 0;
    EXPECT_TRUE(keys.requestConsent());
    EXPECT_TRUE(keys.post(KeyEventPoster::Key::shortcutModifier, true));
}

TEST(PortalKeyPoster, SessionEndedByTheDesktopIsMadeAgainForTheNextChord)
{
    FakePortal portal;
    PortalKeyPoster keys(nullptr, options());
    ASSERT_TRUE(keys.requestConsent());
    const QString first = portal.lastSession();
    QSignalSpy closed(&keys, &PortalKeyPoster::sessionClosed);
    portal.closeSession(first);
    ASSERT_TRUE(closed.wait(5000));
    EXPECT_FALSE(keys.hasSession());
    EXPECT_EQ(keys.failure(), PortalKeyPoster::Failure::closed);

    EXPECT_TRUE(keys.post(KeyEventPoster::Key::v, true));
    EXPECT_TRUE(keys.hasSession());
    EXPECT_NE(portal.lastSession(), first);
    std::lock_guard lock(portal.script.mutex);
    EXPECT_EQ(portal.script.keysyms.value(portal.script.keysyms.size() - 1), 0x76);
}

TEST(PortalKeyPoster, ChordGoesAsKeysymsAfterTheModifierReleases)
{
    FakePortal portal;
    PortalKeyPoster keys(nullptr, options());
    ASSERT_TRUE(keys.requestConsent());
    keys.releaseHeldModifiers();
    {
        std::lock_guard lock(portal.script.mutex);
        // Alt and Shift go up before anything goes down.
        EXPECT_TRUE(portal.script.keysyms.contains(-0xffe9)) << "Alt_L released";
        EXPECT_TRUE(portal.script.keysyms.contains(-0xffe1)) << "Shift_L released";
        for (int keysym : portal.script.keysyms)
            EXPECT_LT(keysym, 0);
        portal.script.keysyms.clear();
    }
    for (auto [key, down] : {std::pair{KeyEventPoster::Key::shortcutModifier, true}, {KeyEventPoster::Key::shift, true},
                             {KeyEventPoster::Key::v, true}, {KeyEventPoster::Key::v, false},
                             {KeyEventPoster::Key::shift, false}, {KeyEventPoster::Key::shortcutModifier, false}})
        ASSERT_TRUE(keys.post(key, down));
    std::lock_guard lock(portal.script.mutex);
    EXPECT_EQ(portal.script.keysyms, (QList<int>{0xffe3, 0xffe1, 0x76, -0x76, -0xffe1, -0xffe3}));
}

} // namespace
} // namespace quillsay::wayland

int main(int argc, char** argv)
{
    // A private session bus, so the stand-in portal is the only one.
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                              QStringLiteral("--print-address=1"), QStringLiteral("--address=unix:tmpdir=/tmp")});
    if (!bus.waitForStarted(5000) || !bus.waitForReadyRead(5000))
        return 1;
    quillsay::wayland::g_busAddress = QString::fromUtf8(bus.readLine()).trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", quillsay::wayland::g_busAddress.toUtf8());
    int status = 0;
    {
        QCoreApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    bus.terminate();
    bus.waitForFinished(3000);
    return status;
}

#include "PortalKeyPosterTest.moc"
