#pragma once

#include "hotkey/KeyCombo.h"
#include "hotkey/HotKeyRegistrar.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <map>

namespace quillsay {

class HotKeysController;

// One global shortcut. It is registered through controller from construction until it is
// destroyed or paused; without a controller nothing is registered. The controller must outlive it.
class HotKey : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<void()>;

    HotKey(HotKeysController* controller, const KeyCombo& keyCombo, Handler keyDownHandler = {},
           Handler keyUpHandler = {}, QObject* parent = nullptr);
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

    HotKeysController* m_controller;
    QUuid m_identifier;
    KeyCombo m_keyCombo;
    bool m_isPaused = false;
    HotKeyRegistrar::Failure m_registrationFailure = HotKeyRegistrar::Failure::none;
    QString m_registrationMessage;
    QString m_boundTrigger;
};

// The app's registry of hot keys over the desktop's registrar: each registration goes under a
// name of its own that is never reused, and the registrar's events for that name reach its hot
// key's handlers. All of it runs on the main thread.
class HotKeysController {
public:
    struct HotKeyBox {
        QUuid identifier;
        QPointer<HotKey> hotKey;
        QString name;            // what the registrar knows the registration by
        bool registered = false; // false when the registrar refused the combination
    };

    // The registrar must outlive every hot key registered through it; without one every
    // registration fails quietly.
    explicit HotKeysController(HotKeyRegistrar* registrar = nullptr);
    HotKeysController(const HotKeysController&) = delete;
    HotKeysController& operator=(const HotKeysController&) = delete;

    // The app takes the registrar away before it goes; the hot keys then unregister from nothing.
    void setRegistrar(HotKeyRegistrar* registrar);
    HotKeyRegistrar* registrar() const { return m_registrar; }
    // Hands every registered hot key over to another registrar (a better one became available
    // after the start): each leaves the old one and registers with the new, and its registration
    // result and bound key are what the new one reports.
    void moveToRegistrar(HotKeyRegistrar* registrar);

    void registerHotKey(HotKey& hotKey);
    void unregisterHotKey(HotKey& hotKey);

    // Runs the hot key's handler for the phase; false when no handler ran (not ours, paused,
    // or none set).
    bool handleEvent(const QString& name, HotKeyRegistrar::Phase phase);
    // The desktop bound another key to a registered hot key.
    void handleTriggerChanged(const QString& name, const QString& boundTrigger);

    const std::map<std::uint32_t, HotKeyBox>& boxes() const { return m_boxes; }
    std::uint32_t registrationCount() const { return m_registrationCount; }
    bool hasInstalledHandler() const { return m_installedHandler; }

private:
    HotKeyBox* boxNamed(const QString& name);

    HotKeyRegistrar* m_registrar = nullptr;
    std::map<std::uint32_t, HotKeyBox> m_boxes;
    std::uint32_t m_registrationCount = 0;
    bool m_installedHandler = false;
};

} // namespace quillsay
