#include "platform/wayland/PortalHotKeyRegistrar.h"

#include "hotkey/KeyCombo.h"
#include "platform/xkb/KeySyms.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QKeySequence>

#include <xkbcommon/xkbcommon.h>

namespace quillsay::wayland {

namespace {

// KDE's shortcut service answers from memory; this only bounds one that hangs.
constexpr int kShortcutServiceTimeoutMs = 3000;

// KDE Plasma 5.27's portal describes the key it asked its shortcut service for, bound or not:
// when another program holds the key the service binds nothing, yet the portal reports the key.
// Where that service runs, it is asked who holds the key. Answers the holder's name when it is
// not our session's shortcut; nothing when it is ours or nobody can tell.
std::optional<QString> otherHolderInKde(const QString& trigger, const QString& token, const QString& shortcutId)
{
    const QString service = QStringLiteral("org.kde.kglobalaccel");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (trigger.isEmpty() || !bus.interface() || !bus.interface()->isServiceRegistered(service))
        return std::nullopt;
    // The first key when the desktop bound several ("Ctrl+Alt+D, Meta+D").
    const QKeySequence sequence =
        QKeySequence::fromString(trigger.section(QStringLiteral(", "), 0, 0), QKeySequence::NativeText);
    if (sequence.isEmpty())
        return std::nullopt;
    QDBusMessage ask = QDBusMessage::createMethodCall(service, QStringLiteral("/kglobalaccel"),
                                                      QStringLiteral("org.kde.KGlobalAccel"), QStringLiteral("action"));
    ask.setArguments({sequence[0].toCombined()});
    const QDBusMessage reply = bus.call(ask, QDBus::Block, kShortcutServiceTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    // [component, action, component's friendly name, action's friendly name]. KDE names the
    // component after the app id the portal found (if any) followed by the session token.
    const QStringList holder = reply.arguments().constFirst().toStringList();
    if (holder.size() < 2)
        return std::nullopt; // nobody holds it: nothing to say against the portal
    if (holder.at(0).endsWith(token) && holder.at(1) == shortcutId)
        return std::nullopt;
    return holder.value(2, holder.at(0));
}

} // namespace

PortalHotKeyRegistrar::PortalHotKeyRegistrar(GlobalShortcutsSession::Options options, QString token, QObject* parent)
    : QObject(parent), m_session(options), m_token(std::move(token))
{
    connect(&m_session, &GlobalShortcutsSession::activated, this, [this](const QString& id) {
        if (id == shortcutId)
            deliver(Phase::pressed);
    });
    connect(&m_session, &GlobalShortcutsSession::deactivated, this, [this](const QString& id) {
        if (id == shortcutId)
            deliver(Phase::released);
    });
    connect(&m_session, &GlobalShortcutsSession::shortcutsChanged, this, &PortalHotKeyRegistrar::shortcutsChanged);
}

PortalHotKeyRegistrar::~PortalHotKeyRegistrar() = default;

bool PortalHotKeyRegistrar::isAvailable(std::chrono::milliseconds timeout)
{
    return GlobalShortcutsSession::portalVersion(timeout).has_value();
}

QString PortalHotKeyRegistrar::triggerFor(const KeyCombo& combo)
{
    const std::uint32_t keysym = xkb::keysymFor(combo.key());
    char name[64] = {};
    if (!keysym || xkb_keysym_get_name(keysym, name, sizeof name) <= 0)
        return {};
    QString trigger;
    const std::pair<std::uint32_t, const char*> modifiers[] = {
        {ModifierFlags::control, "CTRL+"},
        {ModifierFlags::option, "ALT+"},
        {ModifierFlags::shift, "SHIFT+"},
        {ModifierFlags::command, "LOGO+"},
    };
    for (const auto& [flag, text] : modifiers) {
        if (combo.modifiers().contains(flag))
            trigger += QLatin1String(text);
    }
    return trigger + QString::fromLatin1(name);
}

QString PortalHotKeyRegistrar::boundTrigger() const
{
    const std::optional<PortalShortcut> shortcut = m_session.shortcut(shortcutId);
    return shortcut ? shortcut->triggerDescription() : QString();
}

namespace {

PortalShortcuts shortcutsFor(const QString& trigger)
{
    return {{PortalHotKeyRegistrar::shortcutId,
             {{QStringLiteral("description"), QStringLiteral("Start or stop a dictation")},
              {QStringLiteral("preferred_trigger"), trigger}}}};
}

} // namespace

bool PortalHotKeyRegistrar::open(const KeyCombo& combo)
{
    if (m_session.isOpen())
        return true;
    const QString trigger = triggerFor(combo);
    if (trigger.isEmpty())
        return false;
    const PortalShortcuts shortcuts = shortcutsFor(trigger);
    if (!m_session.open(m_token, shortcuts))
        return false;
    // A desktop that binds in CreateSession lists the shortcut in its answer (with no key when
    // another program holds it: asking again would only open its settings at each start).
    if (!m_session.shortcut(shortcutId) && !m_session.bind(shortcuts)) {
        m_session.close();
        return false;
    }
    m_offeredTrigger = trigger;
    return true;
}

void PortalHotKeyRegistrar::openLater(const KeyCombo& combo)
{
    if (m_session.isOpen()) {
        emit ready(true);
        return;
    }
    const QString trigger = triggerFor(combo);
    if (trigger.isEmpty()) {
        emit ready(false);
        return;
    }
    const PortalShortcuts shortcuts = shortcutsFor(trigger);
    // One answer per openLater(): the connection goes with it.
    auto* once = new QObject(this);
    connect(&m_session, &GlobalShortcutsSession::opened, once, [this, once, trigger, shortcuts](bool success) {
        once->deleteLater();
        if (!success) {
            emit ready(false);
            return;
        }
        // As open() does: a desktop that binds in CreateSession lists the shortcut in its answer.
        if (m_session.shortcut(shortcutId)) {
            m_offeredTrigger = trigger;
            emit ready(true);
            return;
        }
        m_session.bindLater(shortcuts, [this, trigger](bool bound) {
            if (!bound) {
                m_session.close();
                emit ready(false);
                return;
            }
            m_offeredTrigger = trigger;
            emit ready(true);
        });
    });
    m_session.openLater(m_token, shortcuts);
}

HotKeyRegistrar::Registration PortalHotKeyRegistrar::registerGlobalShortcut(const QString& name, Key key,
                                                                            ModifierFlags modifiers)
{
    Registration result;
    const KeyCombo combo(key, modifiers);
    const QString trigger = triggerFor(combo);
    if (trigger.isEmpty()) {
        result.failure = Failure::keyNotAvailable;
        result.message = QStringLiteral("the key has no name the desktop knows");
        return result;
    }
    if (m_session.isOpening()) {
        result.failure = Failure::unavailable;
        result.message = QStringLiteral("the desktop's GlobalShortcuts portal has not answered yet");
        return result;
    }
    if (!m_session.isOpen()) {
        if (!open(combo)) {
            result.failure = Failure::unavailable;
            result.message = m_session.failureReason();
            return result;
        }
    } else if (trigger != m_offeredTrigger) {
        // The user picked another combination in Quillsay: the desktop is asked to bind it.
        // What it binds is reported either way; a refusal keeps the key bound before.
        m_session.bind(shortcutsFor(trigger));
    }
    m_offeredTrigger = trigger;
    m_lastBoundTrigger = boundTrigger();
    if (m_lastBoundTrigger.isEmpty()) {
        result.failure = Failure::takenByAnotherApplication;
        result.message = QStringLiteral("the desktop bound no key to the shortcut (another program may hold it)");
        return result;
    }
    if (const std::optional<QString> holder = otherHolderInKde(m_lastBoundTrigger, m_token, shortcutId)) {
        result.failure = Failure::takenByAnotherApplication;
        result.message = QStringLiteral("%1 already holds %2").arg(*holder, m_lastBoundTrigger);
        m_lastBoundTrigger.clear();
        return result;
    }
    result.boundTrigger = m_lastBoundTrigger;
    std::erase(m_names, name);
    m_names.push_back(name);
    return result;
}

void PortalHotKeyRegistrar::unregisterGlobalShortcut(const QString& name)
{
    // The session and its shortcut stay for the life of the app: with no registration left a
    // press only finds nobody to tell.
    std::erase(m_names, name);
}

bool PortalHotKeyRegistrar::installEventHandler(EventHandler handler)
{
    m_handler = std::move(handler);
    return true;
}

void PortalHotKeyRegistrar::installTriggerChangedHandler(TriggerChangedHandler handler)
{
    m_triggerChanged = std::move(handler);
}

void PortalHotKeyRegistrar::deliver(Phase phase)
{
    if (phase == Phase::released) {
        m_desktopReportsReleases = true;
        m_down = false;
    } else {
        if (m_down && m_desktopReportsReleases)
            return; // the key repeating while held
        m_down = true;
    }
    if (m_names.empty() || !m_handler)
        return;
    EventHandler handler = m_handler; // the handler may register or unregister hot keys
    handler(m_names.back(), phase);
}

void PortalHotKeyRegistrar::shortcutsChanged()
{
    const QString trigger = boundTrigger();
    if (trigger == m_lastBoundTrigger)
        return;
    m_lastBoundTrigger = trigger;
    if (m_names.empty() || !m_triggerChanged)
        return;
    TriggerChangedHandler handler = m_triggerChanged;
    handler(m_names.back(), trigger);
}

} // namespace quillsay::wayland
