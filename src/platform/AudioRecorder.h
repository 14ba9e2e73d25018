#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quillsay {

// The settings a recorder is created with. The linear-PCM keys are accepted for completeness and
// have no effect on an AAC file.
struct AudioRecorderSettings {
    static constexpr int mpeg4AAC = 1633772320; // "aac "

    int formatID = mpeg4AAC;
    double sampleRate = 16000.0;
    int numberOfChannels = 1;
    int linearPCMBitDepth = 8;
    bool linearPCMIsBigEndian = false;
    bool linearPCMIsFloat = false;
    // FFmpeg's AAC encoder loses words at 24 kbit/s (the recogniser's errors double); at 48 kbit/s
    // nothing is lost any more, and a second of speech costs about 6 kB.
    int encoderBitRate = 48000;
    int encoderBitDepthHint = 8;
    int encoderBitRatePerChannel = 8;
    int encoderAudioQuality = 96;
};

// Why a recording stopped taking audio by itself.
struct RecordingInterruption {
    enum class Cause {
        fileNotWritten, // the file could not take more (the disk filled up): what it holds is kept
        soundCut,       // the sound stopped coming (the sound server or the microphone went away)
    };
    Cause cause = Cause::fileNotWritten;
    QString reason; // a sentence for the user

    bool operator==(const RecordingInterruption&) const = default;
};

// Records the default microphone into one file.
class AudioRecorder {
public:
    virtual ~AudioRecorder() = default;
    virtual bool prepareToRecord() = 0;
    virtual void setMeteringEnabled(bool enabled) = 0;
    virtual bool record() = 0;
    // Ends the recording and completes the file. Stopping twice is harmless.
    virtual void stop() = 0;
    // Takes the level of the audio captured since the previous update.
    virtual void updateMeters() = 0;
    // RMS level in dBFS of the last metering period; -160 for silence or no audio.
    virtual float averagePower(int channel) const = 0;
    virtual QString fileURL() const = 0;
    // Why the recording stopped taking audio by itself; none while it records as asked. Any
    // thread may ask.
    virtual std::optional<RecordingInterruption> interruption() const { return std::nullopt; }

    // Takes the recording's samples as they are captured: 16-bit, mono, at the recording's rate,
    // with the start sound already taken out, exactly what goes into the file. Called on the
    // capture thread (and on the caller's thread for the last piece, during stop()), so it must
    // be quick and thread-safe.
    using SampleSink = std::function<void(const std::int16_t* samples, std::size_t count)>;
    // Set before record(). A recorder that cannot hand its samples on ignores it.
    virtual void setSampleSink(SampleSink sink) { (void)sink; }
};

class AudioRecorderFactory {
public:
    struct Result {
        std::unique_ptr<AudioRecorder> recorder;
        QString errorDescription; // set when recorder is null
    };
    virtual ~AudioRecorderFactory() = default;
    // Fails when there is no sound server, no capture source, or the file cannot be written.
    virtual Result create(const QString& filePath, const AudioRecorderSettings& settings) = 0;
};

} // namespace quillsay
