#include "hotkey/HotKey.h"

namespace quillsay {

HotKey::HotKey(const KeyCombo& keyCombo, Handler keyDown, Handler keyUp, QObject* parent)
    : QObject(parent),
      keyDownHandler(std::move(keyDown)),
      keyUpHandler(std::move(keyUp)),
      m_identifier(QUuid::createUuid()),
      m_keyCombo(keyCombo)
{
    HotKeysController::shared().registerHotKey(*this);
}

HotKey::HotKey(Key key, ModifierFlags modifiers, Handler keyDown, Handler keyUp, QObject* parent)
    : HotKey(KeyCombo(key, modifiers), std::move(keyDown), std::move(keyUp), parent)
{
}

HotKey::~HotKey() { HotKeysController::shared().unregisterHotKey(*this); }

void HotKey::setIsPaused(bool paused)
{
    m_isPaused = paused;
    if (paused)
        HotKeysController::shared().unregisterHotKey(*this);
    else
        HotKeysController::shared().registerHotKey(*this);
}

void HotKey::setRegistrationResult(HotKeyRegistrar::Failure failure, const QString& message)
{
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
    QStringList keys = first.split(QLatin1Char('+'));
    if (first.endsWith(QLatin1Char('+')) && keys.size() >= 2) {
        keys.removeLast();
        keys.last() = QStringLiteral("+");
    }
    keys.removeAll(QString());
    return keys;
}

HotKeysController& HotKeysController::shared()
{
    static HotKeysController controller;
    return controller;
}

void HotKeysController::setRegistrar(HotKeyRegistrar* registrar)
{
    m_registrar = registrar;
    m_installedHandler = false;
}

void HotKeysController::registerHotKey(HotKey& hotKey)
{
    for (const auto& [id, box] : m_boxes) {
        if (box.identifier == hotKey.identifier())
            return;
    }
    const std::uint32_t id = ++m_registrationCount;
    HotKeyBox& box = m_boxes[id];
    box.identifier = hotKey.identifier();
    box.hotKey = &hotKey;
    box.carbonHotKeyID = id;

    if (!m_registrar) {
        hotKey.setRegistrationResult(HotKeyRegistrar::Failure::unavailable,
                                     QStringLiteral("no hot key service on this desktop"));
        return;
    }
    const HotKeyRegistrar::Registration registration = m_registrar->registerHotKey(
        hotKey.keyCombo().carbonKeyCode, hotKey.keyCombo().carbonModifiers, {signature, id});
    hotKey.setRegistrationResult(registration.failure, registration.message);
    hotKey.setBoundTrigger(registration.boundTrigger);
    // A refused combination keeps its box without a reference; pressing it does nothing.
    if (!registration.reference)
        return;
    box.carbonEventHotKey = registration.reference;
    if (!m_installedHandler) {
        m_installedHandler = m_registrar->installEventHandler(
            [this](const HotKeyRegistrar::Event* event) { return handleEvent(event); });
        m_registrar->installTriggerChangedHandler(
            [this](HotKeyRegistrar::HotKeyID id, const QString& trigger) { handleTriggerChanged(id, trigger); });
    }
}

void HotKeysController::handleTriggerChanged(HotKeyRegistrar::HotKeyID id, const QString& boundTrigger)
{
    if (id.signature != signature)
        return;
    auto it = m_boxes.find(id.id);
    if (it == m_boxes.end() || !it->second.hotKey)
        return;
    it->second.hotKey->setBoundTrigger(boundTrigger);
}

void HotKeysController::unregisterHotKey(HotKey& hotKey)
{
    for (auto it = m_boxes.begin(); it != m_boxes.end(); ++it) {
        if (it->second.identifier != hotKey.identifier())
            continue;
        if (m_registrar && it->second.carbonEventHotKey)
            m_registrar->unregisterHotKey(*it->second.carbonEventHotKey);
        it->second.hotKey = nullptr;
        m_boxes.erase(it);
        return;
    }
}

int HotKeysController::handleEvent(const HotKeyRegistrar::Event* event)
{
    if (!event)
        return HotKeyRegistrar::notHandled;
    if (event->hotKeyID.signature != signature)
        return HotKeyRegistrar::notHandled;
    auto it = m_boxes.find(event->hotKeyID.id);
    if (it == m_boxes.end())
        return HotKeyRegistrar::notHandled;
    HotKey* hotKey = it->second.hotKey.data();
    if (!hotKey) {
        m_boxes.erase(it);
        return HotKeyRegistrar::notHandled;
    }
    if (hotKey->isPaused())
        return HotKeyRegistrar::notHandled;
    HotKey::Handler handler;
    if (event->kind == HotKeyRegistrar::releasedKind)
        handler = hotKey->keyUpHandler;
    else if (event->kind == HotKeyRegistrar::pressedKind)
        handler = hotKey->keyDownHandler;
    else
        return HotKeyRegistrar::notHandled;
    if (!handler)
        return HotKeyRegistrar::notHandled;
    handler();
    return HotKeyRegistrar::handled;
}

} // namespace quillsay
