// Decoding uploads: real flite speech encoded as the app records it, and damaged files.

#include "SpeechFixture.h"
#include "TemporaryFolder.h"
#include "speech/AudioDecoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace quillsay::server {
namespace {

// Checks decodeRecording against a real spoken sentence and against damaged copies of its encoded
// bytes. The sentence is synthesized and encoded to M4A once per suite. The samples and the bytes
// are kept in static heap objects that are created in SetUpTestSuite and deleted in
// TearDownTestSuite. decodeRecording yields either DecodedAudio or AudioRejected, and rejectionOf
// reduces that to an optional reason.
class AudioDecoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testing::TemporaryFolder folder;
        speech = new std::vector<std::int16_t>(
            testing::fliteSpeech("the recording decodes to sixteen kilohertz mono samples", folder.path()));
        recording = new std::string(testing::encodeM4a(*speech, folder.path()));
    }
    static void TearDownTestSuite()
    {
        delete speech;
        delete recording;
    }

    // Nothing when the audio was accepted.
    static std::optional<AudioRejected::Reason> rejectionOf(const AudioDecoding& decoding)
    {
        const auto* rejected = std::get_if<AudioRejected>(&decoding);
        return rejected ? std::optional(rejected->reason) : std::nullopt;
    }

    static inline std::vector<std::int16_t>* speech = nullptr;
    static inline std::string* recording = nullptr;
};

TEST_F(AudioDecoderTest, DecodesM4aToTheRecordedLength)
{
    // The second argument is the longest duration allowed, in seconds; 600 is far above this
    // sentence.
    const AudioDecoding decoding = decodeRecording(*recording, 600);
    const auto* audio = std::get_if<DecodedAudio>(&decoding);
    ASSERT_TRUE(audio);
    // AAC works in 1024-sample frames: the decoded length may differ by about one frame.
    const long difference = static_cast<long>(audio->samples.size()) - static_cast<long>(speech->size());
    // 2048 samples allow for two AAC frames of drift in either direction.
    EXPECT_LE(std::labs(difference), 2048) << audio->samples.size() << " vs " << speech->size();
    long loudest = 0;
    for (const std::int16_t sample : audio->samples)
        loudest = std::max(loudest, std::labs(sample));
    // A peak absolute sample above 1000 shows that real signal came through.
    EXPECT_GT(loudest, 1000) << "speech, not silence";
}

TEST_F(AudioDecoderTest, RecordingsOverTheLimitAreTooLong)
{
    // The duration is the sample count divided by the recognition rate. For a 3-second sentence,
    // the limit becomes 1.5 seconds, which must give TooLong.
    const double seconds = static_cast<double>(speech->size()) / kRecognitionSampleRate;
    EXPECT_EQ(rejectionOf(decodeRecording(*recording, seconds / 2)), AudioRejected::Reason::TooLong);
}

TEST_F(AudioDecoderTest, DamagedOrForeignFilesAreInvalid)
{
    const std::string& m4a = *recording;
    // Every case is either not audio at all or a truncated prefix of the good recording, and each
    // must be rejected as Invalid rather than decoded.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"text", "this is not audio at all, just some words in a file"},
        {"first half", m4a.substr(0, m4a.size() / 2)},
        {"last fifth missing", m4a.substr(0, m4a.size() * 4 / 5)},
        {"header only", m4a.substr(0, 40)},
        {"zeros", std::string(4096, '\0')},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_EQ(rejectionOf(decodeRecording(bytes, 600)), AudioRejected::Reason::Invalid) << name;
}

} // namespace
} // namespace quillsay::server
