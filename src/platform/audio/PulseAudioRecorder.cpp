#include "platform/audio/PulseAudioRecorder.h"

#include "platform/audio/AacFileWriter.h"
#include "platform/audio/LevelMeter.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <array>
#include <cstdio>

namespace quillsay::audio {
namespace {

// 5 ms of audio per read: small enough that the first samples arrive quickly.
constexpr std::size_t samplesPerRead = 80;

pa_simple* stream(void* handle) { return static_cast<pa_simple*>(handle); }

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

    // The stream first, so capture is under way while the file is set up.
    const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(rate), 1};
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(samplesPerRead * sizeof(std::int16_t));
    int error = 0;
    pa_simple* handle = pa_simple_new(nullptr, "Quillsay", PA_STREAM_RECORD, nullptr, "Dictation", &sampleFormat, nullptr,
                                      &attributes, &error);
    if (!handle)
        return {nullptr, QStringLiteral("cannot open the microphone: ") + QString::fromUtf8(pa_strerror(error))};

    QString writeError;
    std::unique_ptr<AacFileWriter> writer = AacFileWriter::open(filePath, rate, settings.encoderBitRate, &writeError);
    if (!writer) {
        pa_simple_free(handle);
        return {nullptr, writeError};
    }

    std::unique_ptr<PulseAudioRecorder> recorder(new PulseAudioRecorder);
    recorder->m_path = filePath;
    recorder->m_stream = handle;
    recorder->m_writer = std::move(writer);
    recorder->m_meter = std::make_unique<LevelMeter>();
    recorder->m_onFirstSamples = m_firstSamplesObserver;
    return {std::move(recorder), {}};
}

PulseAudioRecorder::~PulseAudioRecorder()
{
    stop();
}

bool PulseAudioRecorder::record()
{
    if (m_stopped || m_reader.joinable())
        return false;
    m_reader = std::thread([this] { readLoop(); });
    return true;
}

void PulseAudioRecorder::readLoop()
{
    std::array<std::int16_t, samplesPerRead> samples;
    bool first = true;
    while (!m_stopping) {
        int error = 0;
        if (pa_simple_read(stream(m_stream), samples.data(), sizeof(samples), &error) < 0) {
            // The source or the server went away: stop here and keep what was recorded.
            m_sourceLost = true;
            std::printf("❌ Recording ended early: %s\n", pa_strerror(error));
            std::fflush(stdout);
            return;
        }
        if (first) {
            first = false;
            if (m_onFirstSamples)
                m_onFirstSamples(Clock::now());
        }
        m_meter->add(samples.data(), samples.size());
        if (!m_writer->write(samples.data(), samples.size())) {
            std::printf("❌ Recording ended early: %s\n", qUtf8Printable(m_writer->lastError()));
            std::fflush(stdout);
            return;
        }
    }
}

void PulseAudioRecorder::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_stopping = true;
    if (m_reader.joinable())
        m_reader.join();
    if (m_writer && !m_writer->finish())
        std::printf("❌ The recording file is incomplete: %s\n", qUtf8Printable(m_writer->lastError()));
    if (m_stream)
        pa_simple_free(stream(m_stream));
    m_stream = nullptr;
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
