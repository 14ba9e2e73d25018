/*
 * Runs the checks and steps a talk request goes through, in the order a route calls them: find the
 * signed-in account, read and log the fields, refuse early when the month's quota is used up, run
 * recognition, then format, charge and answer. Each function that refuses writes its answer into
 * the Response and returns empty, false or true, so the caller only has to stop. The quota is
 * checked twice: once before any recognition work, and again inside chargeWords together with the
 * charge. answerTranscript returns a WordCharge, which the caller can undo with giveBack when the
 * answer cannot be delivered.
 */
#include "http/TalkAnswer.h"

#include "account/AccountRecords.h"
#include "http/HttpCommon.h"
#include "polish/TextPolisher.h"
#include "service/Records.h"
#include "service/TranscriptionLimits.h"
#include "speech/SpeechCapacity.h"
#include "speech/SpeechRecognizer.h"
#include "text/TextFormatter.h"

#include <chrono>
#include <cstdio>

namespace quillsay::server {
namespace {

using httplib::Request;
using httplib::Response;

// A remote engine that gave no transcription: 504 when it ran out of time, 503 (with its
// Retry-After) when it said it is busy, 502 for everything else it did wrong. The message says which.
void respondEngineFailure(Response& response, const EngineFailure& failure)
{
    const std::string reason = std::string(failure.what());
    switch (failure.kind) {
    case EngineFailure::Kind::TimedOut:
        respondJsonError(response, 504, "Speech recognition timed out: " + reason);
        return;
    case EngineFailure::Kind::Busy:
        // A busy engine that names no wait is answered with Retry-After: 10.
        response.set_header("Retry-After", std::to_string(failure.retryAfterSeconds.value_or(10)));
        respondJsonError(response, 503, "Speech recognition is busy: " + reason);
        return;
    // These kinds leave the switch and are answered with 502 below.
    case EngineFailure::Kind::Unreachable:
    case EngineFailure::Kind::KeyRefused:
    case EngineFailure::Kind::Refused:
    case EngineFailure::Kind::Malformed:
        break;
    }
    respondJsonError(response, 502, "Speech recognition failed: " + reason);
}

void respondQuotaReached(Response& response, std::int64_t limit)
{
    // With a limit of 2000, the body reads "the monthly quota of 2000 words is used up", under
    // property "file".
    respondRejection(response, "file", "quota-reached",
                     "the monthly quota of " + std::to_string(limit) + " words is used up");
}

} // namespace

void respondRejection(Response& response, const std::string& property, const std::string& constraint,
                      const std::string& explanation)
{
    respondJson(response, 400, encodeRecord(rejection(property, constraint, explanation)));
}

std::optional<Account> signedInAccount(ServiceContext& context, const Request& request, Response& response)
{
    const std::optional<std::string> token = bearerToken(request);
    // A missing token and an unknown token both end in the same 401.
    std::optional<Account> account = token ? context.accounts.accountForToken(*token) : std::nullopt;
    if (!account)
        respondJsonError(response, 401, "Unauthorized");
    return account;
}

std::optional<TalkFields> readTalkFields(ServiceContext& context, const TalkFieldLookup& field, Response& response)
{
    TalkFields fields;
    const std::optional<std::string> modeName = field("mode");
    // An absent mode keeps the Standard default; an unknown one is refused before anything is
    // logged.
    if (modeName) {
        const auto parsed = parseTalkMode(*modeName);
        if (!parsed) {
            respondRejection(response, "mode", "isIn", "mode must be one of standard, note, email, prompt");
            return std::nullopt;
        }
        fields.mode = *parsed;
    }
    fields.fullText = field("fullText");
    fields.selection = field("selection");
    fields.keyboardLocale = field("keyboardLocale");
    // Without a dictionary field, the vector stays empty.
    if (const auto dictionary = field("dictionary"))
        fields.dictionary = parseDictionary(*dictionary);
    // The log also gets screenContext, which TalkFields does not keep, and the mode as the raw
    // name sent.
    if (context.talkFields)
        context.talkFields->append(
            {fields.fullText, fields.selection, field("screenContext"), fields.keyboardLocale, modeName,
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()});
    return fields;
}

bool refuseWhenQuotaReached(ServiceContext& context, const Account& account, Response& response)
{
    const std::int64_t limit = context.options.freeWordLimit;
    // This is only the early refusal; a request that passes here can still be refused when
    // answerTranscript charges.
    if (!quotaReached(account, context.accounts.wordCounts(account.id, monthContaining(secondsNow())), limit))
        return false;
    respondQuotaReached(response, limit);
    return true;
}

RecognitionInput recognitionFields(const TalkFields& fields)
{
    RecognitionInput input;
    input.fullText = fields.fullText;
    input.selection = fields.selection;
    input.keyboardLocale = fields.keyboardLocale;
    input.dictionary = fields.dictionary;
    return input;
}

bool recognitionSucceeded(ServiceContext& context, const std::function<void()>& step, Response& response)
{
    try {
        // Only the three exception types below become answers; any other exception propagates to
        // the caller.
        step();
        return true;
    } catch (const RecognizerError& error) {
        std::fprintf(stderr, "quillsay-server: speech recognition unavailable: %s\n", error.what());
        respondJsonError(response, 503, "Speech recognition is unavailable");
    } catch (const RecognitionOverBudget& overBudget) {
        // waitedForDecoder means the server was busy, so the client should retry; otherwise the
        // recording itself was too long for the budget and is refused as too big.
        if (overBudget.waitedForDecoder) {
            response.set_header("Retry-After", "10");
            respondJsonError(response, 503, "Every recogniser is busy; try again shortly");
            return false;
        }
        // The cast drops fractions, so a budget of 30.5 s is reported as "within 30 s".
        const auto budget = static_cast<std::int64_t>(context.options.recognitionBudgetSeconds);
        respondRejection(response, "file", "too-big",
                         "the recording could not be transcribed within " + std::to_string(budget) +
                             " s; record a shorter one");
    } catch (const EngineFailure& failure) {
        // Nothing is charged: the app shows the status, keeps the recording and offers to send it again.
        std::fprintf(stderr, "quillsay-server: /talk not transcribed: %s\n", failure.what());
        respondEngineFailure(response, failure);
    }
    return false;
}

void WordCharge::giveBack(AccountStore& accounts) const
{
    // A zero-word charge gives nothing back; otherwise the same count is added back as a negative
    // amount to the same user and period.
    if (words > 0)
        accounts.addWords(userId, period, -words);
}

std::optional<WordCharge> answerTranscript(ServiceContext& context, const Account& account, const TalkFields& fields,
                                           RecognitionResult recognised, double audioSeconds,
                                           RecognitionInput::Deadline deadline, Response& response)
{
    // Text that no recording of this length can hold is an engine's fault: refused as one, so it is
    // neither formatted nor charged.
    if (const auto beyond = beyondSpeech(recognised.text, audioSeconds)) {
        std::fprintf(stderr, "quillsay-server: /talk not transcribed: %s\n", beyond->c_str());
        respondJsonError(response, 502, "Speech recognition failed: " + *beyond);
        return std::nullopt;
    }
    // The formatter gets the mode, the recognised text, the field's full text as context, whether
    // the engine already produced written text, and the engine's spellings, which are moved out of
    // recognised.
    FormattedText formatted =
        formatTranscript({fields.mode, recognised.text, fields.fullText,
                          recognised.style == RecognitionResult::Style::WrittenText, std::move(recognised.spellings)});
    // With --polish-url: rewritten by a language model within its deadline, else as formatted.
    if (context.polisher)
        formatted.text = context.polisher->polish({fields.mode, std::move(formatted.text), fields.fullText}, deadline);
    // Only a recording far over the default --max-audio-seconds can come to this.
    if (utf16Length(formatted.text) > maxTranscriptionLength) {
        // The length is counted in UTF-16 units. It is checked after polishing and before
        // charging, so this refusal costs nothing.
        respondRejection(response, "file", "too-big",
                         "the transcription is longer than the " + std::to_string(maxTranscriptionLength) +
                             " characters the app takes; record a shorter one");
        return std::nullopt;
    }
    const UsagePeriod period = monthContaining(secondsNow());
    const std::int64_t limit = context.options.freeWordLimit;
    // wordCount comes from the formatter; polishing replaces only the text, so the charge counts
    // the formatted words.
    const auto words = static_cast<std::int64_t>(formatted.wordCount);
    // Free accounts are charged only up to the limit; other plans pass no cap.
    const std::optional<std::int64_t> heldTo =
        account.plan == Plan::Free ? std::optional<std::int64_t>(limit) : std::nullopt;
    // Checked again with the charge, in one step: of parallel uploads near the limit, only those
    // that find words left are answered (and charged).
    const std::optional<WordCounts> counts = context.accounts.chargeWords(account.id, period, words, heldTo);
    // No counts back means the charge did not fit under the cap, so the request is refused as over
    // quota.
    if (!counts) {
        respondQuotaReached(response, limit);
        return std::nullopt;
    }
    // The usage in the answer comes from the counts after this charge.
    respondJson(response, 201, encodeRecord(TranscriptionResponse{formatted.text, usageStats(period, *counts, limit)}));
    return WordCharge{account.id, period, words};
}

} // namespace quillsay::server
