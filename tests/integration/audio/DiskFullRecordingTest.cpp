// A disk that fills up while the user dictates: the real recorder on a sound server of the test's
// own, AppState, and a small real file system that the test fills mid-recording.
#include "platform/MemoryDefaults.h"
#include "platform/audio/PulseAudioRecorder.h"
#include "state/AppState.h"
#include "state/DictationSession.h"
#include "state/History.h"
#include "state/Permissions.h"
#include "state/SettingsKeys.h"
#include "support/AppStateHarness.h"
#include "support/Fakes.h"
#include "support/RecordingFakes.h"
#include "support/ScopedEnvironment.h"
#include "support/SmallDisk.h"
#include "PrivateSoundServer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace quillsay {
namespace {

using namespace quillsay::testing;

// Seconds of audio FFmpeg decodes from the file; negative when it cannot open it at all.
double decodedSeconds(const QString& path)
{
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return -1;
    std::int64_t samples = 0;
    int rate = 0;
    if (avformat_find_stream_info(format, nullptr) >= 0) {
        const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (index >= 0) {
            const AVCodecParameters* parameters = format->streams[index]->codecpar;
            rate = parameters->sample_rate;
            const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
            AVCodecContext* context = avcodec_alloc_context3(decoder);
            avcodec_parameters_to_context(context, parameters);
            AVPacket* packet = av_packet_alloc();
            AVFrame* frame = av_frame_alloc();
            if (avcodec_open2(context, decoder, nullptr) == 0) {
                while (av_read_frame(format, packet) >= 0) {
                    if (packet->stream_index == index && avcodec_send_packet(context, packet) == 0) {
                        while (avcodec_receive_frame(context, frame) == 0)
                            samples += frame->nb_samples;
                    }
                    av_packet_unref(packet);
                }
            }
            av_frame_free(&frame);
            av_packet_free(&packet);
            avcodec_free_context(&context);
        }
    }
    avformat_close_input(&format);
    return rate > 0 ? double(samples) / rate : 0;
}

TEST(DiskFullWhileRecording, TheRecordingStopsAtOnceSaysSoAndKeepsAPlayableFileToSendAgain)
{
    // Before any thread is made: the recorder's threads see the small disk only from here on.
    std::string why;
    if (!privateMountNamespace(&why))
        GTEST_SKIP() << "cannot mount a small disk: " << why;
    QTemporaryDir dir;
    const QString recordings = dir.filePath(QStringLiteral("recordings"));
    SmallDisk disk(recordings, 512);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small disk: " << disk.error();
    QDir().mkpath(dir.filePath(QStringLiteral("server")));
    PrivateSoundServer server(dir.filePath(QStringLiteral("server")));
    const QString failure = server.start();
    ASSERT_TRUE(failure.isEmpty()) << qPrintable(failure);
    ScopedEnvironment pulse("PULSE_SERVER", server.address());
    QProcess noise;
    ASSERT_TRUE(server.playNoise(noise));

    audio::PulseAudioRecorderFactory recorders;
    AppStateHarness harness;
    harness.secrets.store(settingsKey::accessToken, QStringLiteral("tok"));
    ScriptedAlerts alerts{};
    RecordingUploads uploads;
    PanelLog panel;
    AppStateCollaborators c = harness.collaborators();
    c.alerts = &alerts;
    c.recorders = &recorders;
    c.upload = &uploads;
    c.recordingsFolder = recordings;
    c.makeRecordingPanelController = [&panel](AppState&) { return std::make_unique<PanelProxy>(panel); };
    AppState state(c);
    state.permissions().checkPermissions();

    state.session().toggleRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.session().isRecording(); }, 10000)) << "the recording did not start";
    // A fresh null sink can take a moment before its monitor delivers anything: the noise is heard
    // first, then two seconds of it are recorded.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.session().currentAudioLevel() > 0.01; }, 10000)) << "no sound arrived";
    QTest::qWait(2000);
    disk.fill();

    // Nobody pressed anything: the recording ends by itself and the panel says why.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.session().failureNotice().has_value(); }, 10000))
        << "the recording went on on a full disk";
    noise.kill();
    noise.waitForFinished(5000);
    EXPECT_FALSE(state.session().isRecording());
    EXPECT_EQ(state.session().failureNotice()->message, QStringLiteral("The disk is full: ") + recordings);
    EXPECT_TRUE(state.session().failureNotice()->canSendAgain);
    EXPECT_TRUE(panel.visible);
    EXPECT_TRUE(uploads.uploads.empty()) << "nothing is sent until the user asks";

    // What was recorded until the disk filled is a file FFmpeg decodes, in the history.
    ASSERT_FALSE(state.history().historyItems().isEmpty());
    ASSERT_TRUE(state.history().historyItems().first().notTranscribed);
    const QString file = state.history().historyItems().first().notTranscribed->file;
    EXPECT_EQ(QFileInfo(file).absolutePath(), recordings);
    EXPECT_GT(decodedSeconds(file), 1.5) << qPrintable(file);

    disk.makeRoom();
    state.session().sendRecordingAgain();
    ASSERT_TRUE(QTest::qWaitFor([&] { return uploads.uploads.size() == 1; }, 10000));
    EXPECT_EQ(uploads.uploads[0].fileURL, file);
}

} // namespace
} // namespace quillsay
