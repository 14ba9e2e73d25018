#include "speech/SpeechRecognizer.h"

#include "speech/GuessedPronunciation.h"
#include "speech/ParallelPieces.h"
#include "speech/PauseSplitter.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/ngram_model.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <set>
#include <unordered_set>

namespace quillsay::server {
namespace {

// One utterance is fed in blocks of this many samples (0.1 s); pocketsphinx's voice activity
// detection then splits long recordings at pauses, which keeps the search small.
constexpr std::size_t kBlockSamples = 1600;
// Recordings up to this long are recognised whole by one full-width decoder (60 s: about 20 s
// of work on an idle core); longer ones in stretches by narrow-width decoders.
constexpr std::size_t kWholeRecordingSamples = 60 * 16000;
// A stream's channel estimate comes from its first seconds (a whole recording's from all of it):
// a stream this short or shorter is heard exactly as its upload; the first words of a longer one
// wait this long, then the decoder catches up at several times the speed of speech.
constexpr std::size_t kStreamEstimateSamples = 3 * 16000;
// The share of the request's own unigram model in the mixed language model (see Decoder::expect).
constexpr float kExpectedWordsWeight = 0.1f;
// Frames (10 ms each) of quiet before the first word and after the last that count towards a
// recording's channel estimate.
constexpr int kQuietFramesKept = 25;

// Owns a string pocketsphinx allocated with malloc.
struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};

// A language model of the words alone, each equally likely, as ARPA text.
std::string unigramArpa(const std::vector<std::string>& words)
{
    char probability[32];
    std::snprintf(probability, sizeof probability, "%.4f", -std::log10(static_cast<double>(words.size() + 1)));
    std::string arpa = "\\data\\\nngram 1=" + std::to_string(words.size() + 2) + "\n\n\\1-grams:\n-99.0 <s>\n";
    arpa += std::string(probability) + " </s>\n";
    for (const std::string& word : words)
        arpa += std::string(probability) + ' ' + word + '\n';
    arpa += "\n\\end\\\n";
    return arpa;
}

} // namespace

SearchWidth searchWidthFor(std::size_t sampleCount)
{
    return sampleCount <= kWholeRecordingSamples ? SearchWidth::Full : SearchWidth::Narrow;
}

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
    Decoder(const SpeechModel& model, SearchWidth width) : m_width(width)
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
        // Narrow: the first (tree) pass and its best path only, at most 3000 active states per
        // frame. On flite speech after AAC encoding it took about half the CPU time of the full
        // search (0.10-0.15 instead of 0.31 CPU s per audio second on 146 s of sentences, one
        // decoder) for 14.8 % instead of 14.5 % word errors there, and 14.1-14.2 % instead of
        // 11.8 % on 595 s through the service, answered in 43 s. 4000 states were a point better
        // but took 57 s for the 595 s, over the 50 s budget. On the 29 s benchmark paragraph the
        // narrow search gave 18.6-21.6 % instead of 15.7 %, so recordings of a minute or less keep
        // the full search. Fewer Gaussians (-topn 2) or frames (-ds 2) cost 2 to 10 points more.
        if (width == SearchWidth::Narrow) {
            cmd_ln_set_boolean_r(config, "-fwdflat", FALSE);
            cmd_ln_set_int32_r(config, "-maxhmmpf", 3000);
        }
        m_decoder = ps_init(config);
        cmd_ln_free_r(config); // the decoder holds its own reference
        if (!m_decoder)
            throw RecognizerError("the speech model could not be loaded");
        // The base search keeps the -lm model in a set of one.
        ngram_model_set_iter_t* models = ngram_model_set_iter(ps_get_lm(m_decoder, kBaseSearch));
        if (models) {
            const char* name = nullptr;
            m_baseModel = ngram_model_set_iter_model(models, &name);
            ngram_model_set_iter_free(models);
        }
        if (!m_baseModel) {
            ps_free(m_decoder);
            throw RecognizerError("the speech model's language model could not be found");
        }
        // Held for the decoder's life: the base search goes when words are added.
        ngram_model_retain(m_baseModel);
    }
    ~Decoder()
    {
        ps_free(m_decoder);
        ngram_model_free(m_baseModel);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    SearchWidth width() const { return m_width; }

    // What a request asks of a decoder: the words it expects and, for those the pronouncing
    // dictionary lacks, the ways each may be said.
    struct Plan {
        struct Word {
            const BiasWord* word;
            std::vector<std::string> newPhones; // empty for a word the pronouncing dictionary has
            std::string added;                  // for a new word: it and its phones, as one key
        };
        std::vector<Word> words;
        AddedWords addedWords; // the keys of the new words
    };

    // Words the pronouncing dictionary lacked go into this decoder's dictionary, and pocketsphinx
    // cannot take them out again. Such a decoder serves only requests that add at least the same
    // words with the same phones (a user's dictionary sent with every dictation, a document's
    // names as it grows), so nothing one request taught reaches another.
    const AddedWords& addedWords() const { return m_addedWords; }

    Plan plan(const std::vector<BiasWord>& words)
    {
        Plan plan;
        for (const BiasWord& word : words) {
            if (knows(word.token)) {
                // A word of the field that the model knows already gets no help: boosting the
                // field's common words made others wrong nearby ("before" heard as "the for"),
                // and cost every dictation a search of its own.
                if (word.fromDictionary)
                    plan.words.push_back({&word, {}, {}});
            } else if (std::vector<std::string> phones = pronunciations(word); !phones.empty()) {
                std::string added = word.token + '=';
                for (const std::string& way : phones)
                    added += way + '|';
                plan.addedWords.insert(added);
                plan.words.push_back({&word, std::move(phones), std::move(added)});
            }
        }
        return plan;
    }

    // Until forgetExpected(), searches with a language model that mixes the base model with a
    // unigram model of the request's words (each equally likely), under a name of its own that
    // serves only requests expecting exactly these words. The base model keeps its word
    // histories; the expected words get a floor of weight / (number of words) wherever they are
    // said. Gives the spellings of the words whose written form is their own. The decoder's added
    // words must be among the plan's (see SpeechRecognizer::fitted).
    std::vector<std::pair<std::string, std::string>> expect(const Plan& plan)
    {
        if (plan.words.empty())
            return {};
        const bool addsWords = !std::includes(m_addedWords.begin(), m_addedWords.end(), plan.addedWords.begin(),
                                              plan.addedWords.end());
        // The set owns its models: the base model gets a reference of its own.
        ngram_model_t* base = ngram_model_retain(m_baseModel);
        if (addsWords) {
            // ps_add_word adds the word to the model of every language-model search there is, and
            // the base model's trie does not survive thousands of them: the base search goes
            // first (and a kept request search), so the words go into the pronouncing dictionary only.
            dropExpectedSearch();
            if (ps_get_lm(m_decoder, kBaseSearch))
                ps_unset_search(m_decoder, kBaseSearch);
        }
        std::vector<std::string> vocabulary;
        std::vector<std::pair<std::string, std::string>> spellings;
        for (const Plan::Word& entry : plan.words) {
            const BiasWord& word = *entry.word;
            const bool isNew = !entry.newPhones.empty();
            // Tried once per decoder: a word pocketsphinx refused stays out of its requests.
            if (isNew && m_addedWords.insert(entry.added).second && addWord(word.token, entry.newPhones))
                m_addedTokens.insert(word.token);
            if (isNew && !m_addedTokens.count(word.token))
                continue;
            vocabulary.push_back(word.token);
            if ((word.fromDictionary || isNew) && word.written != word.token)
                spellings.emplace_back(word.token, word.written);
        }
        // The search of the decoder's last request serves again when the words are the same (a
        // dictionary sent with every dictation): building one takes 0.1-0.6 s.
        if (!vocabulary.empty() && vocabulary == m_expectedVocabulary) {
            ngram_model_free(base);
            if (ps_set_search(m_decoder, m_expectedSearch.c_str()) < 0)
                throw RecognizerError("the request's language model could not be searched");
            return spellings;
        }
        dropExpectedSearch();
        ngram_model_t* requestModel = vocabulary.empty() ? nullptr : readArpa(unigramArpa(vocabulary));
        if (!requestModel) {
            // Nothing to expect after all: the request is recognised as if it had no words. A
            // decoder whose base search went gets it back; no words are added to it again.
            if (!ps_get_lm(m_decoder, kBaseSearch) && ps_set_lm(m_decoder, kBaseSearch, base) >= 0)
                ps_set_search(m_decoder, kBaseSearch);
            ngram_model_free(base);
            return {};
        }
        ngram_model_t* models[] = {base, requestModel};
        const char* names[] = {"base", "request"};
        const float weights[] = {1.0f - kExpectedWordsWeight, kExpectedWordsWeight};
        ngram_model_t* mixed = ngram_model_set_init(ps_get_config(m_decoder), models, const_cast<char**>(names), weights, 2);
        if (!mixed) {
            ngram_model_free(models[0]);
            ngram_model_free(requestModel);
            throw RecognizerError("the request's language model could not be mixed with the base model");
        }
        static std::atomic<std::uint64_t> requests{0};
        m_expectedSearch = "request-" + std::to_string(++requests);
        const int added = ps_set_lm(m_decoder, m_expectedSearch.c_str(), mixed);
        ngram_model_free(mixed); // the search holds its own reference
        if (added < 0 || ps_set_search(m_decoder, m_expectedSearch.c_str()) < 0) {
            dropExpectedSearch();
            throw RecognizerError("the request's language model could not be searched");
        }
        m_expectedVocabulary = std::move(vocabulary);
        return spellings;
    }

    // Back to the base search, where the decoder has it; the request's search is kept for a
    // request that expects the same words.
    void forgetExpected()
    {
        if (ps_get_lm(m_decoder, kBaseSearch))
            ps_set_search(m_decoder, kBaseSearch);
    }

    void dropExpectedSearch()
    {
        if (m_expectedSearch.empty())
            return;
        if (ps_get_lm(m_decoder, kBaseSearch))
            ps_set_search(m_decoder, kBaseSearch);
        ps_unset_search(m_decoder, m_expectedSearch.c_str());
        m_expectedSearch.clear();
        m_expectedVocabulary.clear();
    }

    // Stops (and gives nothing) once the deadline has passed or `abandoned` is set.
    std::optional<std::string> recognize(std::span<const std::int16_t> samples, Deadline deadline,
                                         const std::atomic<bool>& abandoned)
    {
        startChannelEstimate(samples);
        begin();
        for (std::size_t offset = 0; offset < samples.size(); offset += kBlockSamples) {
            if (abandoned || std::chrono::steady_clock::now() > deadline) {
                abandon();
                return std::nullopt;
            }
            add(samples.subspan(offset, std::min(kBlockSamples, samples.size() - offset)));
        }
        return finish();
    }

    // The same recognition for audio that arrives in pieces of any size: they are fed in the
    // blocks recognize() feeds, so the same samples give the same words either way.
    void begin()
    {
        m_heard.clear();
        m_pending.clear();
        m_inSpeech = false;
        if (ps_start_utt(m_decoder) < 0)
            throw RecognizerError("the recogniser could not start");
    }

    void add(std::span<const std::int16_t> samples)
    {
        m_pending.insert(m_pending.end(), samples.begin(), samples.end());
        std::size_t offset = 0;
        for (; m_pending.size() - offset >= kBlockSamples; offset += kBlockSamples)
            processBlock(std::span<const std::int16_t>(m_pending).subspan(offset, kBlockSamples));
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    // The words of the utterances ended at pauses, which no later audio changes, and the current
    // utterance's best guess so far, which may still change.
    std::pair<std::string, std::string> heardSoFar()
    {
        std::int32_t score = 0;
        const char* hypothesis = m_inSpeech ? ps_get_hyp(m_decoder, &score) : nullptr;
        return {m_heard, hypothesis ? std::string(hypothesis) : std::string()};
    }

    std::string finish()
    {
        if (!m_pending.empty())
            processBlock(m_pending);
        m_pending.clear();
        ps_end_utt(m_decoder);
        append(m_heard);
        return std::move(m_heard);
    }

    void abandon()
    {
        ps_end_utt(m_decoder);
        m_pending.clear();
        m_heard.clear();
    }

    // The decoder normalises each frame by a running mean of the cepstra (the channel: microphone,
    // room, level), which it otherwise starts from the last request's estimate, or the model's
    // generic one in a fresh decoder. Starting from this recording's own mean makes the text
    // independent of what was recognised before: on the human read prompts a fresh decoder got
    // 27.9 % of the words wrong against 19.8 % for one warmed by the prompts before, and this
    // estimate 19.4 % whatever came before. Costs one pass of the front end (no search).
    void startChannelEstimate(std::span<const std::int16_t> samples)
    {
        // A front end of its own each time: it also reseeds the dither noise, so a recording
        // is heard the same whatever came before it.
        std::unique_ptr<fe_t, int (*)(fe_t*)> frontEnd(fe_init_auto_r(ps_get_config(m_decoder)), fe_free);
        if (!frontEnd || samples.empty())
            return;
        mfcc_t** cepstra = nullptr;
        int32 frames = 0;
        fe_start_utt(frontEnd.get());
        if (fe_process_utt(frontEnd.get(), samples.data(), samples.size(), &cepstra, &frames) < 0 || frames <= 0) {
            if (cepstra)
                fe_free_2d(cepstra);
            return;
        }
        const int width = fe_get_output_size(frontEnd.get());
        // Long quiet before the first word and after the last (the user waiting to speak, or to
        // press the shortcut again) would pull the estimate towards the room: only a quarter of
        // a second of it on either side counts, as in the recordings the model was trained on.
        std::vector<mfcc_t> energies;
        for (int32 frame = 0; frame < frames; ++frame)
            energies.push_back(cepstra[frame][0]);
        std::vector<mfcc_t> sorted = energies;
        std::sort(sorted.begin(), sorted.end());
        const mfcc_t quiet = sorted[sorted.size() / 20];
        const mfcc_t loud = sorted[sorted.size() * 19 / 20];
        const mfcc_t speech = quiet + (loud - quiet) / 2;
        const auto isSpeech = [&](mfcc_t energy) { return energy >= speech; };
        const int32 firstSpeech = static_cast<int32>(std::find_if(energies.begin(), energies.end(), isSpeech) - energies.begin());
        const int32 lastSpeech = frames - 1 - static_cast<int32>(std::find_if(energies.rbegin(), energies.rend(), isSpeech) - energies.rbegin());
        const int32 begin = std::max<int32>(0, firstSpeech - kQuietFramesKept);
        const int32 end = std::min<int32>(frames, lastSpeech + 1 + kQuietFramesKept);
        std::vector<mfcc_t> mean(static_cast<std::size_t>(width), 0);
        for (int32 frame = begin; frame < end; ++frame)
            for (int c = 0; c < width; ++c)
                mean[static_cast<std::size_t>(c)] += cepstra[frame][c];
        for (mfcc_t& value : mean)
            value /= static_cast<mfcc_t>(std::max<int32>(end - begin, 1));
        fe_free_2d(cepstra);
        cmn_live_set(ps_get_feat(m_decoder)->cmn_struct, mean.data());
    }

private:
    static constexpr const char* kBaseSearch = "_default";

    // Whether the pronouncing dictionary has the word (words a request added do not count).
    bool knows(const std::string& token) const
    {
        return !m_addedTokens.count(token) && std::unique_ptr<char, FreeDeleter>(ps_lookup_word(m_decoder, token.c_str()));
    }

    // The "sounds like" words' pronunciations one after the other, or else the guesses from the
    // spelling.
    std::vector<std::string> pronunciations(const BiasWord& word)
    {
        if (word.soundsLike.empty())
            return guessedPronunciations(word.token);
        std::string phones;
        for (const std::string& part : word.soundsLike) {
            std::unique_ptr<char, FreeDeleter> known(knows(part) ? ps_lookup_word(m_decoder, part.c_str()) : nullptr);
            std::optional<std::string> partPhones = known ? std::optional<std::string>(known.get()) : guessedPronunciation(part);
            if (!partPhones)
                return guessedPronunciations(word.token);
            phones += (phones.empty() ? "" : " ") + *partPhones;
        }
        return {phones};
    }

    // The first pronunciation under the word itself, the others as its alternatives ("word(2)"),
    // which the search maps back to the word.
    bool addWord(const std::string& token, const std::vector<std::string>& phones)
    {
        if (ps_add_word(m_decoder, token.c_str(), phones.front().c_str(), FALSE) < 0)
            return false;
        for (std::size_t i = 1; i < phones.size(); ++i)
            ps_add_word(m_decoder, (token + '(' + std::to_string(i + 1) + ')').c_str(), phones[i].c_str(), FALSE);
        return true;
    }

    // ARPA text read into a model without touching the disk: an anonymous in-memory file.
    ngram_model_t* readArpa(const std::string& arpa)
    {
        const int file = memfd_create("quillsay-request-words", MFD_CLOEXEC);
        if (file < 0)
            return nullptr;
        std::size_t written = 0;
        while (written < arpa.size()) {
            const ssize_t count = write(file, arpa.data() + written, arpa.size() - written);
            if (count <= 0)
                break;
            written += static_cast<std::size_t>(count);
        }
        ngram_model_t* model = nullptr;
        if (written == arpa.size()) {
            const std::string path = "/proc/self/fd/" + std::to_string(file);
            model = ngram_model_read(ps_get_config(m_decoder), path.c_str(), NGRAM_ARPA,
                                     logmath_retain(ps_get_logmath(m_decoder)));
        }
        close(file);
        return model;
    }

    void processBlock(std::span<const std::int16_t> block)
    {
        ps_process_raw(m_decoder, block.data(), block.size(), FALSE, FALSE);
        const bool speaking = ps_get_in_speech(m_decoder) != 0;
        if (m_inSpeech && !speaking) {
            // A pause: finish this utterance and start the next one.
            ps_end_utt(m_decoder);
            append(m_heard);
            ps_start_utt(m_decoder);
        }
        m_inSpeech = speaking;
    }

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

    SearchWidth m_width;
    ps_decoder_t* m_decoder = nullptr;
    ngram_model_t* m_baseModel = nullptr; // the model read from the -lm file
    std::string m_expectedSearch;                 // the last request's search ("" when none)
    std::vector<std::string> m_expectedVocabulary; // the words it expects
    AddedWords m_addedWords;
    std::unordered_set<std::string> m_addedTokens; // the added words that pocketsphinx took
    // The recognition under way: its words so far and the samples short of a whole block.
    std::string m_heard;
    std::vector<std::int16_t> m_pending;
    bool m_inSpeech = false;
};

SpeechRecognizer::SpeechRecognizer(SpeechModel model, std::size_t maxDecoders)
    : m_model(std::move(model)), m_maxDecoders(std::max<std::size_t>(1, maxDecoders))
{
}

SpeechRecognizer::~SpeechRecognizer() = default;

void SpeechRecognizer::preload()
{
    release(acquire(SearchWidth::Full));
}

using Deadline = SpeechRecognizer::Deadline;

std::unique_ptr<SpeechRecognizer::Decoder> SpeechRecognizer::acquire(SearchWidth width, Deadline deadline)
{
    std::unique_lock lock(m_mutex);
    const auto ready = [&] { return !m_idle.empty() || m_created < m_maxDecoders; };
    if (deadline == Deadline::max())
        m_available.wait(lock, ready);
    else if (!m_available.wait_until(lock, deadline, ready))
        return nullptr;
    const auto sameWidth = std::find_if(m_idle.begin(), m_idle.end(), [&](const auto& d) { return d->width() == width; });
    if (sameWidth != m_idle.end()) {
        auto decoder = std::move(*sameWidth);
        m_idle.erase(sameWidth);
        return decoder;
    }
    // Room for one more, or else an idle decoder of the other width gives up its place (loading
    // one takes about 0.5 s, a long recording's stretches tens of seconds).
    std::unique_ptr<Decoder> replaced;
    if (m_created < m_maxDecoders) {
        ++m_created;
    } else {
        replaced = std::move(m_idle.back());
        m_idle.pop_back();
    }
    lock.unlock();
    replaced.reset(); // its memory goes before the new decoder's comes
    return load(width);
}

std::unique_ptr<SpeechRecognizer::Decoder> SpeechRecognizer::load(SearchWidth width)
{
    try {
        return std::make_unique<Decoder>(m_model, width);
    } catch (...) {
        std::lock_guard lock(m_mutex);
        --m_created;
        m_available.notify_one();
        throw;
    }
}

std::unique_ptr<SpeechRecognizer::Decoder> SpeechRecognizer::fitted(std::unique_ptr<Decoder> decoder,
                                                                    const AddedWords& addedWords)
{
    const auto fits = [&](const Decoder& d) {
        return d.width() == decoder->width() &&
               std::includes(addedWords.begin(), addedWords.end(), d.addedWords().begin(), d.addedWords().end());
    };
    if (decoder->addedWords() == addedWords)
        return decoder;
    std::unique_lock lock(m_mutex);
    // The decoder that already holds the most of the words (the others are added: a few ms each,
    // against ~0.5 s for loading a fresh decoder).
    auto best = m_idle.end();
    for (auto other = m_idle.begin(); other != m_idle.end(); ++other)
        if (fits(**other) && (best == m_idle.end() || (*other)->addedWords().size() > (*best)->addedWords().size()))
            best = other;
    const bool keepOwn = fits(*decoder);
    if (best != m_idle.end() && (!keepOwn || (*best)->addedWords().size() > decoder->addedWords().size())) {
        std::swap(*best, decoder);
        m_available.notify_one();
        return decoder;
    }
    if (keepOwn)
        return decoder;
    lock.unlock();
    // Nothing idle fits: this decoder's place goes to a fresh one.
    const SearchWidth width = decoder->width();
    decoder.reset();
    return load(width);
}

void SpeechRecognizer::release(std::unique_ptr<Decoder> decoder)
{
    decoder->forgetExpected();
    {
        std::lock_guard lock(m_mutex);
        m_idle.push_back(std::move(decoder));
    }
    m_available.notify_one();
}

Transcript SpeechRecognizer::recognize(std::span<const std::int16_t> samples16kMono, Deadline deadline,
                                      const std::vector<BiasWord>& expected)
{
    std::vector<AudioStretch> stretches = splitAtPauses(samples16kMono);
    // A recording of ordinary length goes to one decoder whole (from its first sound to its last):
    // the decoder's running estimate of the channel then follows the speaker throughout, which
    // recognises a few words in a hundred more than separate stretches on fresh decoders.
    // Longer ones are spread over the decoders, with the narrow search, so that they finish in time.
    const SearchWidth width = searchWidthFor(samples16kMono.size());
    if (!stretches.empty() && width == SearchWidth::Full)
        stretches = {{stretches.front().begin, stretches.back().end}};
    std::vector<std::string> texts(stretches.size());
    std::vector<std::pair<std::string, std::string>> spellings; // the same from every decoder: kept from the first stretch's

    // Each worker takes the next stretch and a decoder for it, so a long recording shares the
    // decoders with other requests stretch by stretch.
    forEachPieceInParallel(stretches.size(), m_maxDecoders, [&](std::size_t i, const std::atomic<bool>& abandoned) {
        std::unique_ptr<Decoder> decoder = acquire(width, deadline);
        if (!decoder)
            throw RecognitionOverBudget("every recogniser stayed busy until the time limit", true);
        std::optional<std::string> text;
        try {
            const Decoder::Plan plan = decoder->plan(expected);
            decoder = fitted(std::move(decoder), plan.addedWords);
            std::vector<std::pair<std::string, std::string>> found = decoder->expect(plan);
            if (i == 0)
                spellings = std::move(found);
            text = decoder->recognize(samples16kMono.subspan(stretches[i].begin, stretches[i].end - stretches[i].begin),
                                      deadline, abandoned);
        } catch (...) {
            if (decoder) // none when a fresh one could not be loaded in its place
                release(std::move(decoder));
            throw;
        }
        release(std::move(decoder));
        if (!text)
            throw RecognitionOverBudget("the recording could not be transcribed within the time limit", false);
        texts[i] = std::move(*text);
    });

    Transcript transcript{{}, std::move(spellings)};
    for (const std::string& piece : texts) {
        if (piece.empty())
            continue;
        if (!transcript.text.empty())
            transcript.text += ' ';
        transcript.text += piece;
    }
    return transcript;
}

std::unique_ptr<SpeechRecognizer::Stream> SpeechRecognizer::openStream(const std::vector<BiasWord>& expected,
                                                                       Deadline deadline)
{
    std::unique_ptr<Decoder> decoder = acquire(SearchWidth::Full, deadline);
    if (!decoder)
        throw RecognitionOverBudget("every recogniser stayed busy until the time limit", true);
    std::vector<std::pair<std::string, std::string>> spellings;
    try {
        const Decoder::Plan plan = decoder->plan(expected);
        decoder = fitted(std::move(decoder), plan.addedWords);
        spellings = decoder->expect(plan);
    } catch (...) {
        if (decoder)
            release(std::move(decoder));
        throw;
    }
    return std::make_unique<Stream>(*this, std::move(decoder), std::move(spellings));
}

SpeechRecognizer::Stream::Stream(SpeechRecognizer& recognizer, std::unique_ptr<Decoder> decoder,
                                 std::vector<std::pair<std::string, std::string>> spellings)
    : m_recognizer(recognizer), m_decoder(std::move(decoder)), m_spellings(std::move(spellings))
{
}

SpeechRecognizer::Stream::~Stream()
{
    if (m_started && !m_finished)
        m_decoder->abandon();
    m_recognizer.release(std::move(m_decoder));
}

void SpeechRecognizer::Stream::startHearing()
{
    m_decoder->startChannelEstimate(m_opening);
    m_decoder->begin();
    m_started = true;
    m_decoder->add(m_opening);
    std::vector<std::int16_t>().swap(m_opening);
}

void SpeechRecognizer::Stream::add(std::span<const std::int16_t> samples16kMono)
{
    if (m_started) {
        m_decoder->add(samples16kMono);
        return;
    }
    m_opening.insert(m_opening.end(), samples16kMono.begin(), samples16kMono.end());
    if (m_opening.size() >= kStreamEstimateSamples)
        startHearing();
}

std::pair<std::string, std::string> SpeechRecognizer::Stream::heardSoFar()
{
    return m_started ? m_decoder->heardSoFar() : std::pair<std::string, std::string>();
}

Transcript SpeechRecognizer::Stream::finish()
{
    if (!m_started)
        startHearing();
    m_finished = true;
    return {m_decoder->finish(), std::move(m_spellings)};
}

} // namespace quillsay::server
