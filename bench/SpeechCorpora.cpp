/*
 * Builds the benchmark's speech sets: dictated sentences synthesised by flite, taught-word
 * sentences from flite or espeak-ng, and real recorded prompts from the Asterisk sound packages,
 * plus the JSON dictionary of taught words padded with generated names. Synthesised audio goes
 * through a TemporaryFolder that lasts only for the call that builds the set. Recorded prompts
 * pair each transcript line with a G.722 file of the same name and keep only those passing the
 * exact-sentence filter and the misspelling list. The single static taughtWords list ties
 * TaughtUtterance::word and the dictionary entries together by index.
 */
#include "SpeechCorpora.h"

#include "SpeechFixture.h"
#include "TemporaryFolder.h"

#include <zlib.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <set>
#include <stdexcept>

namespace quillsay::bench {
namespace {

const std::array<const char*, 4> kFliteVoices = {"slt", "awb", "rms", "kal16"};

const std::filesystem::path kPromptFolder = "/usr/share/asterisk/sounds/en_US_f_Allison";
const std::filesystem::path kPromptTranscripts = "/usr/share/doc/asterisk-core-sounds-en/core-sounds-en.txt.gz";
constexpr std::size_t kLeastPromptWords = 6;

// Lines of a gzip-compressed text file, without their line ends.
std::vector<std::string> gzipLines(const std::filesystem::path& file)
{
    // Failing to open is fatal, and the message names the package that ships the transcripts.
    gzFile in = gzopen(file.c_str(), "rb");
    if (!in)
        throw std::runtime_error("cannot read " + file.string() + " (Debian package asterisk-core-sounds-en)");
    std::vector<std::string> lines;
    std::string line;
    char buffer[4096];
    // gzgets stops at a newline or a full buffer, so pieces are joined until one ends in a
    // newline; a last line with no newline is kept after the loop.
    while (gzgets(in, buffer, sizeof buffer)) {
        line += buffer;
        if (line.back() != '\n')
            continue; // a line longer than the buffer goes on
        line.pop_back();
        lines.push_back(std::move(line));
        line.clear();
    }
    if (!line.empty())
        lines.push_back(std::move(line));
    gzclose(in);
    return lines;
}

// Whether the transcript gives exactly the words of a whole read sentence. Digits are written as
// figures where the speaker says words, brackets and parentheses describe sounds, "..." marks a
// fragment spliced into other prompts, and "www.asterisk.org" is read letter by letter.
bool isExactSentence(const std::string& text)
{
    if (text.find_first_of("0123456789[]()#*@/") != std::string::npos || text.find("...") != std::string::npos)
        return false;
    // A period between two letters, as in a web address, means the text is read out letter by
    // letter; the first and last characters are skipped because they lack a neighbour on one side.
    for (std::size_t i = 1; i + 1 < text.size(); ++i)
        if (text[i] == '.' && std::isalpha(static_cast<unsigned char>(text[i - 1])) &&
            std::isalpha(static_cast<unsigned char>(text[i + 1])))
            return false;
    // Words are counted after normalisedWords, so a short prompt under six words is dropped even
    // when its transcript is exact.
    return testing::normalisedWords(text).size() >= kLeastPromptWords;
}

// Prompts whose transcript misspells a word that is said correctly.
const std::set<std::string> kMisspelledTranscripts = {"queue-periodic-announce", "unidentified-no-callback"};

} // namespace

std::vector<Utterance> synthesizedSentences()
{
    testing::TemporaryFolder folder;
    std::vector<Utterance> utterances;
    for (const char* voice : kFliteVoices)
        for (const std::string& sentence : testing::dictatedSentences())
            utterances.push_back({std::string("flite ") + voice, sentence, testing::fliteSpeech(sentence, folder.path(), voice)});
    return utterances;
}

const std::vector<TaughtWord>& taughtWords()
{
    // Entries with a soundsLike are spoken as that respelling in taughtWordSentences and carry it
    // in the dictionary JSON. The others are left to each synthesiser's and the recogniser's own
    // letter-to-sound rules.
    static const std::vector<TaughtWord> words = {
        {"Okonkwo", "", "Please send the budget to Okonkwo before Friday."},
        {"Ngozi", "in go zee", "Ngozi will lead the design review next week."},
        {"Olumide", "", "I spoke with Olumide about the new contract."},
        {"Priyanka", "", "Priyanka has already approved the travel plan."},
        {"Kavya", "", "Can you ask Kavya to join the call tomorrow?"},
        {"Thandiwe", "tan dee way", "Thandiwe found a problem in the second chapter."},
        {"Jagannathan", "", "The report from Jagannathan arrived this morning."},
        {"Oyelaran", "", "Oyelaran wants the numbers by the end of the month."},
        {"Chidi", "chee dee", "Thank Chidi for the quick answer."},
        {"Kagiso", "", "Kagiso will present the results on Monday."},
        {"Kubernetes", "koo ber net eez", "We moved the service to Kubernetes last year."},
        {"Terraform", "", "The Terraform plan changed three servers."},
        {"Ansible", "", "Run the Ansible playbook again after lunch."},
        {"Grafana", "", "The Grafana dashboard shows a spike at noon."},
        {"Tailscale", "", "Connect to the office through Tailscale first."},
        {"Webpack", "", "The Webpack build is too slow on my laptop."},
        {"Flatpak", "", "Install the editor as a Flatpak on the new machine."},
        {"Zigbee", "", "The Zigbee sensors in the kitchen stopped working."},
        {"nginx", "engine x", "Restart nginx after you change the settings."},
        {"PipeWire", "", "The sound on this computer goes through PipeWire now."},
    };
    return words;
}

namespace {

std::string entryJson(const std::string& written, const std::string& soundsLike)
{
    // The text goes into the JSON as is; the taught words and the made-up names hold only letters
    // and spaces.
    std::string entry = "{\"text\":\"" + written + "\"";
    if (!soundsLike.empty())
        entry += ",\"soundsLike\":\"" + soundsLike + "\"";
    return entry + "}";
}

// Made-up names of two to four syllables, none of them a word of the pronouncing dictionary.
std::string madeUpName(std::size_t index)
{
    static const char* const onsets[] = {"br", "k", "z", "v", "dr", "m", "t", "gl", "sk", "n", "f", "pl"};
    static const char* const vowels[] = {"a", "o", "i", "u", "e", "ai", "ou"};
    static const char* const codas[] = {"", "n", "x", "lt", "r", "m"};
    std::string name;
    // Each pick takes the seed's remainder by its table size and then divides it away. Example,
    // index 0: seed 7 and two syllables give "t"+"a"+"", then "br"+"a"+codas[1] "n", so the result
    // is "tabran", capitalised to "Tabran".
    std::size_t seed = index * 2654435761u + 7;
    const std::size_t syllables = 2 + index % 3;
    for (std::size_t s = 0; s < syllables; ++s) {
        name += onsets[seed % 12];
        seed /= 12;
        name += vowels[seed % 7];
        seed /= 7;
        name += codas[(seed + s) % 6];
    }
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
}

} // namespace

std::string taughtDictionaryJson(std::size_t entries)
{
    std::string json = "[";
    const std::vector<TaughtWord>& words = taughtWords();
    for (std::size_t i = 0; i < entries; ++i) {
        json += i ? "," : "";
        // The taught words spread through the list, as a long dictionary would hold them.
        const std::size_t spacing = entries / words.size();
        if (i % spacing == 0 && i / spacing < words.size())
            json += entryJson(words[i / spacing].written, words[i / spacing].soundsLike);
        else
            json += entryJson(madeUpName(i), "");
    }
    return json + "]";
}

std::vector<TaughtUtterance> taughtWordSentences(Synthesiser synthesiser)
{
    testing::TemporaryFolder folder;
    std::vector<TaughtUtterance> utterances;
    const std::vector<TaughtWord>& words = taughtWords();
    // flite speaks with its four voices and espeak-ng with the two voices listed, so each word is
    // heard from several letter-to-sound rule sets.
    const std::vector<const char*> voices = synthesiser == Synthesiser::Flite
                                                ? std::vector<const char*>(kFliteVoices.begin(), kFliteVoices.end())
                                                : std::vector<const char*>{"en-us", "en-gb-x-rp"};
    for (const char* voice : voices)
        for (std::size_t i = 0; i < words.size(); ++i) {
            std::string spoken = words[i].sentence;
            if (!words[i].soundsLike.empty())
                spoken.replace(spoken.find(words[i].written), words[i].written.size(), words[i].soundsLike);
            const bool flite = synthesiser == Synthesiser::Flite;
            utterances.push_back({{std::string(flite ? "flite " : "espeak-ng ") + voice + ": " + words[i].written,
                                   words[i].sentence,
                                   flite ? testing::fliteSpeech(spoken, folder.path(), voice)
                                         : testing::espeakSpeech(spoken, folder.path(), voice)},
                                  i});
        }
    return utterances;
}

std::vector<Utterance> recordedPrompts()
{
    std::vector<Utterance> utterances;
    // Lines are "name: words"; names with a folder are single words, digits and letters.
    for (const std::string& line : gzipLines(kPromptTranscripts)) {
        const auto colon = line.find(':');
        // Lines that start with ';' and lines with no colon carry no usable transcript and are
        // skipped.
        if (line.empty() || line[0] == ';' || colon == std::string::npos)
            continue;
        const std::string name = line.substr(0, colon);
        std::string text = line.substr(colon + 1);
        // Only the spaces after the colon are trimmed; the rest of the text is kept as given.
        text.erase(0, text.find_first_not_of(' '));
        const auto file = kPromptFolder / (name + ".g722");
        // Besides the folder names, transcripts whose .g722 file is absent are skipped rather than
        // treated as an error.
        if (name.find('/') != std::string::npos || kMisspelledTranscripts.count(name) || !isExactSentence(text) ||
            !std::filesystem::exists(file))
            continue;
        utterances.push_back({name, text, testing::readG722(file)});
    }
    // An empty result is fatal, and the message names the package that ships the G.722 files.
    if (utterances.empty())
        throw std::runtime_error("no voice prompts in " + kPromptFolder.string() +
                                 " (Debian package asterisk-core-sounds-en-g722)");
    return utterances;
}

} // namespace quillsay::bench
