#pragma once

#include "platform/AudioRecorder.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace quillsay::audio {

class AacFileWriter;
class LevelMeter;

// Records the sound server's default source (PulseAudio, or PipeWire's pulse server) at 16 kHz
// mono into an AAC .m4a file. The stream is opened when the recorder is created, so capture has
// begun by the time record() is called; a worker thread reads, meters and encodes.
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

    // Set when the source went away mid-recording; what was captured until then is kept.
    bool sourceLost() const { return m_sourceLost; }

private:
    friend class PulseAudioRecorderFactory;
    PulseAudioRecorder() = default;
    void readLoop();

    QString m_path;
    void* m_stream = nullptr; // pa_simple
    std::unique_ptr<AacFileWriter> m_writer;
    std::unique_ptr<LevelMeter> m_meter;
    std::function<void(Clock::time_point)> m_onFirstSamples;
    std::thread m_reader;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_sourceLost{false};
    bool m_metering = false;
    bool m_stopped = false;
    float m_averagePower = -160.0f;
};

class PulseAudioRecorderFactory final : public AudioRecorderFactory {
public:
    Result create(const QString& filePath, const AudioRecorderSettings& settings) override;

    // Called on the capture thread when a recorder's first samples have been read (measurements).
    void setFirstSamplesObserver(std::function<void(PulseAudioRecorder::Clock::time_point)> observer)
    {
        m_firstSamplesObserver = std::move(observer);
    }

private:
    std::function<void(PulseAudioRecorder::Clock::time_point)> m_firstSamplesObserver;
};

} // namespace quillsay::audio
