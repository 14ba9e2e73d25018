/*
 * Registers the JSON API routes and the error rewriting for their listener. Several handlers begin
 * with signedInAccount and simply return when it gives no account, leaving that answer to it. The
 * handlers then work through the shared ServiceContext: accounts, codes, throttles and the
 * recognizer. The transcription route runs authentication, quota, decoding, recognition and
 * charging in that order, and gives the words back when the answer is not delivered.
 */
#include "http/ApiRoutes.h"

#include "http/TalkAnswer.h"

#include "account/AccountRecords.h"
#include "account/TextChecks.h"
#include "account/UsagePeriod.h"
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

void login(ServiceContext& context, const Request& request, Response& response)
{
    // A body that cannot be decoded gets a 400 carrying the decoder's message.
    const Decoded<LoginRequest> credentials = decodeRecord<LoginRequest>(request.body);
    if (!credentials) {
        respondJsonError(response, 400, credentials.error());
        return;
    }
    // When the e-mail cannot be normalized, the raw text becomes the throttle key, so malformed
    // input is still counted. The address key is the client's remote address.
    const std::string accountKey = normalizedEmail(credentials->email).value_or(credentials->email);
    const std::string addressKey = request.remote_addr;
    // The longer of the two waits applies, and a blocked key is refused before any password check.
    if (refuseWhileThrottled(response, std::max(context.accountSignIns.waitFor(accountKey),
                                                context.addressSignIns.waitFor(addressKey))))
        return;
    const std::optional<Account> account = context.accounts.checkCredentials(credentials->email, credentials->password);
    if (!account) {
        // A failure counts against both the account and the address.
        context.accountSignIns.failed(accountKey);
        context.addressSignIns.failed(addressKey);
        respondJsonError(response, 401, "Wrong e-mail or password");
        return;
    }
    // Only the account's count is cleared. The address keeps its count, so one address trying many
    // accounts is still slowed down.
    context.accountSignIns.succeeded(accountKey);
    // The answer carries a new token and the user record for the current month, with status 201.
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
    // The counts cover this month's period, and the free limit comes from the options.
    const WordCounts counts = context.accounts.wordCounts(account->id, period);
    respondJson(response, 200, encodeRecord(usageStats(period, counts, context.options.freeWordLimit)));
}

void transcribe(ServiceContext& context, const Request& request, Response& response)
{
    // The clock starts before authentication, so the recognition deadline covers the whole
    // request.
    const auto started = std::chrono::steady_clock::now();
    const auto account = signedInAccount(context, request, response);
    if (!account)
        return;
    if (!request.is_multipart_form_data()) {
        respondRejection(response, "file", "invalid", "the upload must be a multipart/form-data body");
        return;
    }
    const std::optional<TalkFields> fields =
        readTalkFields(context, [&request](const std::string& name) { return multipartText(request, name.c_str()); }, response);
    // The fields are read and validated before the quota check. Both helpers write their own
    // refusal and return a failure the handler just passes on.
    if (!fields || refuseWhenQuotaReached(context, *account, response))
        return;
    if (!request.has_file("file")) {
        respondRejection(response, "file", "invalid", "a file part with the recording is required");
        return;
    }

    // The part itself, not a copy: a remote engine may be sent these very bytes.
    const std::string& upload = request.files.find("file")->second.content;
    // Decoding is capped at maxAudioSeconds. A recording that is too long gets "too-big" and every
    // other refusal gets "invalid".
    const AudioDecoding decoded = decodeRecording(upload, context.options.maxAudioSeconds);
    if (const auto* refused = std::get_if<AudioRejected>(&decoded)) {
        const bool tooLong = refused->reason == AudioRejected::Reason::TooLong;
        respondRejection(response, "file", tooLong ? "too-big" : "invalid", refused->detail);
        return;
    }
    const DecodedAudio& audio = std::get<DecodedAudio>(decoded);

    // The app gives up after 60 s: an answer it would never see is refused in time instead. A
    // remote engine gets the same budget: what it has not answered by then is not waited for.
    RecognitionInput input = recognitionFields(*fields);
    input.upload = upload;
    input.uploadIsAacInMp4 = audio.aacInMp4;
    input.samples = audio.samples;
    // The budget in seconds is turned into milliseconds: a budget of 55.5 gives a deadline 55500
    // ms after started.
    input.deadline = started + std::chrono::milliseconds(
                                   static_cast<std::int64_t>(context.options.recognitionBudgetSeconds * 1000));
    RecognitionResult recognised;
    // recognitionSucceeded runs the lambda and writes the error answer itself when recognition
    // fails.
    if (!recognitionSucceeded(context, [&] { recognised = context.recognizer.recognize(input); }, response))
        return;
    // A client that gave up meanwhile (the app stops waiting after 60 s) gets nothing, so pays nothing.
    if (clientHasLeft()) {
        // Nothing has been charged at this point, so leaving here costs the account nothing.
        respondJsonError(response, 408, "The client left before the transcription was ready");
        return;
    }
    // answerTranscript writes the answer and returns a charge only when words were charged.
    const std::optional<WordCharge> charge =
        answerTranscript(context, *account, *fields, std::move(recognised), audio.seconds(), input.deadline, response);
    // Words are paid for by an answer the client received: when it cannot be sent, they go back.
    if (charge)
        whenAnswerSent([&context, charge = *charge](bool answered) {
            // The callback learns whether the answer reached the client. The charge is captured by
            // value because the callback runs after this handler has returned.
            if (!answered)
                charge.giveBack(context.accounts);
        });
}

// Failures answer with plain text: the app shows the body as the reason.
void exchangePartnerCode(ServiceContext& context, const Request& request, Response& response)
{
    const Decoded<OAuthExchangeRequest> exchange = decodeRecord<OAuthExchangeRequest>(request.body);
    if (!exchange) {
        respondText(response, 400, "invalid_request: " + exchange.error());
        return;
    }
    // redeem checks the code against the verifier and the redirect URI, and returns either a user
    // id or a refusal text.
    const AuthorizationCodes::Redemption redeemed =
        context.codes.redeem(exchange->code, exchange->codeVerifier, exchange->redirectUri);
    const std::optional<Account> account =
        redeemed.userId ? context.accounts.findById(*redeemed.userId) : std::nullopt;
    if (!account) {
        // There are two cases: the code was valid but its account has since gone, or redeem
        // refused the code.
        respondText(response, 400, redeemed.userId ? "invalid_grant: the account no longer exists" : redeemed.refusal);
        return;
    }
    const UsagePeriod period = monthContaining(secondsNow());
    // One period is used for both the user record and the entitlement, so the subscription and the
    // entitlement end at the same moment.
    const QuillsayAuthResponse answer{context.accounts.issueToken(account->id), userResponse(*account, period),
                                      partnerEntitlement(*account, period)};
    respondJson(response, 201, encodeRecord(answer));
}

// For load balancers: a process whose store does not answer takes no traffic.
void health(ServiceContext& context, Response& response)
{
    try {
        // The health check relies on ping throwing when the store cannot be reached. The reason is
        // logged, and the caller gets only a generic 503.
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
                           // The lambda yields true when no account is signed in, so the upload
                           // limits are decided from the headers alone.
                           return !signedInAccount(context, q, r);
                       }};
    server.Post(kUploadPath, [&context](const Request& q, Response& r) { transcribe(context, q, r); }, upload);
    server.Post("/auth/driftnote-oauth", [&context](const Request& q, Response& r) { exchangePartnerCode(context, q, r); });
}

ListenerSettings apiListenerSettings()
{
    return {"api", [](const Request& request, Response& response) {
                // On the upload path, httplib's 413 and 400 are rewritten into rejection bodies. A
                // 503 gets a retry hint, and any other status gets a JSON error with its standard
                // reason phrase.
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
