#pragma once

// In-memory stand-ins for the seams of the recording session and the global shortcut.

#include "platform/AudioRecorder.h"
#include "hotkey/HotKeyRegistrar.h"
#include "platform/KeyEventMonitor.h"
#include "platform/SoundPlayer.h"
#include "state/Collaborators.h"

#include <QFile>
#include <QStringList>

#include <atomic>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace quillsay::testing {

// Grants every combination except those listed as taken; remembers what is registered.
class FakeHotKeyRegistrar final : public HotKeyRegistrar {
public:
    Registration registerGlobalShortcut(const QString& name, Key key, ModifierFlags modifiers) override
    {
        Registration result;
        const KeyCombo combo(key, modifiers);
        if (taken.contains(combo.displayName())) {
            result.failure = Failure::takenByAnotherApplication;
            result.message = QStringLiteral("taken");
            return result;
        }
        registered[name] = combo;
        result.boundTrigger = desktopTrigger;
        return result;
    }
    void unregisterGlobalShortcut(const QString& name) override { registered.erase(name); }
    void installTriggerChangedHandler(TriggerChangedHandler handler) override { triggerChanged = std::move(handler); }

    // The desktop binding another key to every registration, as a shortcuts portal reports it.
    void rebind(const QString& trigger)
    {
        desktopTrigger = trigger;
        for (const auto& [name, combo] : registered) {
            if (triggerChanged)
                triggerChanged(name, trigger);
        }
    }
    bool installEventHandler(EventHandler handler) override
    {
        ++handlerInstalls;
        this->handler = std::move(handler);
        return true;
    }

    // Delivers an event for the registered combination, as the system would; whether a hot key
    // acted on it.
    bool press(const KeyCombo& combo, Phase phase = Phase::pressed)
    {
        for (const auto& [name, registeredCombo] : registered) {
            if (registeredCombo == combo)
                return handler && handler(name, phase);
        }
        return false;
    }

    // Combinations another program holds, by their names ("Alt+Space").
    std::set<QString> taken;
    std::map<QString, KeyCombo> registered;
    EventHandler handler;
    int handlerInstalls = 0;
    // Where set, the key the desktop reports it bound (a desktop that chooses the key itself).
    QString desktopTrigger;
    TriggerChangedHandler triggerChanged;
};

// A recorder that records nothing; the test sets the power it reports.
class FakeAudioRecorder final : public AudioRecorder {
public:
    struct Log {
        int created = 0;
        int recording = 0; // recorders recording and not stopped
        int stops = 0;
        int meterUpdates = 0;
        float power = -160;
    };
    FakeAudioRecorder(QString url, std::shared_ptr<Log> log) : m_url(std::move(url)), m_log(std::move(log)) {}
    ~FakeAudioRecorder() override { stop(); }
    bool prepareToRecord() override { return true; }
    void setMeteringEnabled(bool enabled) override { metering = enabled; }
    bool record() override
    {
        if (!m_recording)
            ++m_log->recording;
        m_recording = true;
        return true;
    }
    void stop() override
    {
        if (m_recording) {
            --m_log->recording;
            ++m_log->stops;
        }
        m_recording = false;
    }
    void updateMeters() override { ++m_log->meterUpdates; }
    float averagePower(int) const override { return m_log->power; }
    QString fileURL() const override { return m_url; }
    bool metering = false;

private:
    QString m_url;
    std::shared_ptr<Log> m_log;
    bool m_recording = false;
};

class FakeAudioRecorderFactory final : public AudioRecorderFactory {
public:
    Result create(const QString& filePath, const AudioRecorderSettings& settings) override
    {
        lastSettings = settings;
        if (!failure.isEmpty())
            return {nullptr, failure};
        ++log->created;
        if (writeFiles) {
            // As the real recorder does, creating one opens (and truncates) its file at once.
            QFile file(filePath);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return {nullptr, QStringLiteral("cannot write ") + filePath};
            file.write(QByteArrayLiteral("recording ") + QByteArray::number(log->created));
        }
        return {std::make_unique<FakeAudioRecorder>(filePath, log), {}};
    }
    QString failure; // when set, creation fails with this description
    bool writeFiles = false; // each recorder writes "recording N" into its file when created
    AudioRecorderSettings lastSettings;
    std::shared_ptr<FakeAudioRecorder::Log> log = std::make_shared<FakeAudioRecorder::Log>();
};

class FakeKeyEventMonitor final : public KeyEventMonitor {
public:
    std::optional<Token> addGlobalKeyDownMonitor(Handler handler) override
    {
        if (!available)
            return std::nullopt;
        handlers[++lastToken] = std::move(handler);
        return lastToken;
    }
    void removeMonitor(Token token) override { handlers.erase(token); }
    void keyDown(std::uint16_t keyCode)
    {
        auto copy = handlers;
        for (auto& [token, handler] : copy)
            handler(keyCode);
    }
    bool available = true;
    std::map<Token, Handler> handlers;
    Token lastToken = 0;
};

class RecordingSounds final : public SoundPlayer {
public:
    void play(const QString& name) override { played << name; }
    QStringList played;
};

// What the panel was told to do. The session owns its panel controller, so it gets a PanelProxy that
// writes here.
struct PanelLog {
    bool visible = false;
    QStringList calls;
};

class PanelProxy final : public RecordingPanelPresenter {
public:
    explicit PanelProxy(PanelLog& log) : m_log(log) {}
    void showPanel() override
    {
        m_log.visible = true;
        m_log.calls << QStringLiteral("show");
    }
    void hidePanel() override
    {
        m_log.visible = false;
        m_log.calls << QStringLiteral("hide");
    }

private:
    PanelLog& m_log;
};

class RecordingUploads final : public UploadSink {
public:
    void uploadRecording(DictationSession&, const RecordingUpload& upload) override { uploads.push_back(upload); }
    void cancelTalkRequests() override { ++cancellations; }
    std::vector<RecordingUpload> uploads;
    int cancellations = 0;
};

// A context source that answers from fixed values and counts its calls. Safe to call from the
// background queue: the test only reads the counters after the work has come back.
class ScriptedTextContext final : public TextContextSource {
public:
    TextContext getCurrentTextContext() override
    {
        ++currentCalls;
        return current;
    }
    TextContext getTextContextWithCursor() override
    {
        ++withCursorCalls;
        return withCursor;
    }
    std::optional<QString> captureScreenContext() override
    {
        ++screenCalls;
        return screen;
    }
    bool insertText(const QString&) override { return false; }

    TextContext current;
    TextContext withCursor;
    std::optional<QString> screen;
    std::atomic<int> currentCalls{0};
    std::atomic<int> withCursorCalls{0};
    std::atomic<int> screenCalls{0};
};

} // namespace quillsay::testing
