#include "speech/GuessedPronunciation.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <array>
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
    for (const Espeak::Rules rules : {Espeak::Rules::English, Espeak::Rules::AsSpelled})
        if (std::optional<std::string> phones = Espeak::instance().phones(word, rules))
            if (std::find(found.begin(), found.end(), *phones) == found.end())
                found.push_back(std::move(*phones));
    return found;
}

} // namespace quillsay::server
