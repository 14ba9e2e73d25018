#pragma once

#include "hotkey/KeyCombo.h"
#include "platform/HotKeyRegistrar.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <map>

namespace quillsay {

// One global shortcut. It is registered from construction until it is destroyed or paused.
class HotKey : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<void()>;

    explicit HotKey(const KeyCombo& keyCombo, Handler keyDownHandler = {}, Handler keyUpHandler = {},
                    QObject* parent = nullptr);
    HotKey(Key key, ModifierFlags modifiers, Handler keyDownHandler = {}, Handler keyUpHandler = {},
           QObject* parent = nullptr);
    ~HotKey() override;

    const QUuid& identifier() const { return m_identifier; }
    const KeyCombo& keyCombo() const { return m_keyCombo; }

    Handler keyDownHandler;
    Handler keyUpHandler;

    bool isPaused() const { return m_isPaused; }
    // Pausing unregisters the hot key; resuming registers it again.
    void setIsPaused(bool paused);

    // How the last registration went. The user is not told; the shortcut page can read it (a
    // combination another program holds cannot work until the user picks another).
    HotKeyRegistrar::Failure registrationFailure() const { return m_registrationFailure; }
    const QString& registrationMessage() const { return m_registrationMessage; }
    bool isTakenByAnotherApplication() const
    {
        return m_registrationFailure == HotKeyRegistrar::Failure::takenByAnotherApplication;
    }

    // Where the desktop chooses the key (a shortcuts portal), the key it bound in its own words;
    // empty where the combination itself is the key.
    const QString& boundTrigger() const { return m_boundTrigger; }
    // What the user presses: the desktop's bound key where it chose one, else the combination.
    QString displayName() const;
    QStringList displayNames() const;

signals:
    void registrationChanged();
    // The desktop bound another key (the user changed it in the desktop's settings).
    void boundTriggerChanged();

private:
    friend class HotKeysController;
    void setRegistrationResult(HotKeyRegistrar::Failure failure, const QString& message);
    void setBoundTrigger(const QString& trigger);

    QUuid m_identifier;
    KeyCombo m_keyCombo;
    bool m_isPaused = false;
    HotKeyRegistrar::Failure m_registrationFailure = HotKeyRegistrar::Failure::none;
    QString m_registrationMessage;
    QString m_boundTrigger;
};

// The process-wide registry of hot keys: one box per registration, under ids that start at 1 and
// are never reused. All of it runs on the main thread.
class HotKeysController {
public:
    // "QsHk", the first character in the high byte.
    static constexpr std::uint32_t signature = (std::uint32_t('Q') << 24) | (std::uint32_t('s') << 16) |
                                               (std::uint32_t('H') << 8) | std::uint32_t('k');

    struct HotKeyBox {
        QUuid identifier;
        QPointer<HotKey> hotKey;
        std::uint32_t carbonHotKeyID = 0;
        std::optional<std::uint64_t> carbonEventHotKey;
    };

    static HotKeysController& shared();

    // The system's registrar; without one every registration fails quietly. The registrar must
    // outlive every hot key registered through it.
    void setRegistrar(HotKeyRegistrar* registrar);
    HotKeyRegistrar* registrar() const { return m_registrar; }

    void registerHotKey(HotKey& hotKey);
    void unregisterHotKey(HotKey& hotKey);

    // Dispatches a pressed or released event to its hot key's handler.
    int handleEvent(const HotKeyRegistrar::Event* event);
    // The desktop bound another key to a registered hot key.
    void handleTriggerChanged(HotKeyRegistrar::HotKeyID id, const QString& boundTrigger);

    const std::map<std::uint32_t, HotKeyBox>& boxes() const { return m_boxes; }
    std::uint32_t registrationCount() const { return m_registrationCount; }
    bool hasInstalledHandler() const { return m_installedHandler; }

private:
    HotKeysController() = default;

    HotKeyRegistrar* m_registrar = nullptr;
    std::map<std::uint32_t, HotKeyBox> m_boxes;
    std::uint32_t m_registrationCount = 0;
    bool m_installedHandler = false;
};

} // namespace quillsay
