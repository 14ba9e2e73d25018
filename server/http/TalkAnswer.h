#pragma once

// What the one-shot upload (/talk) and the stream (/talk/stream) share, so that both check the
// account, read the same fields, refuse the same way and answer, format and charge alike.

#include "account/UsagePeriod.h"
#include "http/ServiceContext.h"
#include "speech/BiasVocabulary.h"
#include "speech/RecognitionEngine.h"
#include "store/AccountStore.h"
#include "text/TalkMode.h"

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillsay::server {

// The account of the request's bearer token; answers 401 when there is none.
std::optional<Account> signedInAccount(ServiceContext& context, const httplib::Request& request,
                                       httplib::Response& response);

// 400 with the body the app reads a refusal from ("file", "too-big", ...).
void respondRejection(httplib::Response& response, const std::string& property, const std::string& constraint,
                      const std::string& explanation);

// The upload's text fields, as received (absent ones stay absent).
struct TalkFields {
    TalkMode mode = TalkMode::Standard;
    std::optional<std::string> fullText;
    std::optional<std::string> selection;
    std::optional<std::string> keyboardLocale;
    std::vector<DictionaryEntry> dictionary;
};

// A field by the name the upload gives it (mode, fullText, selection, screenContext,
// keyboardLocale, dictionary).
using TalkFieldLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Answers 400 for a mode the service does not know. The fields go to --talk-fields-log.
std::optional<TalkFields> readTalkFields(ServiceContext& context, const TalkFieldLookup& field,
                                         httplib::Response& response);

// Answers 400 quota-reached when the account's words for the month are used up.
bool refuseWhenQuotaReached(ServiceContext& context, const Account& account, httplib::Response& response);

// What the engine needs besides the audio.
RecognitionInput recognitionFields(const TalkFields& fields);

// Runs a step of recognition; false when it failed, answered as the upload answers it (engine
// unavailable, busy, over the budget, a remote engine's fault). Nothing is charged for any of them.
bool recognitionSucceeded(ServiceContext& context, const std::function<void()>& step, httplib::Response& response);

// Words charged for an answer: given back when the answer could not be delivered.
struct WordCharge {
    std::int64_t userId = 0;
    UsagePeriod period;
    std::int64_t words = 0;
    void giveBack(AccountStore& accounts) const;
};

// The text checked against the recording's length, formatted by mode with the field's context
// (and polished, with --polish-url, until the deadline), charged and answered with 201 (text and
// usage). Refusals charge nothing and give no charge.
std::optional<WordCharge> answerTranscript(ServiceContext& context, const Account& account, const TalkFields& fields,
                                           RecognitionResult recognised, double audioSeconds,
                                           RecognitionInput::Deadline deadline, httplib::Response& response);

} // namespace quillsay::server
