#pragma once

#include "platform/AudioRecorder.h"
#include "platform/HttpSession.h"
#include "service/UploadBody.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace quillsay {

class SettingsStore;
class TalkStream;
struct StreamedSamples;

// The recording stream of the dictation under way: opened when the recording starts, fed with the
// recorder's samples, ended at the stop. What it answers is handed on as the "/talk" answer would
// be; when it cannot answer (the handshake failed, the connection broke before the end was sent,
// no answer within the upload's own time), the caller uploads the recording file instead. It
// also publishes the words heard so far, for the panel. Lives on the main thread.
class DictationStream : public QObject {
    Q_OBJECT

public:
    // The answer as "/talk" would have given it, or nothing: then the file must be uploaded.
    using Finished = std::function<void(const std::optional<HttpResult>&)>;

    explicit DictationStream(SettingsStore& settings, QObject* parent = nullptr);
    ~DictationStream() override;

    // Whether dictations are streamed at all (on unless the settings say otherwise).
    bool streamsRecordings() const;
    // Whether the panel shows the words while the user speaks (on unless switched off).
    bool showLiveWords() const;
    void setShowLiveWords(bool on);

    // Opens the stream for a new recording and takes its samples. The start message goes as soon
    // as start() gives the fields; the audio waits for it.
    void begin(AudioRecorder& recorder, const HttpRequest& handshake);
    void start(const UploadFields& fields);
    // Whether a stream was begun and not yet finished or cancelled.
    bool isActive() const { return m_stream != nullptr; }
    // After the recorder has stopped: the start (if it has not gone yet), the last audio and the end;
    // done runs once, on the main thread, with the answer or with nothing.
    void finish(const UploadFields& fields, std::chrono::milliseconds answerTimeout, Finished done);
    // The dictation was thrown away: the service drops it. A finish waiting for its answer gets a
    // cancelled result.
    void cancel();

    // The words heard so far in the current recording; both empty when there are none.
    const QString& stableWords() const { return m_stable; }
    const QString& changingWords() const { return m_changing; }

signals:
    void liveWordsChanged();
    void showLiveWordsChanged();

private:
    void takeSamples();
    void setLiveWords(const QString& stable, const QString& changing);
    void complete(const std::optional<HttpResult>& result);
    void close();

    SettingsStore& m_settings;
    std::unique_ptr<TalkStream> m_stream;
    // The samples the capture thread hands over, until the main thread sends them.
    std::shared_ptr<StreamedSamples> m_samples;
    Finished m_done;
    QTimer* m_answerTimer = nullptr;
    QString m_stable;
    QString m_changing;
};

} // namespace quillsay
