#include "platform/audio/PulseAudioRecorder.h"

#include "platform/audio/AacFileWriter.h"
#include "platform/audio/LevelMeter.h"
#include "platform/audio/StartSoundCanceller.h"
#include "platform/audio/SynthesizedSounds.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <QFileInfo>

#include <cstdio>

namespace quillsay::audio {
namespace {

// 5 ms of audio per fragment: small enough that the first samples arrive quickly.
constexpr std::size_t samplesPerFragment = 80;

// How far into a recording the start sound may be heard: it is played just after the recording
// starts, and reaches the microphone after the sound server's playback and capture latency.
constexpr std::size_t startSoundLatestStart = soundSampleRate * 3 / 2;

// What a creation waits for, and the moment it stops waiting.
struct Deadline {
    pa_threaded_mainloop* loop = nullptr;
    bool passed = false;
};

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata)
{
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    pa_threaded_mainloop_signal(deadline->loop, 0);
}

QString serverError(int code)
{
    switch (code) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
        return QStringLiteral("the sound server is not running (%1)").arg(QString::fromUtf8(pa_strerror(code)));
    case PA_ERR_TIMEOUT:
        return QStringLiteral("the sound server does not answer");
    case PA_ERR_NOENTITY:
        return QStringLiteral("there is no microphone");
    default:
        return QStringLiteral("the sound server did not open the microphone (%1)")
            .arg(QString::fromUtf8(pa_strerror(code)));
    }
}

} // namespace

AudioRecorderFactory::Result PulseAudioRecorderFactory::create(const QString& filePath,
                                                               const AudioRecorderSettings& settings)
{
    // The settings ask for AAC; rate and bit rate are taken from them. The linear-PCM keys do not
    // apply to an AAC file, and the capture itself is always 16-bit.
    if (settings.formatID != AudioRecorderSettings::mpeg4AAC)
        return {nullptr, QStringLiteral("only MPEG-4 AAC recording is supported")};
    if (settings.numberOfChannels != 1)
        return {nullptr, QStringLiteral("only mono recording is supported")};
    const int rate = static_cast<int>(settings.sampleRate);

    // The recorder owns everything from here on: on any failure its destructor takes it down.
    std::unique_ptr<PulseAudioRecorder> recorder(new PulseAudioRecorder);
    recorder->m_path = filePath;
    recorder->m_meter = std::make_unique<LevelMeter>();
    recorder->m_onFirstSamples = m_firstSamplesObserver;
    recorder->m_loop = pa_threaded_mainloop_new();
    if (!recorder->m_loop)
        return {nullptr, QStringLiteral("could not create a sound server client")};
    pa_threaded_mainloop* loop = recorder->m_loop;
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Quillsay");
    if (!context)
        return {nullptr, QStringLiteral("could not create a sound server client")};
    recorder->m_context = context;
    pa_context_set_state_callback(context, &PulseAudioRecorder::onContextState, recorder.get());
    // Never starts a sound server: one that is not running is reported as such.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return {nullptr, serverError(pa_context_errno(context))};
    if (pa_threaded_mainloop_start(loop) < 0)
        return {nullptr, QStringLiteral("could not create a sound server client")};

    // A stopped (SIGSTOP) or overloaded server accepts the connection and then says nothing:
    // libpulse would wait half a minute for it. The whole opening gets one deadline.
    Deadline deadline{loop, false};
    QString failure;
    pa_threaded_mainloop_lock(loop);
    pa_time_event* timer = pa_context_rttime_new(
        context, pa_rtclock_now() + static_cast<pa_usec_t>(m_timeLimit.count()) * PA_USEC_PER_MSEC, onDeadline, &deadline);
    while (true) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            failure = serverError(pa_context_errno(context));
            break;
        }
        if (deadline.passed) {
            failure = serverError(PA_ERR_TIMEOUT);
            break;
        }
        pa_threaded_mainloop_wait(loop);
    }

    if (failure.isEmpty()) {
        const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(rate), 1};
        pa_stream* stream = pa_stream_new(context, "Dictation", &sampleFormat, nullptr);
        if (!stream) {
            failure = serverError(pa_context_errno(context));
        } else {
            recorder->m_stream = stream;
            pa_stream_set_state_callback(stream, &PulseAudioRecorder::onStreamState, recorder.get());
            pa_stream_set_read_callback(stream, &PulseAudioRecorder::onReadable, recorder.get());
            pa_buffer_attr attributes;
            attributes.maxlength = static_cast<std::uint32_t>(-1);
            attributes.tlength = static_cast<std::uint32_t>(-1);
            attributes.prebuf = static_cast<std::uint32_t>(-1);
            attributes.minreq = static_cast<std::uint32_t>(-1);
            attributes.fragsize = static_cast<std::uint32_t>(samplesPerFragment * sizeof(std::int16_t));
            // Never moved: a source that goes away ends the stream instead of handing it the
            // speakers' monitor, which would record what the computer plays.
            if (pa_stream_connect_record(stream, nullptr, &attributes,
                                         static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0)
                failure = serverError(pa_context_errno(context));
            while (failure.isEmpty()) {
                const pa_stream_state_t state = pa_stream_get_state(stream);
                if (state == PA_STREAM_READY)
                    break;
                if (!PA_STREAM_IS_GOOD(state)) {
                    failure = serverError(pa_context_errno(context));
                    break;
                }
                if (deadline.passed) {
                    failure = serverError(PA_ERR_TIMEOUT);
                    break;
                }
                pa_threaded_mainloop_wait(loop);
            }
        }
    }
    if (timer)
        pa_threaded_mainloop_get_api(loop)->time_free(timer);
    pa_threaded_mainloop_unlock(loop);
    if (!failure.isEmpty())
        return {nullptr, failure};

    // Capture is under way while the file is set up; what arrives meanwhile waits for record().
    QString writeError;
    std::unique_ptr<AacFileWriter> writer = AacFileWriter::open(filePath, rate, settings.encoderBitRate, &writeError);
    if (!writer)
        return {nullptr, writeError};
    pa_threaded_mainloop_lock(loop);
    recorder->m_writer = std::move(writer);
    // The sound is made at the recording's usual rate; at any other the search is skipped.
    if (rate == soundSampleRate)
        recorder->m_startSound = std::make_unique<StartSoundCanceller>(synthesizedSound(QStringLiteral("Blow")),
                                                                       startSoundLatestStart);
    pa_threaded_mainloop_unlock(loop);
    return {std::move(recorder), {}};
}

PulseAudioRecorder::~PulseAudioRecorder()
{
    stop();
}

void PulseAudioRecorder::onContextState(pa_context* context, void* userdata)
{
    auto* self = static_cast<PulseAudioRecorder*>(userdata);
    if (pa_context_get_state(context) == PA_CONTEXT_FAILED && self->m_stream)
        self->reportLoss(QStringLiteral("the sound server went away (%1)")
                             .arg(QString::fromUtf8(pa_strerror(pa_context_errno(context)))));
    pa_threaded_mainloop_signal(self->m_loop, 0);
}

void PulseAudioRecorder::onStreamState(pa_stream* stream, void* userdata)
{
    auto* self = static_cast<PulseAudioRecorder*>(userdata);
    // With the server still there, a stream that ends is one whose source went away.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        if (pa_context_get_state(self->m_context) == PA_CONTEXT_READY)
            self->reportLoss(QStringLiteral("the microphone went away"));
        else
            self->reportLoss(QStringLiteral("the sound server went away (%1)")
                                 .arg(QString::fromUtf8(pa_strerror(pa_context_errno(self->m_context)))));
    }
    pa_threaded_mainloop_signal(self->m_loop, 0);
}

void PulseAudioRecorder::reportLoss(const QString& why)
{
    // Only a loss after the recorder was handed out counts; a creation failure is its result.
    if (m_stopping || !m_writer || m_sourceLost.exchange(true))
        return;
    std::printf("❌ Recording ended early: %s\n", qUtf8Printable(why));
    std::fflush(stdout);
    interrupt(RecordingInterruption::Cause::soundCut, why);
}

void PulseAudioRecorder::onReadable(pa_stream* stream, std::size_t, void* userdata)
{
    auto* self = static_cast<PulseAudioRecorder*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        // No data with a size is a hole in the stream: nothing to keep.
        if (data)
            self->take(static_cast<const std::int16_t*>(data), bytes / sizeof(std::int16_t));
        pa_stream_drop(stream);
    }
}

void PulseAudioRecorder::take(const std::int16_t* samples, std::size_t count)
{
    if (!m_sawSamples) {
        m_sawSamples = true;
        if (m_onFirstSamples)
            m_onFirstSamples(Clock::now());
    }
    if (!m_recording) {
        m_early.insert(m_early.end(), samples, samples + count);
        return;
    }
    m_meter->add(samples, count);
    if (m_startSound) {
        m_head.insert(m_head.end(), samples, samples + count);
        if (m_head.size() >= m_startSound->headLength())
            writeHead();
        return;
    }
    write(samples, count);
}

void PulseAudioRecorder::writeHead()
{
    if (!m_startSound)
        return;
    const StartSoundCanceller::Outcome outcome = m_startSound->cancel(m_head);
    if (outcome.heard) {
        std::printf("🔇 The microphone heard the start sound %.0f ms into the recording; taken out (%.0f dB weaker)\n",
                    1000.0 * double(outcome.delay) / soundSampleRate, outcome.removedDecibels);
        std::fflush(stdout);
    }
    m_startSound.reset();
    std::vector<std::int16_t> head;
    head.swap(m_head);
    write(head.data(), head.size());
}

void PulseAudioRecorder::setSampleSink(SampleSink sink)
{
    if (m_loop)
        pa_threaded_mainloop_lock(m_loop);
    m_sampleSink = std::move(sink);
    if (m_loop)
        pa_threaded_mainloop_unlock(m_loop);
}

void PulseAudioRecorder::write(const std::int16_t* samples, std::size_t count)
{
    if (m_writeFailed || !m_writer || count == 0)
        return;
    if (m_sampleSink)
        m_sampleSink(samples, count);
    if (!m_writer->write(samples, count)) {
        m_writeFailed = true;
        std::printf("❌ Recording ended early: %s\n", qUtf8Printable(m_writer->lastError()));
        std::fflush(stdout);
        interrupt(RecordingInterruption::Cause::fileNotWritten,
                  m_writer->diskFull() ? QStringLiteral("The disk is full: ") + QFileInfo(m_path).absolutePath()
                                       : QStringLiteral("The recording could not be written: ") + m_writer->lastError());
    }
}

void PulseAudioRecorder::interrupt(RecordingInterruption::Cause cause, const QString& reason)
{
    const std::lock_guard lock(m_interruptionMutex);
    if (!m_interruption)
        m_interruption = RecordingInterruption{cause, reason};
}

std::optional<RecordingInterruption> PulseAudioRecorder::interruption() const
{
    const std::lock_guard lock(m_interruptionMutex);
    return m_interruption;
}

bool PulseAudioRecorder::record()
{
    if (m_stopped || !m_loop)
        return false;
    pa_threaded_mainloop_lock(m_loop);
    const bool started = !m_recording;
    if (started) {
        m_recording = true;
        std::vector<std::int16_t> early;
        early.swap(m_early);
        if (!early.empty())
            take(early.data(), early.size());
    }
    pa_threaded_mainloop_unlock(m_loop);
    return started;
}

void PulseAudioRecorder::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    if (m_loop) {
        // Disconnecting sends the server a last word and waits for no answer, so a server that
        // does not answer cannot hold the caller here.
        pa_threaded_mainloop_lock(m_loop);
        m_stopping = true;
        if (m_stream) {
            pa_stream_set_read_callback(m_stream, nullptr, nullptr);
            pa_stream_set_state_callback(m_stream, nullptr, nullptr);
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
            m_stream = nullptr;
        }
        if (m_context) {
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
            m_context = nullptr;
        }
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }
    // A recording shorter than the head: what there is of it is searched.
    writeHead();
    if (m_writer && !m_writer->finish())
        std::printf("❌ The recording file is incomplete: %s\n", qUtf8Printable(m_writer->lastError()));
}

void PulseAudioRecorder::updateMeters()
{
    const float level = m_meter->take();
    m_averagePower = m_metering ? level : LevelMeter::floorDecibels;
}

float PulseAudioRecorder::averagePower(int channel) const
{
    return channel == 0 ? m_averagePower : LevelMeter::floorDecibels;
}

} // namespace quillsay::audio
