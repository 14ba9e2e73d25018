// The recorder on the session's real sound server: a flite sentence played into the null sink
// reaches the virtual microphone, and the file it leaves is read back with FFmpeg.

#include "platform/audio/PulseAudioRecorder.h"
#include "platform/audio/PulseSoundPlayer.h"
#include "platform/audio/SynthesizedSounds.h"

#include "LowLatencySink.h"
#ifdef QUILLSAY_WITH_SERVICE_DECODER
#include "speech/AudioDecoder.h"
#endif
#include "support/ChildProcesses.h"
#include "PrivateSoundServer.h"
#include "support/FileMode.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedUmask.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <mutex>
#include <thread>

namespace quillsay {
namespace {

using audio::PulseAudioRecorder;
using audio::PulseAudioRecorderFactory;

struct FileFacts {
    QString error;
    QByteArray brand;
    QString codec;
    int profile = -1;
    int sampleRate = 0;
    int channels = 0;
    std::int64_t bitRate = 0;
    double seconds = 0;
    double rms = 0; // of the decoded samples, full scale 1.0
    double energy = 0; // sum of squares of the decoded samples at 16 kHz
};

// What FFmpeg reads back from the file, decoding all of its audio.
FileFacts readBack(const QString& path)
{
    FileFacts facts;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        facts.brand = file.read(12).mid(8, 4);
    AVFormatContext* format = nullptr;
    const QByteArray name = path.toUtf8();
    if (avformat_open_input(&format, name.constData(), nullptr, nullptr) < 0) {
        facts.error = QStringLiteral("FFmpeg cannot open the file");
        return facts;
    }
    avformat_find_stream_info(format, nullptr);
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        facts.error = QStringLiteral("no audio stream");
        avformat_close_input(&format);
        return facts;
    }
    const AVCodecParameters* parameters = format->streams[index]->codecpar;
    facts.codec = QString::fromUtf8(avcodec_get_name(parameters->codec_id));
    facts.profile = parameters->profile;
    facts.sampleRate = parameters->sample_rate;
    facts.channels = parameters->ch_layout.nb_channels;
    facts.bitRate = parameters->bit_rate;
    facts.seconds = format->duration > 0 ? format->duration / double(AV_TIME_BASE) : 0;

    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(context, parameters);
    avcodec_open2(context, decoder, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    double sum = 0;
    std::int64_t count = 0;
    auto take = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            // First channel only; the encoder's float output or a WAV file's 16-bit samples.
            for (int i = 0; i < frame->nb_samples; ++i) {
                double value = 0;
                if (frame->format == AV_SAMPLE_FMT_FLTP)
                    value = reinterpret_cast<const float*>(frame->data[0])[i];
                else if (frame->format == AV_SAMPLE_FMT_S16)
                    value = reinterpret_cast<const std::int16_t*>(frame->data[0])[i * frame->ch_layout.nb_channels] / 32768.0;
                sum += value * value;
            }
            count += frame->nb_samples;
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index && avcodec_send_packet(context, packet) == 0)
            take();
        av_packet_unref(packet);
    }
    avcodec_send_packet(context, nullptr);
    take();
    facts.rms = count ? std::sqrt(sum / double(count)) : 0;
    facts.energy = parameters->sample_rate ? sum * 16000.0 / parameters->sample_rate : 0;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return facts;
}

class AudioRecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
            GTEST_SKIP() << "needs the desktop session's sound server";
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("quillsay-last-recording.m4a"));
    }

    // Reads the meter every 50 ms, as the level timer does, while waiting.
    void meterFor(AudioRecorder& recorder, int milliseconds)
    {
        for (int waited = 0; waited < milliseconds; waited += 50) {
            QTest::qWait(50);
            recorder.updateMeters();
            powers.push_back(recorder.averagePower(0));
        }
    }

    QTemporaryDir dir;
    QString path;
    std::vector<float> powers;
};

TEST_F(AudioRecorderTest, FliteSentenceBecomesA16kMonoAacFile)
{
    const QString speech = dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("flite"),
                                {"-voice", "slt", "-t", "Please take a note about the meeting on Tuesday morning.",
                                 "-o", speech}),
              0);

    PulseAudioRecorderFactory factory;
    std::atomic<bool> gotSamples{false};
    factory.setFirstSamplesObserver([&](auto) { gotSamples = true; });
    AudioRecorderFactory::Result created = factory.create(path, AudioRecorderSettings{});
    ASSERT_TRUE(created.recorder) << qPrintable(created.errorDescription);
    AudioRecorder& recorder = *created.recorder;
    recorder.prepareToRecord();
    recorder.setMeteringEnabled(true);
    ASSERT_TRUE(recorder.record());

    meterFor(recorder, 400);
    const std::size_t speechStarts = powers.size();
    QProcess player;
    player.start(QStringLiteral("paplay"), {speech});
    while (player.state() != QProcess::NotRunning)
        meterFor(recorder, 50);
    ASSERT_EQ(player.exitCode(), 0);
    meterFor(recorder, 400);
    recorder.stop();
    recorder.stop(); // twice is harmless
    EXPECT_TRUE(gotSamples);
    EXPECT_EQ(recorder.fileURL(), path);

    // Speech-level readings while the sentence played, the floor before it.
    const float loudest = *std::max_element(powers.begin() + speechStarts, powers.end());
    EXPECT_GT(loudest, -40.0f);
    EXPECT_LT(loudest, 0.0f);
    EXPECT_LT(*std::min_element(powers.begin(), powers.begin() + speechStarts), -60.0f);
    int speechReadings = 0;
    for (std::size_t i = speechStarts; i < powers.size(); ++i)
        speechReadings += powers[i] > -45.0f && powers[i] < -3.0f ? 1 : 0;
    EXPECT_GE(speechReadings, 10);

    const FileFacts facts = readBack(path);
    ASSERT_TRUE(facts.error.isEmpty()) << qPrintable(facts.error);
    std::printf("file: %s, profile %d, %d Hz, %d channel(s), %lld bit/s, %.2f s, %lld bytes; loudest reading %.1f dBFS, "
                "%d speech-level readings\n",
                qPrintable(facts.codec), facts.profile, facts.sampleRate, facts.channels,
                static_cast<long long>(facts.bitRate), facts.seconds, static_cast<long long>(QFileInfo(path).size()),
                loudest, speechReadings);
    EXPECT_EQ(facts.brand, QByteArray("M4A "));
    EXPECT_EQ(facts.codec, "aac");
    EXPECT_EQ(facts.profile, FF_PROFILE_AAC_LOW);
    EXPECT_EQ(facts.sampleRate, 16000);
    EXPECT_EQ(facts.channels, 1);
    EXPECT_NEAR(double(facts.bitRate), 48000.0, 12000.0);
    EXPECT_GT(facts.seconds, 2.5);
    EXPECT_GT(facts.rms, 0.01) << "the speech is in the file";
}

#ifdef QUILLSAY_WITH_SERVICE_DECODER
// What the service makes of the file: a spoken sentence recorded with the encoder at work, and one
// whose encoder was killed while the words were spoken. Either way the service decodes all of it.
TEST_F(AudioRecorderTest, TheServiceDecodesTheRecordingEvenWhenTheEncoderDies)
{
    const QString speech = dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("flite"),
                                {"-voice", "slt", "-t", "Please take a note about the meeting on Tuesday morning.",
                                 "-o", speech}),
              0);
    struct Case {
        const char* what;
        bool killEncoder;
        bool m4a; // what the service finds in the file
    };
    for (const Case& c : {Case{"encoder at work", false, true}, Case{"encoder killed mid-sentence", true, false}}) {
        SCOPED_TRACE(c.what);
        PulseAudioRecorderFactory factory;
        AudioRecorderFactory::Result created = factory.create(path, AudioRecorderSettings{});
        ASSERT_TRUE(created.recorder) << qPrintable(created.errorDescription);
        AudioRecorder& recorder = *created.recorder;
        std::atomic<std::size_t> tapped{0};
        recorder.setSampleSink([&](const std::int16_t*, std::size_t count) { tapped += count; });
        ASSERT_TRUE(recorder.record());
        const std::vector<pid_t> encoders = test::childProcesses();
        ASSERT_EQ(encoders.size(), 1u) << "one encoder for the recording";
        QProcess player;
        player.start(QStringLiteral("paplay"), {speech});
        QTest::qWait(600);
        if (c.killEncoder)
            ::kill(encoders.front(), SIGKILL);
        while (player.state() != QProcess::NotRunning)
            QTest::qWait(50);
        ASSERT_EQ(player.exitCode(), 0);
        QTest::qWait(300);
        recorder.stop();
        EXPECT_FALSE(recorder.interruption()) << "the encoder's end does not end the recording";
        EXPECT_TRUE(test::childProcesses().empty()) << "the encoder outlived the recording";

        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const server::AudioDecoding decoded = server::decodeRecording(std::string_view(bytes.constData(), std::size_t(bytes.size())), 60);
        const auto* audio = std::get_if<server::DecodedAudio>(&decoded);
        ASSERT_TRUE(audio) << std::get<server::AudioRejected>(decoded).detail;
        EXPECT_EQ(audio->aacInMp4, c.m4a);
        EXPECT_GT(audio->seconds(), 2.5) << "the whole sentence";
        // The streaming tap saw every sample the file has (the encoder's frames may pad the end).
        EXPECT_NEAR(double(audio->samples.size()), double(tapped.load()), 16000 * 0.2);
        double sum = 0;
        for (std::int16_t sample : audio->samples)
            sum += double(sample) * sample;
        EXPECT_GT(std::sqrt(sum / double(audio->samples.size())) / 32768.0, 0.01) << "the speech is in the file";
    }
}

#endif

// Speech that starts the moment the recording starts is all in the file: the capture does not
// wait for the sound server's first buffer in a way that drops the first words.
TEST_F(AudioRecorderTest, SpeechFromTheFirstMomentIsKept)
{
    const QString speech = dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("flite"),
                                {"-voice", "slt", "-t", "Seven sharp words at once.", "-o", speech}),
              0);
    const FileFacts played = readBack(speech);
    ASSERT_GT(played.energy, 0);
    LowLatencySink sink;

    PulseAudioRecorderFactory factory;
    auto created = factory.create(path, AudioRecorderSettings{});
    ASSERT_TRUE(created.recorder) << qPrintable(created.errorDescription);
    created.recorder->record();
    QProcess player;
    player.start(QStringLiteral("paplay"), {speech});
    ASSERT_TRUE(player.waitForFinished(20000));
    QTest::qWait(300);
    created.recorder->stop();

    const FileFacts recorded = readBack(path);
    ASSERT_TRUE(recorded.error.isEmpty()) << qPrintable(recorded.error);
    const double kept = recorded.energy / played.energy;
    std::printf("speech energy kept from the first moment: %.0f %%\n", kept * 100);
    EXPECT_GT(kept, 0.8);
    EXPECT_LT(kept, 1.25);
}

// The virtual microphone hears the speakers, as a laptop's microphone does: Quillsay's own start
// sound, played as the recording begins, reaches the recording. It must not reach the file (the
// recogniser hears a word in it), while words spoken over it must.
TEST_F(AudioRecorderTest, TheStartSoundTheMicrophoneHearsIsNotInTheFileAndWordsOverItAre)
{
    const std::vector<std::int16_t> blow = audio::synthesizedSound(QStringLiteral("Blow"));
    double blowEnergy = 0;
    for (std::int16_t sample : blow)
        blowEnergy += (sample / 32768.0) * (sample / 32768.0);
    const QString speech = dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("flite"), {"-voice", "slt", "-t", "Send it today.", "-o", speech}), 0);
    const FileFacts spoken = readBack(speech);
    ASSERT_GT(spoken.energy, 0);

    for (const bool wordsOverIt : {false, true}) {
        SCOPED_TRACE(wordsOverIt ? "words spoken over the sound" : "the sound alone");
        powers.clear();
        LowLatencySink sink;
        audio::PulseSoundPlayer sounds;
        PulseAudioRecorderFactory factory;
        auto created = factory.create(path, AudioRecorderSettings{});
        ASSERT_TRUE(created.recorder) << qPrintable(created.errorDescription);
        AudioRecorder& recorder = *created.recorder;
        recorder.setMeteringEnabled(true);
        // What the recorder hands on while it records (what the stream to the service gets).
        std::mutex handedLock;
        std::vector<std::int16_t> handed;
        recorder.setSampleSink([&](const std::int16_t* samples, std::size_t count) {
            const std::lock_guard lock(handedLock);
            handed.insert(handed.end(), samples, samples + count);
        });
        recorder.record();
        sounds.play(QStringLiteral("Blow"));
        QProcess player;
        if (wordsOverIt)
            player.start(QStringLiteral("paplay"), {speech});
        meterFor(recorder, 2500);
        if (wordsOverIt) {
            ASSERT_TRUE(player.waitForFinished(20000));
        }
        sounds.waitUntilIdle();
        meterFor(recorder, 300);
        recorder.stop();

        const float loudest = *std::max_element(powers.begin(), powers.end());
        ASSERT_GT(loudest, -40.0f) << "the microphone heard the sound";
        const FileFacts recorded = readBack(path);
        ASSERT_TRUE(recorded.error.isEmpty()) << qPrintable(recorded.error);
        double handedEnergy = 0;
        for (std::int16_t sample : handed)
            handedEnergy += (sample / 32768.0) * (sample / 32768.0);
        // All of the recording was handed on, give or take the encoder's first frame.
        EXPECT_NEAR(double(handed.size()) / 16000.0, recorded.seconds, 0.15);
        if (!wordsOverIt) {
            const double leftOfTheSound = recorded.energy / blowEnergy;
            std::printf("the sound alone: %.2f %% of its energy is left in the file, %.2f %% in the samples handed on\n",
                        leftOfTheSound * 100, handedEnergy / blowEnergy * 100);
            EXPECT_LT(leftOfTheSound, 0.01) << "at least 20 dB of the sound taken out";
            EXPECT_LT(handedEnergy / blowEnergy, 0.01) << "the samples handed on are those of the file";
        } else {
            // The words as spoken, give or take what the sound server and the encoder do to them.
            const double kept = recorded.energy / spoken.energy;
            std::printf("words over the sound: %.0f %% of their energy in the file, %.0f %% in the samples handed on "
                        "(the sound alone had %.0f %%)\n",
                        kept * 100, handedEnergy / spoken.energy * 100, blowEnergy / spoken.energy * 100);
            EXPECT_GT(kept, 0.8) << "the words spoken over the sound are kept";
            EXPECT_LT(kept, 1.25);
            EXPECT_GT(handedEnergy / spoken.energy, 0.8);
            EXPECT_LT(handedEnergy / spoken.energy, 1.25);
        }
    }
}

TEST_F(AudioRecorderTest, EveryRecordingReplacesTheFile)
{
    PulseAudioRecorderFactory factory;
    for (int round = 0; round < 2; ++round) {
        auto created = factory.create(path, AudioRecorderSettings{});
        ASSERT_TRUE(created.recorder) << qPrintable(created.errorDescription);
        created.recorder->record();
        QTest::qWait(round == 0 ? 1500 : 300);
        created.recorder->stop();
    }
    const FileFacts facts = readBack(path);
    ASSERT_TRUE(facts.error.isEmpty()) << qPrintable(facts.error);
    EXPECT_LT(facts.seconds, 1.0) << "only the second, shorter recording is left";
}

TEST_F(AudioRecorderTest, StoppedBeforeAnySoundStillLeavesAReadableFile)
{
    PulseAudioRecorderFactory factory;
    auto created = factory.create(path, AudioRecorderSettings{});
    ASSERT_TRUE(created.recorder) << qPrintable(created.errorDescription);
    created.recorder->stop(); // never told to record
    const FileFacts facts = readBack(path);
    ASSERT_TRUE(facts.error.isEmpty()) << qPrintable(facts.error);
    EXPECT_EQ(facts.codec, "aac");
    EXPECT_LT(facts.seconds, 0.2);
}

TEST_F(AudioRecorderTest, SoundServerVanishingMidRecordingKeepsWhatWasRecorded)
{
    // A sound server of its own: a removed device only moves the stream to another source, but a
    // server that goes away ends it.
    PrivateSoundServer server(dir.path(), false);
    const QString failure = server.start();
    ASSERT_TRUE(failure.isEmpty()) << qPrintable(failure);

    PulseAudioRecorderFactory factory;
    std::atomic<bool> flowing{false};
    factory.setFirstSamplesObserver([&](auto) { flowing = true; });
    std::unique_ptr<AudioRecorder> created;
    {
        ScopedEnvironment pulse("PULSE_SERVER", server.address());
        auto result = factory.create(path, AudioRecorderSettings{});
        ASSERT_TRUE(result.recorder) << qPrintable(result.errorDescription);
        created = std::move(result.recorder);
    }
    auto& recorder = static_cast<PulseAudioRecorder&>(*created);
    recorder.record();
    // A fresh null sink can take a moment before its monitor delivers anything.
    ASSERT_TRUE(QTest::qWaitFor([&] { return flowing.load(); }, 8000));
    QTest::qWait(1200);

    server.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.sourceLost(); }, 5000));

    recorder.stop();
    const FileFacts facts = readBack(path);
    ASSERT_TRUE(facts.error.isEmpty()) << qPrintable(facts.error);
    EXPECT_GT(facts.seconds, 0.8);
    EXPECT_LT(facts.seconds, 2.0);
}

// A stopped (SIGSTOP) or hung server takes the connection and then says nothing. libpulse alone
// would wait about half a minute for its answer; the recorder gives up after its time limit and
// says why, and works again once the server does.
TEST_F(AudioRecorderTest, AServerThatDoesNotAnswerFailsTheStartInTimeAndWorksOnceItAnswers)
{
    PrivateSoundServer server(dir.path());
    const QString failure = server.start();
    ASSERT_TRUE(failure.isEmpty()) << qPrintable(failure);
    ScopedEnvironment pulse("PULSE_SERVER", server.address());
    const std::chrono::milliseconds limit(1000);
    PulseAudioRecorderFactory factory(limit);

    server.freeze();
    const auto asked = std::chrono::steady_clock::now();
    auto frozen = factory.create(path, AudioRecorderSettings{});
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_FALSE(frozen.recorder);
    EXPECT_EQ(frozen.errorDescription, "the sound server does not answer");
    // The limit, not libpulse's own half minute; the margin is for a loaded machine.
    EXPECT_GE(waited, limit);
    EXPECT_LT(waited, limit + std::chrono::seconds(5));
    std::printf("a stopped server: the start gave up after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));

    server.thaw();
    std::atomic<bool> flowing{false};
    factory.setFirstSamplesObserver([&](auto) { flowing = true; });
    auto resumed = factory.create(path, AudioRecorderSettings{});
    ASSERT_TRUE(resumed.recorder) << qPrintable(resumed.errorDescription);
    resumed.recorder->record();
    ASSERT_TRUE(QTest::qWaitFor([&] { return flowing.load(); }, 8000));
    QTest::qWait(500);
    resumed.recorder->stop();
    const FileFacts facts = readBack(path);
    ASSERT_TRUE(facts.error.isEmpty()) << qPrintable(facts.error);
    EXPECT_GT(facts.seconds, 0.2);
}

// A server that stops answering in the middle of a recording: the stop still returns and the
// file holds what came before.
TEST_F(AudioRecorderTest, AServerThatStopsAnsweringMidRecordingDoesNotHoldTheStop)
{
    PrivateSoundServer server(dir.path());
    const QString failure = server.start();
    ASSERT_TRUE(failure.isEmpty()) << qPrintable(failure);
    ScopedEnvironment pulse("PULSE_SERVER", server.address());
    PulseAudioRecorderFactory factory;
    std::atomic<bool> flowing{false};
    factory.setFirstSamplesObserver([&](auto) { flowing = true; });
    auto created = factory.create(path, AudioRecorderSettings{});
    ASSERT_TRUE(created.recorder) << qPrintable(created.errorDescription);
    created.recorder->record();
    ASSERT_TRUE(QTest::qWaitFor([&] { return flowing.load(); }, 8000));
    QTest::qWait(1000);

    server.freeze();
    QTest::qWait(200);
    // Stopped on another thread, so a stop that hangs fails the test instead of hanging it.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        created.recorder->stop();
        stopped = true;
    });
    const bool returned = QTest::qWaitFor([&] { return stopped.load(); }, 5000);
    server.thaw(); // lets a stop that was waiting for the server finish, so the thread can end
    stopper.join();
    EXPECT_TRUE(returned) << "the stop waited for a server that does not answer";
    const FileFacts facts = readBack(path);
    ASSERT_TRUE(facts.error.isEmpty()) << qPrintable(facts.error);
    EXPECT_GT(facts.seconds, 0.5);
}

// A recording is its owner's alone whatever the umask: a new file, and one that an earlier version
// left readable by others in the same place.
TEST_F(AudioRecorderTest, TheRecordingIsItsOwnersAlone)
{
    ScopedUmask common(022);
    const QString earlier = dir.filePath(QStringLiteral("earlier.m4a"));
    {
        QFile file(earlier);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("an older take");
    }
    ASSERT_EQ(fileMode(earlier), 0644);
    PulseAudioRecorderFactory factory;
    for (const QString& file : {path, earlier}) {
        auto created = factory.create(file, AudioRecorderSettings{});
        ASSERT_TRUE(created.recorder) << qPrintable(created.errorDescription);
        created.recorder->record();
        QTest::qWait(300);
        created.recorder->stop();
        EXPECT_EQ(fileMode(file), 0600) << qPrintable(file);
        EXPECT_TRUE(readBack(file).error.isEmpty()) << "a playable recording";
    }
}

TEST_F(AudioRecorderTest, CreationFailuresSayWhy)
{
    PulseAudioRecorderFactory factory;

    auto unwritable = factory.create(dir.filePath(QStringLiteral("missing/dir/rec.m4a")), AudioRecorderSettings{});
    EXPECT_FALSE(unwritable.recorder);
    EXPECT_TRUE(unwritable.errorDescription.startsWith("cannot write")) << qPrintable(unwritable.errorDescription);

    {
        ScopedEnvironment pulse("PULSE_SERVER", "unix:" + dir.filePath(QStringLiteral("no-such-socket")).toUtf8());
        auto noServer = factory.create(path, AudioRecorderSettings{});
        EXPECT_FALSE(noServer.recorder);
        EXPECT_TRUE(noServer.errorDescription.startsWith("the sound server is not running"))
            << qPrintable(noServer.errorDescription);
        EXPECT_FALSE(QFile::exists(path)) << "nothing is written when there is no sound server";
    }
}

} // namespace
} // namespace quillsay
