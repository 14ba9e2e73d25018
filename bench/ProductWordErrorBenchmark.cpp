// Word error rate through the whole product (run inside scripts/desktop-session): quillsay-server
// with its default engine, Quillsay signed in through its sign-in view, a GTK text window, and for
// each recording of the word-error-rate sets the real shortcut, the recording played into the
// session's microphone (the app's own start sound with it, as a microphone beside the speakers
// hears it), the shortcut again, and the text read back from the field. Everything the app does
// to the sound (capture, resampling, the start sound taken out, its encoder) is in the figure.
// Counters: wer, and how many recordings started with a word that was not said.
// Run: scripts/desktop-session build/bench/quillsay_product_wer_bench
// QUILLSAY_PRODUCT_SOUNDS=off turns the app's sounds off. The recordings are played at the
// speaker's own sample rate (converted with soxr), as a voice reaches a real microphone;
// QUILLSAY_PRODUCT_PLAYBACK=16k plays them at 16 kHz, for comparison.
// QUILLSAY_WER_UTTERANCES=n plays only the first n recordings of each set; QUILLSAY_WER_LOG=file
// appends what was said and what landed, one recording a line.

#include "DesktopRehearsal.h"
#include "SpeakerPlayback.h"
#include "SpeechCorpora.h"
#include "SpeechFixture.h"
#include "SpeechUploads.h"
#include "WordErrorRate.h"

#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

using namespace quillsay;
using namespace quillsay::bench;
using demo::DesktopRehearsal;
using demo::DictationOutcome;

namespace {

std::vector<Utterance> firstUtterances(std::vector<Utterance> all)
{
    if (const char* limit = std::getenv("QUILLSAY_WER_UTTERANCES"))
        all.resize(std::min(all.size(), static_cast<std::size_t>(std::strtoul(limit, nullptr, 10))));
    return all;
}

// Whether the first word that landed is a word that was not said at its place: the mark the
// start sound leaves when it is heard as speech.
bool startsWithAWordNotSaid(const std::string& said, const std::string& heard)
{
    const auto saidWords = testing::normalisedWords(said);
    const auto heardWords = testing::normalisedWords(heard);
    if (heardWords.empty() || saidWords.empty())
        return false;
    // The first heard word is the first or second said word (the first may be heard wrong).
    return heardWords[0] != saidWords[0] && (saidWords.size() < 2 || heardWords[0] != saidWords[1]) &&
           heardWords.size() > 1 && heardWords[1] == saidWords[0];
}

const QString kWindow = QStringLiteral("Word error target");
QTemporaryDir* desktopWork = nullptr;
DesktopRehearsal* desktop = nullptr;
QString desktopProblem;

// One signed-in app and text window for both sets (a second app in the same session would meet
// the first one's leftovers on the accessibility bus); it lives until the process ends.
DesktopRehearsal* signedInDesktop()
{
    static const bool tried = [] {
        desktopWork = new QTemporaryDir();
        auto* made = new DesktopRehearsal(
            {QStringLiteral(QUILLSAY_APP_BINARY), QStringLiteral(QUILLSAY_SERVER_BINARY), desktopWork->path(), {}});
        const QString email = QStringLiteral("bench@example.org");
        const QString password = QStringLiteral("benchmark password 1");
        // QUILLSAY_PRODUCT_SOUNDS=off: without the start sound, to tell its cost from the rest.
        QJsonObject settings;
        if (qEnvironmentVariable("QUILLSAY_PRODUCT_SOUNDS") == QLatin1String("off"))
            settings[QStringLiteral("settings.playSoundEffects")] = false;
        if (made->addAccount(email, password, QStringLiteral("pro")) && made->startService() && made->startApp(settings) &&
            made->signInThroughView(email, password) && made->openTextWindow(kWindow, QString())) {
            desktop = made;
            return true;
        }
        desktopProblem = made->problem();
        delete made;
        return true;
    }();
    (void)tried;
    return desktop;
}

void BM_ProductWordErrors(benchmark::State& state, const char* setName, std::vector<Utterance> (*load)())
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        state.SkipWithError("run inside scripts/desktop-session");
        return;
    }
    const std::vector<Utterance> utterances = firstUtterances(load());
    DesktopRehearsal* rehearsalOrNull = signedInDesktop();
    if (!rehearsalOrNull) {
        state.SkipWithError(qPrintable(desktopProblem));
        return;
    }
    DesktopRehearsal& rehearsal = *rehearsalOrNull;
    const QTemporaryDir& work = *desktopWork;
    std::ofstream log = heardLog();

    // QUILLSAY_PRODUCT_PLAYBACK=16k plays the 16 kHz recordings as they are (the sound server
    // converts them to its speaker's rate with its fastest resampler: about a point and a half
    // more word errors on the human set than a microphone would cause).
    const bool asRecorded = qEnvironmentVariable("QUILLSAY_PRODUCT_PLAYBACK") == QLatin1String("16k");
    const std::optional<int> speakerRate = asRecorded ? std::optional<int>(16000) : defaultSinkRate();
    if (!speakerRate) {
        state.SkipWithError("the speaker's sample rate could not be read (pactl)");
        return;
    }

    testing::WordErrors errors;
    std::size_t wrongFirstWords = 0;
    double audioSeconds = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < utterances.size(); ++i) {
            const Utterance& utterance = utterances[i];
            const QString speech = work.filePath(QStringLiteral("utterance.wav"));
            QFile file(speech);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                file.write(QByteArray::fromStdString(testing::wavBytes(
                    resampledFrom16k(utterance.samples, *speakerRate), static_cast<std::uint32_t>(*speakerRate)))) < 0) {
                state.SkipWithError("the recording could not be written");
                return;
            }
            file.close();
            // An empty field each time: what lands is the whole answer.
            if (!rehearsal.activateWindow(kWindow) || !DesktopRehearsal::pressKeys(QStringLiteral("ctrl+a")) ||
                !DesktopRehearsal::pressKeys(QStringLiteral("BackSpace"))) {
                state.SkipWithError("the text window could not be emptied");
                return;
            }
            const DictationOutcome outcome = rehearsal.dictate(speech);
            const std::string landed =
                outcome.ending == DictationOutcome::Ending::inserted ? rehearsal.textWindowContents().value_or(QString()).toStdString()
                                                                     : std::string();
            const testing::WordErrors counted = testing::wordErrors(utterance.text, landed);
            errors += counted;
            wrongFirstWords += startsWithAWordNotSaid(utterance.text, landed);
            audioSeconds += utterance.seconds();
            if (log) {
                std::string oneLine = landed;
                std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
                log << setName << "\tproduct\t" << utterance.name << '\t' << counted.edits << '/' << counted.referenceWords << '\t'
                    << qPrintable(demo::describe(outcome.ending)) << '\t' << utterance.text << '\t' << oneLine << std::endl;
            }
        }
    }
    state.counters["wer"] = errors.rate();
    state.counters["words"] = static_cast<double>(errors.referenceWords);
    state.counters["utterances"] = static_cast<double>(utterances.size());
    state.counters["wrong_first_word"] = static_cast<double>(wrongFirstWords);
    state.counters["audio_s"] = audioSeconds;
}

BENCHMARK_CAPTURE(BM_ProductWordErrors, synthetic, "synthetic", synthesizedSentences)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ProductWordErrors, human, "human", recordedPrompts)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete desktop; // stops the app, the service and the window
    delete desktopWork;
    return 0;
}
