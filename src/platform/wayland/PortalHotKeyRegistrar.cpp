#include "platform/wayland/PortalHotKeyRegistrar.h"

#include "hotkey/KeyCombo.h"
#include "platform/x11/KeySyms.h"

#include <xkbcommon/xkbcommon.h>

namespace quillsay::wayland {

PortalHotKeyRegistrar::PortalHotKeyRegistrar(GlobalShortcutsSession::Options options, QString token, QObject* parent)
    : QObject(parent), m_session(options), m_token(std::move(token))
{
    connect(&m_session, &GlobalShortcutsSession::activated, this, [this](const QString& id) {
        if (id == shortcutId)
            deliver(pressedKind);
    });
    connect(&m_session, &GlobalShortcutsSession::deactivated, this, [this](const QString& id) {
        if (id == shortcutId)
            deliver(releasedKind);
    });
    connect(&m_session, &GlobalShortcutsSession::shortcutsChanged, this, &PortalHotKeyRegistrar::shortcutsChanged);
}

PortalHotKeyRegistrar::~PortalHotKeyRegistrar() = default;

bool PortalHotKeyRegistrar::isAvailable(std::chrono::milliseconds timeout)
{
    return GlobalShortcutsSession::portalVersion(timeout).has_value();
}

QString PortalHotKeyRegistrar::triggerFor(std::uint32_t keyCode, std::uint32_t carbonModifiers)
{
    const std::optional<Key> key = keyFromCarbonKeyCode(keyCode);
    const std::uint32_t keysym = key ? x11::keysymFor(*key) : 0;
    char name[64] = {};
    if (!keysym || xkb_keysym_get_name(keysym, name, sizeof name) <= 0)
        return {};
    QString trigger;
    const std::pair<std::uint32_t, const char*> modifiers[] = {
        {carbonModifier::controlKey, "CTRL+"},
        {carbonModifier::optionKey, "ALT+"},
        {carbonModifier::shiftKey, "SHIFT+"},
        {carbonModifier::cmdKey, "LOGO+"},
    };
    for (const auto& [bit, text] : modifiers) {
        if (carbonModifiers & bit)
            trigger += QLatin1String(text);
    }
    return trigger + QString::fromLatin1(name);
}

QString PortalHotKeyRegistrar::boundTrigger() const
{
    const std::optional<PortalShortcut> shortcut = m_session.shortcut(shortcutId);
    return shortcut ? shortcut->triggerDescription() : QString();
}

HotKeyRegistrar::Registration PortalHotKeyRegistrar::registerHotKey(std::uint32_t keyCode, std::uint32_t carbonModifiers,
                                                                    HotKeyID id)
{
    Registration result;
    const QString trigger = triggerFor(keyCode, carbonModifiers);
    if (trigger.isEmpty()) {
        result.failure = Failure::keyNotAvailable;
        result.message = QStringLiteral("the key has no name the desktop knows");
        return result;
    }
    const PortalShortcuts shortcuts{{shortcutId,
                                     {{QStringLiteral("description"), QStringLiteral("Start or stop a dictation")},
                                      {QStringLiteral("preferred_trigger"), trigger}}}};
    if (!m_session.isOpen()) {
        if (!m_session.open(m_token, shortcuts)) {
            result.failure = Failure::unavailable;
            result.message = m_session.failureReason();
            return result;
        }
        // A desktop that binds in CreateSession lists the shortcut in its answer (with no key
        // when another program holds it: asking again would only open its settings each start).
        if (!m_session.shortcut(shortcutId) && !m_session.bind(shortcuts)) {
            result.failure = Failure::unavailable;
            result.message = m_session.failureReason();
            return result;
        }
    } else if (trigger != m_offeredTrigger) {
        // The user picked another combination in Quillsay: the desktop is asked to bind it.
        // What it binds is reported either way; a refusal keeps the key bound before.
        m_session.bind(shortcuts);
    }
    m_offeredTrigger = trigger;
    m_lastBoundTrigger = boundTrigger();
    if (m_lastBoundTrigger.isEmpty()) {
        result.failure = Failure::takenByAnotherApplication;
        result.message = QStringLiteral("the desktop bound no key to the shortcut (another program may hold it)");
        return result;
    }
    result.boundTrigger = m_lastBoundTrigger;
    const std::uint64_t reference = ++m_lastReference;
    m_entries[reference] = id;
    result.reference = reference;
    return result;
}

void PortalHotKeyRegistrar::unregisterHotKey(std::uint64_t reference)
{
    // The session and its shortcut stay for the life of the app: with no registration left a
    // press only finds nobody to tell.
    m_entries.erase(reference);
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

void PortalHotKeyRegistrar::deliver(std::uint32_t kind)
{
    if (kind == releasedKind) {
        m_desktopReportsReleases = true;
        m_down = false;
    } else {
        if (m_down && m_desktopReportsReleases)
            return; // the key repeating while held
        m_down = true;
    }
    if (m_entries.empty() || !m_handler)
        return;
    Event event{kind, m_entries.rbegin()->second};
    EventHandler handler = m_handler; // the handler may register or unregister hot keys
    handler(&event);
}

void PortalHotKeyRegistrar::shortcutsChanged()
{
    const QString trigger = boundTrigger();
    if (trigger == m_lastBoundTrigger)
        return;
    m_lastBoundTrigger = trigger;
    if (m_entries.empty() || !m_triggerChanged)
        return;
    TriggerChangedHandler handler = m_triggerChanged;
    handler(m_entries.rbegin()->second, trigger);
}

} // namespace quillsay::wayland
