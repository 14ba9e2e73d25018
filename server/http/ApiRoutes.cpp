#include "http/ApiRoutes.h"

#include "account/AccountRecords.h"
#include "account/TextChecks.h"
#include "account/UsagePeriod.h"
#include "polish/TextPolisher.h"
#include "service/Records.h"
#include "service/TranscriptionLimits.h"
#include "speech/AudioDecoder.h"
#include "speech/BiasVocabulary.h"
#include "speech/SpeechCapacity.h"
#include "speech/SpeechRecognizer.h"
#include "text/TextFormatter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace quillsay::server {
namespace {

using httplib::Request;
using httplib::Response;

void respondRejection(Response& response, const std::string& property, const std::string& constraint,
                      const std::string& explanation)
{
    respondJson(response, 400, encodeRecord(rejection(property, constraint, explanation)));
}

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
        response.set_header("Retry-After", std::to_string(failure.retryAfterSeconds.value_or(10)));
        respondJsonError(response, 503, "Speech recognition is busy: " + reason);
        return;
    case EngineFailure::Kind::Unreachable:
    case EngineFailure::Kind::KeyRefused:
    case EngineFailure::Kind::Refused:
    case EngineFailure::Kind::Malformed:
        break;
    }
    respondJsonError(response, 502, "Speech recognition failed: " + reason);
}

std::optional<Account> signedInAccount(ServiceContext& context, const Request& request, Response& response)
{
    const std::optional<std::string> token = bearerToken(request);
    std::optional<Account> account = token ? context.accounts.accountForToken(*token) : std::nullopt;
    if (!account)
        respondJsonError(response, 401, "Unauthorized");
    return account;
}

void login(ServiceContext& context, const Request& request, Response& response)
{
    const Decoded<LoginRequest> credentials = decodeRecord<LoginRequest>(request.body);
    if (!credentials) {
        respondJsonError(response, 400, credentials.error());
        return;
    }
    const std::string accountKey = normalizedEmail(credentials->email).value_or(credentials->email);
    const std::string addressKey = request.remote_addr;
    if (refuseWhileThrottled(response, std::max(context.accountSignIns.waitFor(accountKey),
                                                context.addressSignIns.waitFor(addressKey))))
        return;
    const std::optional<Account> account = context.accounts.checkCredentials(credentials->email, credentials->password);
    if (!account) {
        context.accountSignIns.failed(accountKey);
        context.addressSignIns.failed(addressKey);
        respondJsonError(response, 401, "Wrong e-mail or password");
        return;
    }
    context.accountSignIns.succeeded(accountKey);
    const LoginResponse answer{context.accounts.issueToken(account->id),
                               userResponse(*account, monthContaining(secondsNow()))};
    respondJson(response, 201, encodeRecord(answer));
}

void currentUser(ServiceContext& context, const Request& request, Response& response)
{
    if (const auto account = signedInAccount(context, request, response))
        respondJson(response, 200, encodeRecord(userResponse(*account, monthContaining(secondsNow()))));
}

// A one-time code for the web pages: the app opens the page with it instead of the token, whose
// place in a browser's command line any user of the computer could read.
void pageCode(ServiceContext& context, const Request& request, Response& response)
{
    if (const auto account = signedInAccount(context, request, response))
        respondJson(response, 201, encodeRecord(PageCodeResponse{context.codes.issuePageCode(account->id, kPageLinkLifetime)}));
}

void usage(ServiceContext& context, const Request& request, Response& response)
{
    const auto account = signedInAccount(context, request, response);
    if (!account)
        return;
    const UsagePeriod period = monthContaining(secondsNow());
    const WordCounts counts = context.accounts.wordCounts(account->id, period);
    respondJson(response, 200, encodeRecord(usageStats(period, counts, context.options.freeWordLimit)));
}

void transcribe(ServiceContext& context, const Request& request, Response& response)
{
    const auto started = std::chrono::steady_clock::now();
    const auto account = signedInAccount(context, request, response);
    if (!account)
        return;
    if (!request.is_multipart_form_data()) {
        respondRejection(response, "file", "invalid", "the upload must be a multipart/form-data body");
        return;
    }
    TalkMode mode = TalkMode::Standard;
    if (const auto modeName = multipartText(request, "mode")) {
        const auto parsed = parseTalkMode(*modeName);
        if (!parsed) {
            respondRejection(response, "mode", "isIn", "mode must be one of standard, note, email, prompt");
            return;
        }
        mode = *parsed;
    }
    if (context.talkFields)
        context.talkFields->append(
            {multipartText(request, "fullText"), multipartText(request, "selection"),
             multipartText(request, "screenContext"), multipartText(request, "keyboardLocale"),
             multipartText(request, "mode"),
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()});

    const UsagePeriod period = monthContaining(secondsNow());
    const std::int64_t limit = context.options.freeWordLimit;
    if (quotaReached(*account, context.accounts.wordCounts(account->id, period), limit)) {
        respondRejection(response, "file", "quota-reached",
                         "the monthly quota of " + std::to_string(limit) + " words is used up");
        return;
    }
    if (!request.has_file("file")) {
        respondRejection(response, "file", "invalid", "a file part with the recording is required");
        return;
    }

    // The part itself, not a copy: a remote engine may be sent these very bytes.
    const std::string& upload = request.files.find("file")->second.content;
    const AudioDecoding decoded = decodeRecording(upload, context.options.maxAudioSeconds);
    if (const auto* refused = std::get_if<AudioRejected>(&decoded)) {
        const bool tooLong = refused->reason == AudioRejected::Reason::TooLong;
        respondRejection(response, "file", tooLong ? "too-big" : "invalid", refused->detail);
        return;
    }
    const DecodedAudio& audio = std::get<DecodedAudio>(decoded);

    // The app gives up after 60 s: an answer it would never see is refused in time instead. A
    // remote engine gets the same budget: what it has not answered by then is not waited for.
    const auto deadline = started + std::chrono::milliseconds(
                                        static_cast<std::int64_t>(context.options.recognitionBudgetSeconds * 1000));
    RecognitionInput input;
    input.upload = upload;
    input.uploadIsAacInMp4 = audio.aacInMp4;
    input.samples = audio.samples;
    input.fullText = multipartText(request, "fullText");
    input.selection = multipartText(request, "selection");
    input.keyboardLocale = multipartText(request, "keyboardLocale");
    if (const auto dictionary = multipartText(request, "dictionary"))
        input.dictionary = parseDictionary(*dictionary);
    input.deadline = deadline;
    RecognitionResult recognised;
    try {
        recognised = context.recognizer.recognize(input);
    } catch (const RecognizerError& error) {
        std::fprintf(stderr, "quillsay-server: speech recognition unavailable: %s\n", error.what());
        respondJsonError(response, 503, "Speech recognition is unavailable");
        return;
    } catch (const RecognitionOverBudget& overBudget) {
        if (overBudget.waitedForDecoder) {
            response.set_header("Retry-After", "10");
            respondJsonError(response, 503, "Every recogniser is busy; try again shortly");
            return;
        }
        const auto budget = static_cast<std::int64_t>(context.options.recognitionBudgetSeconds);
        respondRejection(response, "file", "too-big",
                         "the recording could not be transcribed within " + std::to_string(budget) +
                             " s; record a shorter one");
        return;
    } catch (const EngineFailure& failure) {
        // Nothing is charged: the app shows the status, keeps the recording and offers to send it again.
        std::fprintf(stderr, "quillsay-server: /talk not transcribed: %s\n", failure.what());
        respondEngineFailure(response, failure);
        return;
    }
    // A client that gave up meanwhile (the app stops waiting after 60 s) gets nothing, so pays nothing.
    if (clientHasLeft()) {
        respondJsonError(response, 408, "The client left before the transcription was ready");
        return;
    }
    // Text that no recording of this length can hold is an engine's fault: refused as one, so it is
    // neither formatted nor charged.
    if (const auto beyond = beyondSpeech(recognised.text, audio.seconds())) {
        std::fprintf(stderr, "quillsay-server: /talk not transcribed: %s\n", beyond->c_str());
        respondJsonError(response, 502, "Speech recognition failed: " + *beyond);
        return;
    }
    FormattedText formatted =
        formatTranscript({mode, recognised.text, input.fullText, recognised.style == RecognitionResult::Style::WrittenText,
                          std::move(recognised.spellings)});
    // With --polish-url: rewritten by a language model within its deadline, else as formatted.
    if (context.polisher)
        formatted.text = context.polisher->polish({mode, std::move(formatted.text), input.fullText}, deadline);
    // Only a recording far over the default --max-audio-seconds can come to this.
    if (utf16Length(formatted.text) > maxTranscriptionLength) {
        respondRejection(response, "file", "too-big",
                         "the transcription is longer than the " + std::to_string(maxTranscriptionLength) +
                             " characters the app takes; record a shorter one");
        return;
    }
    const auto words = static_cast<std::int64_t>(formatted.wordCount);
    const std::optional<std::int64_t> heldTo =
        account->plan == Plan::Free ? std::optional<std::int64_t>(limit) : std::nullopt;
    // Checked again with the charge, in one step: of parallel uploads near the limit, only those
    // that find words left are answered (and charged).
    const std::optional<WordCounts> counts = context.accounts.chargeWords(account->id, period, words, heldTo);
    if (!counts) {
        respondRejection(response, "file", "quota-reached",
                         "the monthly quota of " + std::to_string(limit) + " words is used up");
        return;
    }
    // Words are paid for by an answer the client received: when it cannot be sent, they go back.
    const std::int64_t userId = account->id;
    whenAnswerSent([&context, userId, period, words](bool answered) {
        if (!answered && words > 0)
            context.accounts.addWords(userId, period, -words);
    });
    respondJson(response, 201, encodeRecord(TranscriptionResponse{formatted.text, usageStats(period, *counts, limit)}));
}

// Failures answer with plain text: the app shows the body as the reason.
void exchangePartnerCode(ServiceContext& context, const Request& request, Response& response)
{
    const Decoded<OAuthExchangeRequest> exchange = decodeRecord<OAuthExchangeRequest>(request.body);
    if (!exchange) {
        respondText(response, 400, "invalid_request: " + exchange.error());
        return;
    }
    const AuthorizationCodes::Redemption redeemed =
        context.codes.redeem(exchange->code, exchange->codeVerifier, exchange->redirectUri);
    const std::optional<Account> account =
        redeemed.userId ? context.accounts.findById(*redeemed.userId) : std::nullopt;
    if (!account) {
        respondText(response, 400, redeemed.userId ? "invalid_grant: the account no longer exists" : redeemed.refusal);
        return;
    }
    const UsagePeriod period = monthContaining(secondsNow());
    const QuillsayAuthResponse answer{context.accounts.issueToken(account->id), userResponse(*account, period),
                                      partnerEntitlement(*account, period)};
    respondJson(response, 201, encodeRecord(answer));
}

// For load balancers: a process whose store does not answer takes no traffic.
void health(ServiceContext& context, Response& response)
{
    try {
        context.store.ping();
    } catch (const std::exception& problem) {
        std::fprintf(stderr, "quillsay-server: health check: %s\n", problem.what());
        respondJsonError(response, 503, "The database does not answer");
        return;
    }
    respondJson(response, 200, R"({"status":"ok"})");
}

} // namespace

void addApiRoutes(HttpListener& server, ServiceContext& context)
{
    server.Get("/healthz", [&context](const Request&, Response& r) { health(context, r); });
    server.Post("/auth/login", [&context](const Request& q, Response& r) { login(context, q, r); });
    server.Get("/users/me", [&context](const Request& q, Response& r) { currentUser(context, q, r); });
    server.Get("/talk/usage", [&context](const Request& q, Response& r) { usage(context, q, r); });
    server.Post("/auth/page-code", [&context](const Request& q, Response& r) { pageCode(context, q, r); });
    // The account is checked from the headers: nobody without one gets to send a large body.
    RouteLimits upload{context.options.maxUploadBytes, true, [&context](const Request& q, Response& r) {
                           return !signedInAccount(context, q, r);
                       }};
    server.Post(kUploadPath, [&context](const Request& q, Response& r) { transcribe(context, q, r); }, upload);
    server.Post("/auth/driftnote-oauth", [&context](const Request& q, Response& r) { exchangePartnerCode(context, q, r); });
}

ListenerSettings apiListenerSettings()
{
    return {"api", [](const Request& request, Response& response) {
                if (request.path == kUploadPath && response.status == 413) {
                    respondRejection(response, "file", "too-big", "the upload is larger than the service accepts");
                    return;
                }
                if (request.path == kUploadPath && response.status == 400) {
                    respondRejection(response, "file", "invalid", "the upload is not a readable multipart body");
                    return;
                }
                if (response.status == 503) {
                    respondJsonError(response, 503, "The database does not answer; try again shortly");
                    return;
                }
                respondJsonError(response, response.status, reasonPhrase(response.status));
            }};
}

} // namespace quillsay::server
