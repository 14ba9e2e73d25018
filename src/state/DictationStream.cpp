#include "state/DictationStream.h"

#include "platform/Logger.h"
#include "platform/SettingsStore.h"
#include "service/TalkStream.h"
#include "state/SettingsKeys.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <mutex>

namespace quillsay {

// What the capture thread has recorded and the main thread not yet sent. The capture thread
// wakes the main thread only when the first samples after a send arrive, so a stream of 5 ms
// pieces costs a wake-up per turn of the event loop, not one per piece.
struct StreamedSamples {
    std::mutex mutex;
    QByteArray waiting;
    QObject* receiver = nullptr; // cleared, under the lock, before the receiver goes
    std::function<void()> wake;
};

namespace {

// What a stream that ended gives: the service's answer as "/talk" would have given it, or nothing.
std::optional<HttpResult> outcome(const TalkStream& stream)
{
    if (!stream.answer())
        return std::nullopt;
    HttpResult result;
    result.status = stream.answer()->status;
    result.body = stream.answer()->body;
    return result;
}

} // namespace

DictationStream::DictationStream(SettingsStore& settings, QObject* parent) : QObject(parent), m_settings(settings) {}

DictationStream::~DictationStream()
{
    close();
}

bool DictationStream::streamsRecordings() const
{
    return m_settings.boolean(settingsKey::streamRecordings).value_or(true);
}

bool DictationStream::showLiveWords() const
{
    return m_settings.boolean(settingsKey::showLiveWords).value_or(true);
}

void DictationStream::setShowLiveWords(bool on)
{
    if (on == showLiveWords())
        return;
    m_settings.setBoolean(settingsKey::showLiveWords, on);
    emit showLiveWordsChanged();
}

void DictationStream::begin(AudioRecorder& recorder, const HttpRequest& handshake)
{
    close();
    setLiveWords({}, {});
    m_stream = std::make_unique<TalkStream>(handshake.url, handshake.headers);
    connect(m_stream.get(), &TalkStream::partial, this, &DictationStream::setLiveWords);
    connect(m_stream.get(), &TalkStream::broken, this, [this](const QString& why) {
        Logger::print(QStringLiteral("The recording stream broke: ") + why);
        if (m_done)
            complete(std::nullopt);
    });
    connect(m_stream.get(), &TalkStream::answered, this, [this] {
        if (m_done)
            complete(outcome(*m_stream));
    });

    auto samples = std::make_shared<StreamedSamples>();
    samples->receiver = this;
    samples->wake = [this] { takeSamples(); };
    m_samples = samples;
    recorder.setSampleSink([samples](const std::int16_t* data, std::size_t count) {
        const std::lock_guard lock(samples->mutex);
        if (!samples->receiver)
            return;
        const bool wasEmpty = samples->waiting.isEmpty();
        samples->waiting.append(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count * sizeof(std::int16_t)));
        if (wasEmpty)
            QMetaObject::invokeMethod(samples->receiver, samples->wake, Qt::QueuedConnection);
    });
}

void DictationStream::start(const UploadFields& fields)
{
    if (m_stream)
        m_stream->start(fields);
}

void DictationStream::takeSamples()
{
    if (!m_samples || !m_stream)
        return;
    QByteArray waiting;
    {
        const std::lock_guard lock(m_samples->mutex);
        waiting.swap(m_samples->waiting);
    }
    if (!waiting.isEmpty())
        m_stream->pushAudio(waiting);
}

void DictationStream::finish(const UploadFields& fields, std::chrono::milliseconds answerTimeout, Finished done)
{
    if (!m_stream) {
        done(std::nullopt);
        return;
    }
    m_done = std::move(done);
    // A start that went with other fields (the mode was switched in the panel meanwhile) would
    // answer for the wrong ones: the file goes instead.
    if (m_stream->startGiven() && m_stream->startText() != TalkStream::startMessage(fields)) {
        m_stream->cancel();
        complete(std::nullopt);
        return;
    }
    m_stream->start(fields); // when it has not gone yet: the screen context is known now
    takeSamples();
    {
        const std::lock_guard lock(m_samples->mutex);
        m_samples->receiver = nullptr; // the recorder has stopped: nothing more comes
    }
    m_stream->end();
    if (!m_stream)
        return; // it broke on the way, and the outcome has been handed on
    // Answered or broken already: handed on from the event loop, as every other ending is, so the
    // caller's own queued steps for this stop come first.
    if (m_stream->state() == TalkStream::State::answered || m_stream->state() == TalkStream::State::broken) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_done && m_stream)
                    complete(outcome(*m_stream));
            },
            Qt::QueuedConnection);
        return;
    }
    m_answerTimer = new QTimer(this);
    m_answerTimer->setSingleShot(true);
    connect(m_answerTimer, &QTimer::timeout, this, [this] {
        Logger::print(QStringLiteral("The recording stream gave no answer in time"));
        if (m_stream)
            m_stream->cancel();
        complete(std::nullopt);
    });
    m_answerTimer->start(answerTimeout);
}

void DictationStream::cancel()
{
    if (m_stream)
        m_stream->cancel();
    HttpResult cancelled;
    cancelled.failure = HttpResult::Failure::cancelled;
    cancelled.errorDescription = QStringLiteral("The dictation was cancelled");
    if (m_done)
        complete(cancelled);
    close();
    setLiveWords({}, {});
}

void DictationStream::complete(const std::optional<HttpResult>& result)
{
    Finished done = std::exchange(m_done, nullptr);
    // The stream is over either way; it is let go from the event loop, as its signal may be why
    // this runs.
    if (m_stream)
        m_stream.release()->deleteLater();
    close();
    setLiveWords({}, {});
    if (done)
        done(result);
}

void DictationStream::close()
{
    if (m_samples) {
        const std::lock_guard lock(m_samples->mutex);
        m_samples->receiver = nullptr;
    }
    m_samples.reset();
    if (m_answerTimer) {
        m_answerTimer->stop();
        m_answerTimer->deleteLater(); // its own time-out may be what is running now
        m_answerTimer = nullptr;
    }
    if (m_stream) {
        m_stream->disconnect(this);
        m_stream.release()->deleteLater();
    }
}

void DictationStream::setLiveWords(const QString& stable, const QString& changing)
{
    if (stable == m_stable && changing == m_changing)
        return;
    m_stable = stable;
    m_changing = changing;
    emit liveWordsChanged();
}

} // namespace quillsay
