#include "SpeechCorpora.h"

#include "SpeechFixture.h"
#include "TemporaryFolder.h"

#include <zlib.h>

#include <array>
#include <cctype>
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
    gzFile in = gzopen(file.c_str(), "rb");
    if (!in)
        throw std::runtime_error("cannot read " + file.string() + " (Debian package asterisk-core-sounds-en)");
    std::vector<std::string> lines;
    std::string line;
    char buffer[4096];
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
    for (std::size_t i = 1; i + 1 < text.size(); ++i)
        if (text[i] == '.' && std::isalpha(static_cast<unsigned char>(text[i - 1])) &&
            std::isalpha(static_cast<unsigned char>(text[i + 1])))
            return false;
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

std::vector<Utterance> recordedPrompts()
{
    std::vector<Utterance> utterances;
    // Lines are "name: words"; names with a folder are single words, digits and letters.
    for (const std::string& line : gzipLines(kPromptTranscripts)) {
        const auto colon = line.find(':');
        if (line.empty() || line[0] == ';' || colon == std::string::npos)
            continue;
        const std::string name = line.substr(0, colon);
        std::string text = line.substr(colon + 1);
        text.erase(0, text.find_first_not_of(' '));
        const auto file = kPromptFolder / (name + ".g722");
        if (name.find('/') != std::string::npos || kMisspelledTranscripts.count(name) || !isExactSentence(text) ||
            !std::filesystem::exists(file))
            continue;
        utterances.push_back({name, text, testing::readG722(file)});
    }
    if (utterances.empty())
        throw std::runtime_error("no voice prompts in " + kPromptFolder.string() +
                                 " (Debian package asterisk-core-sounds-en-g722)");
    return utterances;
}

} // namespace quillsay::bench
