#pragma once

#include "platform/AudioRecorder.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

namespace quillsay::audio {

class AacFileWriter;
class LevelMeter;
class StartSoundCanceller;

// Records the sound server's default source (PulseAudio, or PipeWire's pulse server) at 16 kHz
// mono into an AAC .m4a file. The stream is opened when the recorder is created, so capture has
// begun by the time record() is called; what arrives before that is kept and written first.
// The sound server's own thread (a libpulse threaded main loop) meters and encodes, so no call
// of this class waits for the server: a server that stops answering mid-recording leaves a short
// file, never a caller that hangs. The head of each recording (its first two seconds) is held back
// until Quillsay's own start sound, if the microphone heard it, has been taken out of it. The
// stream stays on the source it was opened on: when that source goes away the server ends the
// stream rather than moving it to another source (the speakers' monitor, say), and the recording
// says the microphone went away.
class PulseAudioRecorder final : public AudioRecorder {
public:
    using Clock = std::chrono::steady_clock;
    ~PulseAudioRecorder() override;

    bool prepareToRecord() override { return true; }
    void setMeteringEnabled(bool enabled) override { m_metering = enabled; }
    bool record() override;
    void stop() override;
    void updateMeters() override;
    float averagePower(int channel) const override;
    QString fileURL() const override { return m_path; }
    std::optional<RecordingInterruption> interruption() const override;
    void setSampleSink(SampleSink sink) override;

    // Set when the source or the server went away mid-recording; what was captured until then is kept.
    bool sourceLost() const { return m_sourceLost; }

private:
    friend class PulseAudioRecorderFactory;
    PulseAudioRecorder() = default;
    static void onContextState(pa_context* context, void* userdata);
    static void onStreamState(pa_stream* stream, void* userdata);
    static void onReadable(pa_stream* stream, std::size_t bytes, void* userdata);
    // On the main loop's thread, with its lock held.
    void take(const std::int16_t* samples, std::size_t count);
    void write(const std::int16_t* samples, std::size_t count);
    void writeHead();
    void reportLoss(const QString& why);
    void interrupt(RecordingInterruption::Cause cause, const QString& reason);

    QString m_path;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    std::unique_ptr<AacFileWriter> m_writer;
    std::unique_ptr<LevelMeter> m_meter;
    std::function<void(Clock::time_point)> m_onFirstSamples;
    // Guarded by the main loop's lock.
    SampleSink m_sampleSink;
    std::vector<std::int16_t> m_early; // captured before record()
    std::unique_ptr<StartSoundCanceller> m_startSound; // until the head has been written
    std::vector<std::int16_t> m_head;
    bool m_recording = false;
    bool m_sawSamples = false;
    bool m_writeFailed = false;
    bool m_stopping = false;

    std::atomic<bool> m_sourceLost{false};
    mutable std::mutex m_interruptionMutex;
    std::optional<RecordingInterruption> m_interruption;
    bool m_metering = false;
    bool m_stopped = false;
    float m_averagePower = -160.0f;
};

class PulseAudioRecorderFactory final : public AudioRecorderFactory {
public:
    // How long opening the microphone may take before the sound server counts as not answering.
    static constexpr std::chrono::milliseconds defaultTimeLimit{2000};
    explicit PulseAudioRecorderFactory(std::chrono::milliseconds timeLimit = defaultTimeLimit) : m_timeLimit(timeLimit) {}

    // Any thread. Returns within the time limit whatever the sound server does.
    Result create(const QString& filePath, const AudioRecorderSettings& settings) override;

    // Called on the capture thread when a recorder's first samples have been read (measurements).
    void setFirstSamplesObserver(std::function<void(PulseAudioRecorder::Clock::time_point)> observer)
    {
        m_firstSamplesObserver = std::move(observer);
    }

private:
    std::chrono::milliseconds m_timeLimit;
    std::function<void(PulseAudioRecorder::Clock::time_point)> m_firstSamplesObserver;
};

} // namespace quillsay::audio
