#include "speech/GuessedPronunciation.h"

#include <espeak-ng/speak_lib.h>
// flite's headers declare C functions without saying so.
extern "C" {
#include <flite/cst_lexicon.h>
#include <flite/cst_val.h>
}

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace quillsay::server {
namespace {

// IPA symbols (as espeak-ng's English voices write them) and their CMU phones. Sequences come
// before their first symbol alone, so that diphthongs and affricates match whole.
constexpr std::array<std::pair<std::string_view, std::string_view>, 61> kIpaToCmu{{
    {"aɪ", "AY"}, {"aʊ", "AW"}, {"ɔɪ", "OY"}, {"eɪ", "EY"}, {"oʊ", "OW"}, {"əʊ", "OW"}, {"tʃ", "CH"},
    {"dʒ", "JH"}, {"iə", "IY AH"},
    {"i", "IY"}, {"ɪ", "IH"}, {"ᵻ", "IH"}, {"e", "EH"}, {"ɛ", "EH"}, {"æ", "AE"}, {"a", "AA"}, {"ɑ", "AA"},
    {"ɒ", "AA"}, {"ɔ", "AO"}, {"o", "OW"}, {"ʊ", "UH"}, {"u", "UW"}, {"y", "UW"}, {"ʌ", "AH"}, {"ə", "AH"},
    {"ɐ", "AH"}, {"ɚ", "ER"}, {"ɝ", "ER"}, {"ɜ", "ER"},
    {"p", "P"}, {"b", "B"}, {"t", "T"}, {"d", "D"}, {"ɾ", "D"}, {"k", "K"}, {"ɡ", "G"}, {"g", "G"},
    {"f", "F"}, {"v", "V"}, {"θ", "TH"}, {"ð", "DH"}, {"s", "S"}, {"z", "Z"}, {"ʃ", "SH"}, {"ʒ", "ZH"},
    {"h", "HH"}, {"m", "M"}, {"n", "N"}, {"ŋ", "NG"}, {"l", "L"}, {"ɹ", "R"}, {"w", "W"}, {"j", "Y"},
    {"r", "R"}, {"ɟ", "JH"}, {"ʔ", "T"}, {"x", "K"}, {"ç", "HH"}, {"ʍ", "W"}, {"ɬ", "L"}, {"ɫ", "L"},
}};

bool isContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::size_t characterLength(std::string_view text)
{
    std::size_t length = 1;
    while (length < text.size() && isContinuationByte(text[length]))
        ++length;
    return length;
}

std::optional<std::pair<std::size_t, std::string_view>> phoneAt(std::string_view rest)
{
    for (const auto& [ipa, cmu] : kIpaToCmu)
        if (rest.starts_with(ipa))
            return std::pair{ipa.size(), cmu};
    return std::nullopt;
}

class Espeak {
public:
    static Espeak& instance()
    {
        static Espeak espeak;
        return espeak;
    }

    enum class Rules { English, AsSpelled };

    std::optional<std::string> phones(std::string_view word, Rules rules)
    {
        std::lock_guard lock(m_mutex);
        if (!m_ready)
            return std::nullopt;
        const std::string key = (rules == Rules::English ? "en:" : "sw:") + std::string(word);
        if (const auto known = m_guessed.find(key); known != m_guessed.end())
            return known->second;
        // Kept bounded: a user's dictionary is at most a few thousand words.
        if (m_guessed.size() >= kMaxKept)
            m_guessed.clear();
        const char* voice = rules == Rules::English ? "en-us" : "sw";
        if (m_voice != voice) {
            if (espeak_SetVoiceByName(voice) != EE_OK)
                return std::nullopt;
            m_voice = voice;
        }
        std::string ipa;
        const std::string spelling(word);
        const void* text = spelling.c_str();
        while (text) {
            const char* piece = espeak_TextToPhonemes(&text, espeakCHARS_UTF8, 0x02);
            if (!piece)
                break;
            ipa += piece;
        }
        std::string phones = cmuPhonesFromIpa(ipa);
        std::optional<std::string> result = phones.empty() ? std::nullopt : std::optional(std::move(phones));
        m_guessed.emplace(key, result);
        return result;
    }

private:
    static constexpr std::size_t kMaxKept = 50000;

    Espeak()
    {
        // No sound is made: only the text-to-phoneme rules are used.
        m_ready = espeak_Initialize(AUDIO_OUTPUT_RETRIEVAL, 0, nullptr, espeakINITIALIZE_DONT_EXIT) > 0 &&
                  espeak_SetVoiceByName("en-us") == EE_OK;
    }

    std::mutex m_mutex;
    bool m_ready = false;
    std::string m_voice = "en-us";
    std::unordered_map<std::string, std::optional<std::string>> m_guessed;
};

extern "C" cst_lexicon* cmu_lex_init(void); // libflite_cmulex, which has no header of its own

// The letter-to-sound rules that come with the CMU pronouncing dictionary (flite's cmulex, trained
// on that dictionary), and the entries of that dictionary the recogniser's copy lacks. The acoustic
// model was trained with words spelled out by that dictionary, so its guesses follow the same
// conventions (reduced vowels, where the stress falls) as the words the recogniser knows, where
// espeak-ng's rules follow a speech synthesiser's.
class CmuRules {
public:
    static CmuRules& instance()
    {
        static CmuRules rules;
        return rules;
    }

    std::optional<std::string> phones(std::string_view word)
    {
        std::lock_guard lock(m_mutex);
        if (!m_lexicon)
            return std::nullopt;
        if (const auto known = m_guessed.find(std::string(word)); known != m_guessed.end())
            return known->second;
        if (m_guessed.size() >= kMaxKept)
            m_guessed.clear();
        const std::string spelling(word);
        cst_val* found = lex_lookup(m_lexicon, spelling.c_str(), nullptr, nullptr);
        std::string phones;
        for (const cst_val* at = found; at; at = val_cdr(at))
            appendCmuPhone(phones, val_string(val_car(at)));
        delete_val(found);
        std::optional<std::string> result = phones.empty() ? std::nullopt : std::optional(std::move(phones));
        m_guessed.emplace(spelling, result);
        return result;
    }

private:
    static constexpr std::size_t kMaxKept = 50000;

    CmuRules() : m_lexicon(cmu_lex_init()) {}

    // flite writes the dictionary's phones in lower case with the vowel's stress as a digit, and
    // keeps a few the recogniser's phone set folds into others ("ax" is the unstressed "ah").
    static void appendCmuPhone(std::string& phones, std::string_view phone)
    {
        while (!phone.empty() && phone.back() >= '0' && phone.back() <= '9')
            phone.remove_suffix(1);
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kFolded{{
            {"ax", "ah"}, {"axr", "er"}, {"dx", "d"}, {"el", "ah l"}, {"em", "ah m"}, {"en", "ah n"},
            {"nx", "n"}, {"hv", "hh"}, {"wh", "w"}, {"pau", ""},
        }};
        std::string mapped(phone);
        for (const auto& [from, to] : kFolded)
            if (phone == from)
                mapped = to;
        if (mapped.empty())
            return;
        std::transform(mapped.begin(), mapped.end(), mapped.begin(), [](char c) {
            return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        });
        if (!phones.empty())
            phones += ' ';
        phones += mapped;
    }

    std::mutex m_mutex;
    cst_lexicon* m_lexicon;
    std::unordered_map<std::string, std::optional<std::string>> m_guessed;
};

} // namespace

std::string cmuPhonesFromIpa(std::string_view ipa)
{
    std::string phones;
    while (!ipa.empty()) {
        if (const auto match = phoneAt(ipa)) {
            if (!phones.empty())
                phones += ' ';
            phones += match->second;
            ipa.remove_prefix(match->first);
            continue;
        }
        // Stress, length, syllable and tie marks, spaces and symbols without a counterpart.
        ipa.remove_prefix(characterLength(ipa));
    }
    return phones;
}

std::optional<std::string> guessedPronunciation(std::string_view word)
{
    return Espeak::instance().phones(word, Espeak::Rules::English);
}

std::vector<std::string> guessedPronunciations(std::string_view word)
{
    std::vector<std::string> found;
    const auto add = [&found](std::optional<std::string> phones) {
        if (phones && std::find(found.begin(), found.end(), *phones) == found.end())
            found.push_back(std::move(*phones));
    };
    add(Espeak::instance().phones(word, Espeak::Rules::English));
    add(CmuRules::instance().phones(word));
    add(Espeak::instance().phones(word, Espeak::Rules::AsSpelled));
    return found;
}

} // namespace quillsay::server
