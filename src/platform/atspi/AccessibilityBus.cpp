/*
 * Reads and sets the accessibility switch through blocking session-bus calls, each limited by the
 * configured time-out. The two reads first ask the bus daemon whether "org.a11y.Bus" has an owner
 * and give up if not; only setEnabled sends to the launcher without that check. isReachable also
 * asks the launcher for the accessibility bus address and tries a private connection to it.
 */
#include "platform/atspi/AccessibilityBus.h"

#include <QAtomicInteger>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace quillsay::atspi {
namespace {

const QString launcherService = QStringLiteral("org.a11y.Bus");
const QString launcherPath = QStringLiteral("/org/a11y/bus");
const QString statusInterface = QStringLiteral("org.a11y.Status");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// A missing session bus becomes an error reply, so callers only check the reply type and never
// block on a disconnected connection.
QDBusMessage call(const QDBusMessage& message, int timeout)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return QDBusMessage::createError(QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
                                         QStringLiteral("no session bus"));
    return bus.call(message, QDBus::Block, timeout);
}

} // namespace

bool AccessibilityBus::launcherIsRunning() const
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    message << launcherService;
    const QDBusMessage reply = call(message, m_timeout);
    // NameHasOwner answers with one Boolean; an error or an empty reply counts as not running.
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().first().toBool();
}

bool AccessibilityBus::isReachable() const
{
    // Asking an unowned name would start a launcher through D-Bus activation: look first.
    if (!launcherIsRunning())
        return false;
    QDBusMessage message =
        QDBusMessage::createMethodCall(launcherService, launcherPath, launcherService, QStringLiteral("GetAddress"));
    // The name can lose its owner after the check; with auto-start off the call then fails instead
    // of starting a launcher.
    message.setAutoStartService(false);
    const QDBusMessage reply = call(message, m_timeout);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    const QString address = reply.arguments().first().toString();
    if (address.isEmpty())
        return false;
    // Each probe gets its own connection name, "quillsay-a11y-check-0", then "-1" and so on, so
    // repeated or concurrent checks never share a named connection; the connection is dropped
    // right after the test.
    static QAtomicInteger<int> serial;
    const QString name = QStringLiteral("quillsay-a11y-check-%1").arg(serial.fetchAndAddRelaxed(1));
    const bool connected = QDBusConnection::connectToBus(address, name).isConnected();
    QDBusConnection::disconnectFromBus(name);
    return connected;
}

std::optional<bool> AccessibilityBus::isEnabled() const
{
    if (!launcherIsRunning())
        return std::nullopt;
    QDBusMessage message = QDBusMessage::createMethodCall(launcherService, launcherPath, propertiesInterface,
                                                          QStringLiteral("Get"));
    message << statusInterface << QStringLiteral("IsEnabled");
    message.setAutoStartService(false);
    const QDBusMessage reply = call(message, m_timeout);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    // Properties.Get wraps the value in a variant; anything but a Boolean inside counts as
    // unreadable.
    const QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
    if (value.typeId() != QMetaType::Bool)
        return std::nullopt;
    return value.toBool();
}

QString AccessibilityBus::setEnabled(bool enabled) const
{
    QDBusMessage message = QDBusMessage::createMethodCall(launcherService, launcherPath, propertiesInterface,
                                                          QStringLiteral("Set"));
    message << statusInterface << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(enabled));
    const QDBusMessage reply = call(message, m_timeout);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return {};
    // The readable message comes first; the error name is used only when the message is empty.
    return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
}

} // namespace quillsay::atspi
