#include "speech/SpeechRecognizer.h"

#include <pocketsphinx.h>

namespace quillsay::server {
namespace {

// One utterance is fed in blocks of this many samples (0.1 s); pocketsphinx's voice activity
// detection then splits long recordings at pauses, which keeps the search small.
constexpr std::size_t kBlockSamples = 1600;

} // namespace

SpeechModel SpeechModel::inDirectory(const std::filesystem::path& directory)
{
    return {directory / "en-us", directory / "en-us.lm.bin", directory / "cmudict-en-us.dict"};
}

std::string SpeechModel::missingParts() const
{
    std::string missing;
    for (const auto& path : {acousticModel / "mdef", languageModel, dictionary})
        if (!std::filesystem::exists(path))
            missing += (missing.empty() ? "missing " : ", ") + path.string();
    return missing;
}

class SpeechRecognizer::Decoder {
public:
    explicit Decoder(const SpeechModel& model)
    {
        const std::string hmm = model.acousticModel.string();
        const std::string lm = model.languageModel.string();
        const std::string dict = model.dictionary.string();
        // Dither: AAC leaves stretches of exact digital silence whose log energy throws the
        // front end off; a little noise (with pocketsphinx's fixed seed, so results stay
        // repeatable) cut the word error rate on AAC speech from about 19 % to 12 %.
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                       dict.c_str(), "-dither", "yes", "-logfn", "/dev/null", nullptr);
        if (!config)
            throw RecognizerError("the speech model configuration was refused");
        m_decoder = ps_init(config);
        cmd_ln_free_r(config); // the decoder holds its own reference
        if (!m_decoder)
            throw RecognizerError("the speech model could not be loaded");
    }
    ~Decoder() { ps_free(m_decoder); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    std::string recognize(std::span<const std::int16_t> samples)
    {
        std::string text;
        bool inSpeech = false;
        if (ps_start_utt(m_decoder) < 0)
            throw RecognizerError("the recogniser could not start");
        for (std::size_t offset = 0; offset < samples.size(); offset += kBlockSamples) {
            const std::size_t count = std::min(kBlockSamples, samples.size() - offset);
            ps_process_raw(m_decoder, samples.data() + offset, count, FALSE, FALSE);
            const bool speaking = ps_get_in_speech(m_decoder) != 0;
            if (inSpeech && !speaking) {
                // A pause: finish this utterance and start the next one.
                ps_end_utt(m_decoder);
                append(text);
                ps_start_utt(m_decoder);
            }
            inSpeech = speaking;
        }
        ps_end_utt(m_decoder);
        append(text);
        return text;
    }

private:
    void append(std::string& text)
    {
        std::int32_t score = 0;
        const char* hypothesis = ps_get_hyp(m_decoder, &score);
        if (!hypothesis || !*hypothesis)
            return;
        if (!text.empty())
            text += ' ';
        text += hypothesis;
    }

    ps_decoder_t* m_decoder = nullptr;
};

SpeechRecognizer::SpeechRecognizer(SpeechModel model, std::size_t maxDecoders)
    : m_model(std::move(model)), m_maxDecoders(std::max<std::size_t>(1, maxDecoders))
{
}

SpeechRecognizer::~SpeechRecognizer() = default;

void SpeechRecognizer::preload()
{
    release(acquire());
}

std::unique_ptr<SpeechRecognizer::Decoder> SpeechRecognizer::acquire()
{
    std::unique_lock lock(m_mutex);
    m_available.wait(lock, [&] { return !m_idle.empty() || m_created < m_maxDecoders; });
    if (!m_idle.empty()) {
        auto decoder = std::move(m_idle.back());
        m_idle.pop_back();
        return decoder;
    }
    ++m_created;
    lock.unlock();
    try {
        return std::make_unique<Decoder>(m_model);
    } catch (...) {
        lock.lock();
        --m_created;
        m_available.notify_one();
        throw;
    }
}

void SpeechRecognizer::release(std::unique_ptr<Decoder> decoder)
{
    {
        std::lock_guard lock(m_mutex);
        m_idle.push_back(std::move(decoder));
    }
    m_available.notify_one();
}

std::string SpeechRecognizer::recognize(std::span<const std::int16_t> samples16kMono)
{
    auto decoder = acquire();
    try {
        std::string text = decoder->recognize(samples16kMono);
        release(std::move(decoder));
        return text;
    } catch (...) {
        release(std::move(decoder));
        throw;
    }
}

} // namespace quillsay::server
