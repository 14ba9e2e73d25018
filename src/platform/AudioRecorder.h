#pragma once

#include <QString>

#include <memory>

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
    int encoderBitRate = 24000;
    int encoderBitDepthHint = 8;
    int encoderBitRatePerChannel = 8;
    int encoderAudioQuality = 96;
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
    // Why the recording stopped taking audio by itself (the disk filled up), as a sentence for the
    // user; empty while it records as asked. Any thread may ask.
    virtual QString interruption() const { return {}; }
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
