/*
 * Ties global shortcuts to a desktop registrar. Each HotKey registers itself with its
 * HotKeysController when built, leaves on destruction or pause, and rejoins on resume. The
 * controller keeps one box per registration under a fresh number and the name "hotkey-N". It
 * routes the registrar's press, release and rebinding events by that name back to the hot key.
 * Registration results and the desktop's bound key are pushed into the HotKey, which signals only
 * when they actually change.
 */
#include "hotkey/HotKey.h"

#include <vector>

namespace quillsay {

HotKey::HotKey(HotKeysController* controller, const KeyCombo& keyCombo, Handler keyDown, Handler keyUp, QObject* parent)
    : QObject(parent),
      keyDownHandler(std::move(keyDown)),
      keyUpHandler(std::move(keyUp)),
      m_controller(controller),
      m_identifier(QUuid::createUuid()),
      m_keyCombo(keyCombo)
{
    // In the constructor nothing can be connected yet, so the failure signal is moot; only the
    // stored result matters.
    if (m_controller)
        m_controller->registerHotKey(*this);
    else
        setRegistrationResult(HotKeyRegistrar::Failure::unavailable, QStringLiteral("no hot key service on this desktop"));
}

HotKey::~HotKey()
{
    if (m_controller)
        m_controller->unregisterHotKey(*this);
}

void HotKey::setIsPaused(bool paused)
{
    // The flag is kept even without a controller. Pausing erases the hot key's box; resuming makes
    // a new box with a new number and name.
    m_isPaused = paused;
    if (!m_controller)
        return;
    if (paused)
        m_controller->unregisterHotKey(*this);
    else
        m_controller->registerHotKey(*this);
}

void HotKey::setRegistrationResult(HotKeyRegistrar::Failure failure, const QString& message)
{
    // Repeating the same result, as every re-registration after a resume does, emits nothing.
    if (m_registrationFailure == failure && m_registrationMessage == message)
        return;
    m_registrationFailure = failure;
    m_registrationMessage = message;
    emit registrationChanged();
}

void HotKey::setBoundTrigger(const QString& trigger)
{
    if (m_boundTrigger == trigger)
        return;
    m_boundTrigger = trigger;
    emit boundTriggerChanged();
}

QString HotKey::displayName() const { return m_boundTrigger.isEmpty() ? m_keyCombo.displayName() : m_boundTrigger; }

QStringList HotKey::displayNames() const
{
    if (m_boundTrigger.isEmpty())
        return m_keyCombo.displayNames();
    // The desktop's words, one key each ("Ctrl+Alt+D"; a lone "+" key stays whole). A desktop
    // that bound several keys names them with commas: the first is shown.
    const QString first = m_boundTrigger.section(QStringLiteral(", "), 0, 0);
    // Worked through: "Ctrl+Alt+D, Super+D" keeps "Ctrl+Alt+D" and gives Ctrl, Alt, D. "Ctrl++"
    // splits into Ctrl, "", ""; the last empty piece is dropped and the other becomes "+", giving
    // Ctrl, +. A lone "+" gives just +.
    QStringList keys = first.split(QLatin1Char('+'));
    if (first.endsWith(QLatin1Char('+')) && keys.size() >= 2) {
        keys.removeLast();
        keys.last() = QStringLiteral("+");
    }
    keys.removeAll(QString());
    return keys;
}

HotKeysController::HotKeysController(HotKeyRegistrar* registrar) : m_registrar(registrar) {}

void HotKeysController::setRegistrar(HotKeyRegistrar* registrar)
{
    // Clearing the flag makes the next successful registration install the event handlers on this
    // registrar. Existing boxes are left as they are.
    m_registrar = registrar;
    m_installedHandler = false;
}

void HotKeysController::moveToRegistrar(HotKeyRegistrar* registrar)
{
    // Hot keys are gathered before the boxes are cleared because registerHotKey skips any
    // identifier that still has a box. The count is not reset, so boxes 1 and 2 come back as
    // hotkey-3 and hotkey-4. Paused hot keys have no box and stay unregistered.
    std::vector<QPointer<HotKey>> hotKeys;
    for (const auto& [id, box] : m_boxes) {
        if (m_registrar && box.registered)
            m_registrar->unregisterGlobalShortcut(box.name);
        if (box.hotKey)
            hotKeys.push_back(box.hotKey);
    }
    m_boxes.clear();
    setRegistrar(registrar);
    for (const QPointer<HotKey>& hotKey : hotKeys) {
        if (hotKey)
            registerHotKey(*hotKey);
    }
}

HotKeysController::HotKeyBox* HotKeysController::boxNamed(const QString& name)
{
    for (auto& [id, box] : m_boxes) {
        if (box.name == name)
            return &box;
    }
    return nullptr;
}

void HotKeysController::registerHotKey(HotKey& hotKey)
{
    for (const auto& [id, box] : m_boxes) {
        if (box.identifier == hotKey.identifier())
            return;
    }
    // Pre-incremented, so the first name is "hotkey-1". A box is kept even when the registrar is
    // missing or refuses, so unregisterHotKey can still erase it.
    const std::uint32_t id = ++m_registrationCount;
    HotKeyBox& box = m_boxes[id];
    box.identifier = hotKey.identifier();
    box.hotKey = &hotKey;
    box.name = QStringLiteral("hotkey-%1").arg(id);

    if (!m_registrar) {
        hotKey.setRegistrationResult(HotKeyRegistrar::Failure::unavailable,
                                     QStringLiteral("no hot key service on this desktop"));
        return;
    }
    const HotKeyRegistrar::Registration registration =
        m_registrar->registerGlobalShortcut(box.name, hotKey.keyCombo().key(), hotKey.keyCombo().modifiers());
    hotKey.setRegistrationResult(registration.failure, registration.message);
    hotKey.setBoundTrigger(registration.boundTrigger);
    // A refused combination keeps its box unregistered; pressing it does nothing.
    box.registered = registration.succeeded();
    if (!box.registered)
        return;
    // If installing fails, the flag stays false, and both handlers are installed again on the next
    // successful registration.
    if (!m_installedHandler) {
        m_installedHandler = m_registrar->installEventHandler(
            [this](const QString& name, HotKeyRegistrar::Phase phase) { return handleEvent(name, phase); });
        m_registrar->installTriggerChangedHandler(
            [this](const QString& name, const QString& trigger) { handleTriggerChanged(name, trigger); });
    }
}

void HotKeysController::handleTriggerChanged(const QString& name, const QString& boundTrigger)
{
    HotKeyBox* box = boxNamed(name);
    if (box && box->hotKey)
        box->hotKey->setBoundTrigger(boundTrigger);
}

void HotKeysController::unregisterHotKey(HotKey& hotKey)
{
    for (auto it = m_boxes.begin(); it != m_boxes.end(); ++it) {
        if (it->second.identifier != hotKey.identifier())
            continue;
        // The registrar hears only of registrations it accepted; a refused or registrar-less box
        // is just erased.
        if (m_registrar && it->second.registered)
            m_registrar->unregisterGlobalShortcut(it->second.name);
        m_boxes.erase(it);
        return;
    }
}

bool HotKeysController::handleEvent(const QString& name, HotKeyRegistrar::Phase phase)
{
    HotKeyBox* box = boxNamed(name);
    if (!box)
        return false;
    // A destroyed hot key leaves its box with a null QPointer, so its events are declined.
    HotKey* hotKey = box->hotKey.data();
    if (!hotKey || hotKey->isPaused())
        return false;
    // The handler is copied before it is called, so the call is unaffected if the handler
    // reassigns keyDownHandler or keyUpHandler.
    const HotKey::Handler handler = phase == HotKeyRegistrar::Phase::pressed ? hotKey->keyDownHandler : hotKey->keyUpHandler;
    if (!handler)
        return false;
    handler();
    return true;
}

} // namespace quillsay
