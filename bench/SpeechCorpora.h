#pragma once

// The fixed sets of spoken sentences the word-error-rate benchmark sends through the service.

#include <cstdint>
#include <string>
#include <vector>

namespace quillsay::bench {

struct Utterance {
    std::string name;                 // where it comes from, for the log of what was heard
    std::string text;                 // what is said
    std::vector<std::int16_t> samples; // 16 kHz mono
    double seconds() const { return static_cast<double>(samples.size()) / 16000.0; }
};

// The dictated sentences of the service's tests, each spoken by several of flite's voices.
std::vector<Utterance> synthesizedSentences();

// Real human read speech: the English voice prompts of Debian's asterisk-core-sounds-en-g722 (one
// speaker, 16 kHz G.722), with the words of each file from the transcript list that
// asterisk-core-sounds-en ships. Only whole read sentences of at least six words whose transcript
// is exactly what is said (no digits, sound notes, web addresses or trailing fragments).
std::vector<Utterance> recordedPrompts();

// A name or term the recogniser's pronouncing dictionary lacks, as a user would teach it.
struct TaughtWord {
    std::string written;    // as it must land
    std::string soundsLike; // how it is said, when the user gave that ("" otherwise)
    std::string sentence;   // a dictated sentence that contains it as written
};

// Twenty of them: people's names and the names of tools, each in a sentence of its own.
const std::vector<TaughtWord>& taughtWords();

// Each taught word's sentence spoken by several voices of one synthesiser, the word said as its
// "sounds like" where it has one (otherwise as the synthesiser reads its spelling). The text is
// the sentence as written; `word` indexes taughtWords(). Each synthesiser reads a name it does not
// know by letter-to-sound rules of its own, and the recogniser's guesses come from such rules too:
// a figure over one synthesiser alone would favour the rules that match its own.
enum class Synthesiser { Flite, Espeak };
struct TaughtUtterance {
    Utterance utterance;
    std::size_t word = 0;
};
std::vector<TaughtUtterance> taughtWordSentences(Synthesiser synthesiser);

// The "dictionary" part of an upload with this many entries: the taught words (with their
// "sounds like") spread evenly among made-up names the pronouncing dictionary lacks.
std::string taughtDictionaryJson(std::size_t entries);

} // namespace quillsay::bench
