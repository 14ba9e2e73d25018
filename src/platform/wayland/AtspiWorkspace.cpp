#include "platform/wayland/AtspiWorkspace.h"


#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QUuid>

#include <atspi/atspi-constants.h>

#include <mutex>

namespace quillsay::wayland {
namespace {

const QString registryService = QStringLiteral("org.a11y.atspi.Registry");
const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
const QString windowEvents = QStringLiteral("org.a11y.atspi.Event.Window");

// Windows of an application past this many are not looked at (a toolkit lists its menus and
// tooltips as top-level windows too; the active one comes early).
constexpr int windowsPerApplication = 64;

bool hasState(const QList<uint>& words, AtspiStateType state)
{
    const int word = int(state) / 32;
    return word < words.size() && (words[word] & (1u << (int(state) % 32))) != 0;
}

// The accessibility bus of the session, read over D-Bus directly. libatspi keeps one connection
// per process, which the accessibility seam already drives from a thread of its own; a second
// user of it on other threads would take that thread's replies. Every call has a short time-out
// and an application that lets one run out is skipped for a while, so a hung application costs
// the caller little.
class AccessibilityBusWindows final : public QObject, public ActiveWindowSource {
    Q_OBJECT

public:
    static constexpr int callTimeoutMs = 250;
    static constexpr int hungPauseMs = 5000;

    explicit AccessibilityBusWindows(const QString& address)
        : m_bus(QDBusConnection::connectToBus(address,
                                              QStringLiteral("quillsay-workspace-") + QUuid::createUuid().toString(QUuid::Id128)))
    {
    }

    ~AccessibilityBusWindows() override
    {
        const QString name = m_bus.name();
        m_bus = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(name);
    }

    bool isConnected() const { return m_bus.isConnected(); }

    // Asks the toolkits for window activations (they send only the events someone listens to),
    // and reports each as changed().
    void listen()
    {
        for (const QString& member : {QStringLiteral("Activate"), QStringLiteral("Deactivate")}) {
            m_bus.connect(QString(), QString(), windowEvents, member, this, SLOT(onWindowEvent(QDBusMessage)));
            const QString event = QStringLiteral("window:") + member.toLower();
            QDBusMessage registration = QDBusMessage::createMethodCall(
                registryService, QStringLiteral("/org/a11y/atspi/registry"), QStringLiteral("org.a11y.atspi.Registry"),
                QStringLiteral("RegisterEvent"));
            registration << event << QStringList() << QString();
            if (m_bus.call(registration, QDBus::Block, 2000).type() == QDBusMessage::ErrorMessage) {
                // Registries before the properties argument take the event alone.
                QDBusMessage older = QDBusMessage::createMethodCall(
                    registryService, QStringLiteral("/org/a11y/atspi/registry"),
                    QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("RegisterEvent"));
                older << event;
                m_bus.call(older, QDBus::Block, 2000);
            }
        }
    }

    std::optional<AccessibleWindow> activeWindow() override
    {
        std::lock_guard lock(m_mutex);
        // The window that was active last time usually still is: one call instead of a search.
        if (m_lastActive && isActive(m_lastActive->busName, m_lastActive->path))
            return m_lastActive;
        m_lastActive.reset();
        const QList<Reference> applications = children(registryService, rootPath);
        // The newest applications come last; they are the likeliest to be in front.
        for (qsizetype a = applications.size() - 1; a >= 0; --a) {
            const Reference& application = applications[a];
            if (isPaused(application.busName))
                continue;
            const std::optional<std::int64_t> process = processOf(application.busName);
            // Quillsay's own windows: a call into this very process could wait on its main thread.
            if (!process || *process == QCoreApplication::applicationPid())
                continue;
            const QList<Reference> windows = children(application.busName, application.path);
            for (qsizetype w = 0; w < windows.size() && w < windowsPerApplication; ++w) {
                if (isPaused(application.busName))
                    break;
                if (!isActive(windows[w].busName, windows[w].path))
                    continue;
                AccessibleWindow found;
                found.busName = windows[w].busName;
                found.path = windows[w].path;
                found.processId = *process;
                found.applicationName = name(application.busName, application.path);
                m_lastActive = found;
                return found;
            }
        }
        return std::nullopt;
    }

signals:
    void changed();

private slots:
    void onWindowEvent(const QDBusMessage&) { emit changed(); }

private:
    struct Reference {
        QString busName;
        QString path;
    };

    QDBusMessage call(const QString& service, const QString& path, const QString& interface, const QString& method,
                      const QList<QVariant>& arguments = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        QElapsedTimer timer;
        timer.start();
        const QDBusMessage reply = m_bus.call(message, QDBus::Block, callTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply"))
            m_pausedUntil.insert(service, QDateTime::currentMSecsSinceEpoch() + hungPauseMs);
        return reply;
    }

    bool isPaused(const QString& service)
    {
        const auto until = m_pausedUntil.constFind(service);
        if (until == m_pausedUntil.constEnd())
            return false;
        if (*until > QDateTime::currentMSecsSinceEpoch())
            return true;
        m_pausedUntil.erase(until);
        return false;
    }

    QList<Reference> children(const QString& service, const QString& path)
    {
        QList<Reference> result;
        const QDBusMessage reply = call(service, path, accessibleInterface, QStringLiteral("GetChildren"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return result;
        const QDBusArgument argument = reply.arguments().first().value<QDBusArgument>();
        if (argument.currentType() != QDBusArgument::ArrayType)
            return result;
        argument.beginArray();
        while (!argument.atEnd()) {
            Reference child;
            QDBusObjectPath childPath;
            argument.beginStructure();
            argument >> child.busName >> childPath;
            argument.endStructure();
            child.path = childPath.path();
            result.push_back(child);
        }
        argument.endArray();
        return result;
    }

    bool isActive(const QString& service, const QString& path)
    {
        const QDBusMessage reply = call(service, path, accessibleInterface, QStringLiteral("GetState"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return false;
        const QList<uint> words = qdbus_cast<QList<uint>>(reply.arguments().first());
        return hasState(words, ATSPI_STATE_ACTIVE) && !hasState(words, ATSPI_STATE_DEFUNCT);
    }

    QString name(const QString& service, const QString& path)
    {
        const QDBusMessage reply = call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                        {accessibleInterface, QStringLiteral("Name")});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return qdbus_cast<QDBusVariant>(reply.arguments().first()).variant().toString();
    }

    // The process behind a connection, as the bus itself knows it (never asked of the application).
    std::optional<std::int64_t> processOf(const QString& service)
    {
        if (const auto known = m_processes.constFind(service); known != m_processes.constEnd())
            return *known;
        const QDBusReply<uint> reply = m_bus.interface()->servicePid(service);
        if (!reply.isValid())
            return std::nullopt;
        m_processes.insert(service, reply.value());
        return reply.value();
    }

    QDBusConnection m_bus;
    std::mutex m_mutex;
    std::optional<AccessibleWindow> m_lastActive;
    QHash<QString, std::int64_t> m_processes; // unique connection names are never reused
    QHash<QString, qint64> m_pausedUntil;
};

// The address of the session's accessibility bus, when its launcher runs. Never starts one: that
// is the desktop's business (or the Permissions page's).
std::optional<QString> accessibilityBusAddress()
{
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected() || !session.interface())
        return std::nullopt;
    const QDBusReply<bool> running = session.interface()->isServiceRegistered(QStringLiteral("org.a11y.Bus"));
    if (!running.isValid() || !running.value())
        return std::nullopt;
    const QDBusMessage reply = session.call(
        QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
        QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QString address = reply.arguments().first().toString();
    if (address.isEmpty())
        return std::nullopt;
    return address;
}

} // namespace

AtspiWorkspace::AtspiWorkspace(std::unique_ptr<ActiveWindowSource> windows, std::unique_ptr<Workspace> xWindows,
                               QObject* parent)
    : QObject(parent), m_windows(std::move(windows)), m_xWindows(std::move(xWindows))
{
}

AtspiWorkspace::~AtspiWorkspace() = default;

std::unique_ptr<AtspiWorkspace> AtspiWorkspace::create(std::unique_ptr<Workspace> xWindows, QObject* parent)
{
    const std::optional<QString> address = accessibilityBusAddress();
    if (!address)
        return nullptr;
    auto windows = std::make_unique<AccessibilityBusWindows>(*address);
    if (!windows->isConnected())
        return nullptr;
    AccessibilityBusWindows* events = windows.get();
    auto workspace = std::make_unique<AtspiWorkspace>(std::move(windows), std::move(xWindows), parent);
    connect(events, &AccessibilityBusWindows::changed, workspace.get(), &AtspiWorkspace::activeWindowMayHaveChanged);
    events->listen();
    workspace->activeWindowMayHaveChanged();
    return workspace;
}

std::uint64_t AtspiWorkspace::windowIdentity(const AccessibleWindow& window)
{
    const QByteArray digest = QCryptographicHash::hash((window.busName + QLatin1Char('\n') + window.path).toUtf8(),
                                                       QCryptographicHash::Sha256);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | std::uint8_t(digest[i]);
    // The top bit marks an accessible window; X window ids never reach it.
    return value | (std::uint64_t(1) << 63);
}

std::optional<RunningApplication> AtspiWorkspace::frontmostApplication()
{
    const std::optional<AccessibleWindow> accessible = m_windows->activeWindow();
    const std::optional<RunningApplication> x = m_xWindows ? m_xWindows->frontmostApplication() : std::nullopt;
    // XWayland names its active window only while an X window is in front (it clears the hint
    // when a native window takes over). Its record has the class names and can be brought back,
    // so it wins whenever the bus agrees or knows of nothing; when the two disagree, the hint is
    // the one left behind.
    if (x && (!accessible || accessible->processId == x->processIdentifier))
        return x;
    if (!accessible)
        return std::nullopt;
    RunningApplication application;
    application.localizedName = accessible->applicationName;
    application.bundleIdentifier = accessible->applicationName;
    application.processIdentifier = accessible->processId;
    application.windowId = windowIdentity(*accessible);
    // A native window has no X class names.
    return application;
}

std::optional<qint64> AtspiWorkspace::frontmostProcess()
{
    const auto frontmost = frontmostApplication();
    return frontmost ? std::optional<qint64>(frontmost->processIdentifier) : std::nullopt;
}

bool AtspiWorkspace::activate(const RunningApplication& application)
{
    const bool accessibleWindow = (application.windowId >> 63) != 0;
    if (application.windowId != 0 && !accessibleWindow)
        return m_xWindows && m_xWindows->activate(application);
    // Wayland lets no client raise another client's window or give it the keyboard: a compositor
    // honours an activation only with a token that the focused client hands out (xdg-activation),
    // and the application of the dictation is not asking. So the window counts as brought back
    // only if it still is the active one. Otherwise the caller must not send keys at all, since
    // they would reach whichever window has the keyboard now; it shows the text instead.
    const std::optional<AccessibleWindow> active = m_windows->activeWindow();
    if (accessibleWindow)
        return active && windowIdentity(*active) == application.windowId;
    // No window known, only the process.
    const std::optional<RunningApplication> frontmost = frontmostApplication();
    return application.processIdentifier != 0 && frontmost
           && frontmost->processIdentifier == application.processIdentifier;
}

bool AtspiWorkspace::openURL(const QUrl& url) { return QDesktopServices::openUrl(url); }

void AtspiWorkspace::activeWindowMayHaveChanged()
{
    const std::optional<RunningApplication> frontmost = frontmostApplication();
    const std::optional<std::int64_t> process =
        frontmost ? std::optional<std::int64_t>(frontmost->processIdentifier) : std::nullopt;
    if (m_knowsLast && process == m_lastProcess)
        return;
    const bool first = !m_knowsLast;
    m_knowsLast = true;
    m_lastProcess = process;
    if (!first)
        emit activeApplicationChanged();
}

} // namespace quillsay::wayland

#include "AtspiWorkspace.moc"
