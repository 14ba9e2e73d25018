/*
 * Makes audio for the tests. flite or espeak-ng speak text into a WAV file, which the service's
 * own decoder turns into 16 kHz mono samples. fliteSentences strings the dictated sentences
 * together to a target length and records the text spoken. encodeM4a and wavBytes turn samples
 * into AAC-in-M4A bytes or PCM WAV bytes, and readG722 decodes raw G.722 back to samples.
 * unique_ptr deleters free every FFmpeg object on success and on throw alike.
 */
#include "SpeechFixture.h"

#include "speech/AudioDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

extern char** environ;

namespace quillsay::testing {
namespace {

// FFmpeg signals failure with a negative code; zero and positive results pass as success.
void check(int result, const char* what)
{
    if (result < 0)
        throw std::runtime_error(std::string("FFmpeg: ") + what + " failed");
}

} // namespace

std::string readFileBytes(const std::filesystem::path& file)
{
    // Binary mode keeps the bytes exactly, with no newline translation.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

// Runs a speech synthesiser that writes a WAV file and gives its samples at 16 kHz mono.
std::vector<std::int16_t> synthesised(std::vector<std::string> words, const std::string& wav, const char* package)
{
    // words is taken by value so that data() yields writable buffers that live through the spawn.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH; when the program is missing, the message names the package to
    // install.
    if (posix_spawnp(&pid, argv.front(), nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error(std::string("cannot run ") + argv.front() + " (Debian package " + package + ")");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(std::string(package) + " failed");
    // The service's own decoder reads WAV too and resamples to 16 kHz mono.
    auto decoded = server::decodeRecording(readFileBytes(wav), 3600);
    if (auto* audio = std::get_if<server::DecodedAudio>(&decoded))
        return std::move(audio->samples);
    throw std::runtime_error(std::string(package) + "'s WAV file did not decode");
}

} // namespace

std::vector<std::int16_t> fliteSpeech(const std::string& text, const std::filesystem::path& folder,
                                      const std::string& voice)
{
    // Each call overwrites the same speech.wav, so two calls must not share a folder at once; the
    // file is decoded before the call returns.
    const std::string wav = (folder / "speech.wav").string();
    return synthesised({"flite", "-voice", voice, "-t", text, "-o", wav}, wav, "flite");
}

std::vector<std::int16_t> espeakSpeech(const std::string& text, const std::filesystem::path& folder,
                                       const std::string& voice)
{
    const std::string wav = (folder / "speech.wav").string();
    return synthesised({"espeak-ng", "-v", voice, "-w", wav, text}, wav, "espeak-ng");
}

const std::vector<std::string>& dictatedSentences()
{
    // A function-local static, built once on first use.
    static const std::vector<std::string> sentences = {
        "good morning everyone and thank you for joining the weekly planning meeting.",
        "last week we finished the new sign in page and fixed most of the bugs that were reported by the support team.",
        "this week we want to improve the speed of the search results and write better documentation for the mobile app.",
        "please send me your notes before friday so that i can prepare the summary for the management review.",
        "if you have any questions about the schedule you can call me or write a short message at any time.",
        "the new office will open in the spring and everyone will have a desk near the windows.",
        "we also need to decide which team will take care of the customer survey next month.",
        "the budget for the project is almost used up so we should plan the remaining work carefully.",
        "remember that the training session starts at nine in the morning on the second floor.",
        "see you all next week and have a good day.",
    };
    return sentences;
}

SpokenSentences fliteSentences(double atLeastSeconds, double atMostSeconds, const std::filesystem::path& folder)
{
    const std::vector<std::string>& sentences = dictatedSentences();
    // 8000 zero samples make half a second of silence at the 16000 samples per second used below.
    constexpr std::size_t pauseSamples = 8000;
    std::vector<std::vector<std::int16_t>> spoken;
    for (const std::string& sentence : sentences)
        spoken.push_back(fliteSpeech(sentence, folder));
    SpokenSentences made;
    // Cycles through the sentences while seconds() is below atLeastSeconds. It stops early when
    // the next sentence and pause would pass atMostSeconds, so the result can fall short of
    // atLeastSeconds. For example, with 152000 samples made, a 32000-sample next sentence gives
    // (152000+32000+8000)/16000 = 12 s; against a limit of 11 s the loop ends at 9.5 s.
    for (std::size_t i = 0; made.seconds() < atLeastSeconds; ++i) {
        const auto& next = spoken[i % spoken.size()];
        if (static_cast<double>(made.samples.size() + next.size() + pauseSamples) / 16000.0 > atMostSeconds)
            break;
        made.samples.insert(made.samples.end(), next.begin(), next.end());
        made.samples.insert(made.samples.end(), pauseSamples, 0);
        // The text keeps one trailing space after each sentence.
        made.text += sentences[i % spoken.size()] + " ";
    }
    return made;
}

std::string encodeM4a(const std::vector<std::int16_t>& samples, const std::filesystem::path& folder)
{
    const std::string file = (folder / "recording.m4a").string();
    AVFormatContext* format = nullptr;
    check(avformat_alloc_output_context2(&format, nullptr, "ipod", file.c_str()), "ipod muxer");
    // The deleter closes the output file only if avio_open set pb, then frees the context.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> formatOwner(format, [](AVFormatContext* f) {
        if (f->pb)
            avio_closep(&f->pb);
        avformat_free_context(f);
    });

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec)
        throw std::runtime_error("FFmpeg has no AAC encoder");
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> encoder(avcodec_alloc_context3(codec),
                                                                       [](AVCodecContext* c) { avcodec_free_context(&c); });
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP; // the native encoder takes planar float only
    encoder->sample_rate = 16000;
    encoder->bit_rate = 24000;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    check(av_channel_layout_copy(&encoder->ch_layout, &mono), "channel layout");
    // A time base of 1/16000 makes a timestamp a sample count, which is why pts is set to the
    // sample offset.
    encoder->time_base = {1, 16000};
    // With a global header, the encoder places its setup in extradata, which must exist before the
    // parameters are copied to the stream below.
    if (format->oformat->flags & AVFMT_GLOBALHEADER)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(encoder.get(), codec, nullptr), "open AAC encoder");

    AVStream* stream = avformat_new_stream(format, nullptr);
    if (!stream)
        throw std::runtime_error("FFmpeg: new stream failed");
    check(avcodec_parameters_from_context(stream->codecpar, encoder.get()), "stream parameters");
    // avformat_write_header may change the stream's time base, which is why packets are rescaled
    // in drain.
    stream->time_base = encoder->time_base;
    check(avio_open(&format->pb, file.c_str(), AVIO_FLAG_WRITE), "open output file");
    check(avformat_write_header(format, nullptr), "write header");

    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    // Writes every packet the encoder has ready; EAGAIN means it wants more input, and EOF comes
    // only after the flush.
    auto drain = [&] {
        for (;;) {
            const int received = avcodec_receive_packet(encoder.get(), packet.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return;
            check(received, "encode");
            av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check(av_interleaved_write_frame(format, packet.get()), "write packet");
        }
    };

    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    // The frame size is fixed by the encoder once it is open. With 1024, 2500 samples go out as
    // 1024, 1024 and 452.
    const int frameSize = encoder->frame_size;
    for (std::size_t offset = 0; offset < samples.size(); offset += static_cast<std::size_t>(frameSize)) {
        const int count = static_cast<int>(std::min<std::size_t>(frameSize, samples.size() - offset));
        // Dropping the previous buffer and layout lets av_frame_get_buffer allocate a fresh buffer
        // for this frame.
        av_frame_unref(frame.get());
        frame->nb_samples = count;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = 16000;
        check(av_channel_layout_copy(&frame->ch_layout, &mono), "frame layout");
        check(av_frame_get_buffer(frame.get(), 0), "frame buffer");
        auto* planar = reinterpret_cast<float*>(frame->data[0]);
        for (int i = 0; i < count; ++i)
            planar[i] = static_cast<float>(samples[offset + static_cast<std::size_t>(i)]) / 32768.0f;
        frame->pts = static_cast<std::int64_t>(offset);
        check(avcodec_send_frame(encoder.get(), frame.get()), "send frame");
        drain();
    }
    // A null frame flushes the samples the encoder still holds; drain then runs until EOF.
    check(avcodec_send_frame(encoder.get(), nullptr), "flush encoder");
    drain();
    check(av_write_trailer(format), "write trailer");
    // Closing here flushes the file before it is read; the deleter then finds pb null.
    avio_closep(&format->pb);
    return readFileBytes(file);
}

// Builds a 44-byte PCM header followed by the samples. The RIFF size counts everything after its
// own field, which is the 36 header bytes plus the data. For example, 16000 samples give 32000
// data bytes, a RIFF size of 32036 and 32044 bytes in all.
std::string wavBytes(const std::vector<std::int16_t>& samples, std::uint32_t sampleRate)
{
    auto put = [](std::string& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((value >> (8 * i)) & 0xff); // little-endian
    };
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string wav = "RIFF";
    put(wav, 36 + dataBytes, 4);
    wav += "WAVEfmt ";
    put(wav, 16, 4);        // format chunk size
    put(wav, 1, 2);         // PCM
    put(wav, 1, 2);         // mono
    put(wav, sampleRate, 4);     // samples per second
    put(wav, sampleRate * 2, 4); // bytes per second
    put(wav, 2, 2);         // bytes per frame
    put(wav, 16, 2);        // bits per sample
    wav += "data";
    put(wav, dataBytes, 4);
    for (const std::int16_t sample : samples)
        put(wav, static_cast<std::uint16_t>(sample), 2);
    return wav;
}

std::vector<std::int16_t> readG722(const std::filesystem::path& file)
{
    const std::string bytes = readFileBytes(file);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_G722);
    if (!codec)
        throw std::runtime_error("FFmpeg has no G.722 decoder");
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(avcodec_alloc_context3(codec),
                                                                       [](AVCodecContext* c) { avcodec_free_context(&c); });
    // Raw G.722 carries no header, so the rate and layout are set before opening.
    decoder->sample_rate = 16000;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    check(av_channel_layout_copy(&decoder->ch_layout, &mono), "channel layout");
    check(avcodec_open2(decoder.get(), codec, nullptr), "open G.722 decoder");
    // The samples are read below as packed int16 from data[0], which holds only for S16.
    if (decoder->sample_fmt != AV_SAMPLE_FMT_S16)
        throw std::runtime_error("FFmpeg's G.722 decoder gives an unexpected sample format");

    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    std::vector<std::int16_t> samples;
    auto receive = [&] {
        // Collects every frame that is ready; any nonzero return, including EAGAIN, ends the loop.
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            const auto* decoded = reinterpret_cast<const std::int16_t*>(frame->data[0]);
            samples.insert(samples.end(), decoded, decoded + frame->nb_samples);
        }
    };
    // G.722 has no frames of its own: every byte is two samples, so any chunk size decodes.
    constexpr std::size_t chunk = 1024;
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
        const std::size_t size = std::min(chunk, bytes.size() - offset);
        // Each chunk gets a freshly allocated packet, and the unref after sending frees it before
        // the next allocation.
        check(av_new_packet(packet.get(), static_cast<int>(size)), "packet");
        std::copy_n(bytes.data() + offset, size, packet->data);
        check(avcodec_send_packet(decoder.get(), packet.get()), "decode G.722");
        av_packet_unref(packet.get());
        receive();
    }
    // A null packet flushes the decoder so its last samples arrive.
    check(avcodec_send_packet(decoder.get(), nullptr), "flush G.722 decoder");
    receive();
    return samples;
}

} // namespace quillsay::testing
