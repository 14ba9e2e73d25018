#include "speech/OpenAiEngine.h"

#include "speech/AudioDecoder.h"
#include "speech/BoundedRequest.h"
#include "speech/EngineConnections.h"
#include "speech/EngineModels.h"
#include "speech/PauseSplitter.h"
#include "speech/ServerEndpoint.h"
#include "speech/TranscriptionRequest.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillsay::server {
namespace {

using Deadline = RecognitionInput::Deadline;
using Kind = EngineFailure::Kind;

constexpr std::string_view kEndpointPath = "/audio/transcriptions";
// Room for the multipart framing and the text fields beside the audio.
constexpr std::size_t kFieldsAllowance = 16 * 1024;
// A connection that is not made in this time will not be made.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// A short, printable reason out of an engine's error body ({"error": {"message": ...}}, {"detail":
// ...}, {"error": "..."} or plain text), never holding the key.
std::string engineReason(const std::string& body, const std::optional<std::string>& key)
{
    std::string reason;
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_object()) {
        for (const char* name : {"error", "detail", "message"}) {
            const auto member = answer.find(name);
            if (member == answer.end())
                continue;
            if (member->is_string())
                reason = member->get<std::string>();
            else if (member->is_object() && member->contains("message") && (*member)["message"].is_string())
                reason = (*member)["message"].get<std::string>();
            if (!reason.empty())
                break;
        }
    } else {
        reason = body; // plain text, or JSON that is no object: shown as it came
    }
    if (key && !key->empty())
        for (std::size_t at = reason.find(*key); at != std::string::npos; at = reason.find(*key))
            reason.replace(at, key->size(), "(key)");
    // Goes into the JSON answer: whole UTF-8 characters only, control characters as spaces.
    std::string clean;
    for (std::size_t i = 0; i < reason.size();) {
        const auto lead = static_cast<unsigned char>(reason[i]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        bool whole = length > 0 && i + length <= reason.size();
        for (std::size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(reason[i + k]) & 0xC0) == 0x80;
        std::string character = whole ? reason.substr(i, length) : std::string("?");
        if (whole && length == 1 && (lead < 0x20 || lead == 0x7F))
            character = " ";
        if (clean.size() + character.size() > 200)
            break;
        clean += character;
        i += whole ? length : 1;
    }
    return clean;
}

std::optional<int> retryAfter(const httplib::Response& response)
{
    // Only the delay in seconds; an HTTP date is left to the service's own default.
    const std::string value = response.get_header_value("Retry-After");
    if (value.empty() || value.size() > 6 || !std::all_of(value.begin(), value.end(), ::isdigit))
        return std::nullopt;
    return std::stoi(value);
}

// Whether a refusal's reason speaks of the credentials rather than of what was asked for: a 403
// also comes for a model the server has switched off (LocalAI) or a region it does not serve.
bool aboutTheKey(std::string reason)
{
    std::transform(reason.begin(), reason.end(), reason.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (reason.find_first_not_of(" \t") == std::string::npos)
        return true; // nothing said: the status speaks of the key
    for (const char* word : {"key", "token", "auth", "credential", "unauthori"})
        if (reason.find(word) != std::string::npos)
            return true;
    return false;
}

// What a status other than a success means for the dictation.
EngineFailure refusal(const httplib::Response& answer, const std::string& body, const std::optional<std::string>& key)
{
    const int status = answer.status;
    const std::string reason = engineReason(body, key);
    const std::string withStatus = "(status " + std::to_string(status) + ")";
    if (status == 401 || (status == 403 && aboutTheKey(reason)))
        return EngineFailure(Kind::KeyRefused, key ? "the recognition engine refused the key " + withStatus
                                                   : "the recognition engine wants a key " + withStatus +
                                                         "; give one with --engine-key-file");
    // 429: too many requests; 503: not ready yet (a model still loading). Either says when to
    // come back, and the app is told the same.
    if (status == 429 || status == 503)
        return EngineFailure(Kind::Busy, "the recognition engine is busy " + withStatus + (reason.empty() ? "" : ": " + reason),
                             status, retryAfter(answer));
    if (status == 413)
        return EngineFailure(Kind::Refused, "the recognition engine refused the upload as too large " + withStatus +
                                                "; give its limit with --engine-max-bytes, and longer recordings go in pieces",
                             status);
    return EngineFailure(Kind::Refused, "the recognition engine answered with status " + std::to_string(status) + ": " + reason,
                         status);
}

EngineFailure noAnswer(httplib::Error error, bool timedOut, Deadline deadline, const std::string& origin)
{
    if (timedOut || std::chrono::steady_clock::now() >= deadline)
        return EngineFailure(Kind::TimedOut, "the recognition engine at " + origin + " did not answer within the service's time limit");
    if (error == httplib::Error::Read || error == httplib::Error::Write)
        return EngineFailure(Kind::Unreachable, "the connection to the recognition engine at " + origin +
                                                    " broke before it answered (" + httplib::to_string(error) + ")");
    return EngineFailure(Kind::Unreachable, "the recognition engine at " + origin + " cannot be reached (" +
                                                httplib::to_string(error) + ")");
}

} // namespace

EngineEndpoint engineEndpoint(const std::string& url)
{
    const ServerEndpoint endpoint = serverEndpoint(url, kEndpointPath, "--engine-url", "--engine-key-file");
    return {endpoint.origin, endpoint.path, endpoint.modelsPath, endpoint.serversOwnPath};
}

std::string readEngineKey(const std::filesystem::path& file)
{
    return readKeyFile(file, "--engine-key-file");
}

OpenAiEngine::OpenAiEngine(OpenAiEngineSettings settings)
    : m_settings(std::move(settings)), m_endpoint(engineEndpoint(m_settings.url))
{
    m_settings.parallelRequests = std::max<std::size_t>(1, m_settings.parallelRequests);
    const bool keepAlive = m_settings.reuseConnections.value_or(m_endpoint.origin.starts_with("https://"));
    m_connections = std::make_unique<EngineConnections>(m_endpoint.origin, m_settings.key, keepAlive,
                                                        2 * m_settings.parallelRequests);
}

OpenAiEngine::~OpenAiEngine() = default;

void OpenAiEngine::preload()
{
    if (m_settings.model || m_endpoint.modelsPath.empty())
        return;
    try {
        const std::string chosen = model(std::chrono::steady_clock::now() + kConnectTimeout);
        std::fprintf(stderr, "quillsay-server: the recognition engine's model is %s\n", chosen.c_str());
    } catch (const EngineFailure& failure) {
        std::fprintf(stderr, "quillsay-server: no model chosen yet (asked again with the first recording): %s\n",
                     failure.what());
    }
}

std::string OpenAiEngine::model(Deadline deadline)
{
    if (m_settings.model)
        return *m_settings.model;
    std::lock_guard lock(m_modelMutex);
    if (m_model)
        return *m_model;
    if (m_endpoint.modelsPath.empty())
        return *(m_model = std::string(kDefaultEngineModel));

    EngineConnections::Lease lease = m_connections->take();
    httplib::Request get;
    get.method = "GET";
    get.path = m_endpoint.modelsPath;
    // As with a transcription: no more of the answer is read than one may take.
    const auto listDeadline = std::min(deadline, std::chrono::steady_clock::now() + kConnectTimeout);
    const BoundedAnswer models = sendBefore(lease.client(), get, listDeadline, m_settings.maxAnswerBytes, kConnectTimeout);
    if (!models.answered && !models.overLimit) {
        lease.discard();
        throw noAnswer(models.error, false, deadline, m_endpoint.origin);
    }
    if (models.overLimit)
        lease.discard();
    const httplib::Response& answer = models.response;
    const std::string& body = models.body;
    if (answer.status >= 500)
        return std::string(kDefaultEngineModel); // asked again next time
    if (answer.status != 200 || models.overLimit)
        return *(m_model = std::string(kDefaultEngineModel)); // no list: the server takes any name
    const ModelChoice choice = chooseTranscriptionModel(body);
    if (!choice.model) {
        std::string offered;
        for (const std::string& name : choice.offered)
            offered += (offered.empty() ? "" : ", ") + name;
        throw EngineFailure(Kind::Refused, "the recognition engine offers neither " + std::string(kDefaultEngineModel) +
                                               " nor another transcription model (it lists " +
                                               engineReason(offered, m_settings.key) + "); choose one with --engine-model");
    }
    return *(m_model = *choice.model);
}

std::string OpenAiEngine::send(std::string_view audio, bool isM4a, const std::string& prompt,
                               const std::optional<std::string>& language, Deadline deadline)
{
    if (timeLeft(deadline).count() == 0)
        throw EngineFailure(Kind::TimedOut, "the recognition engine had no time left before the service's limit");
    TranscriptionBody request =
        transcriptionBody({audio, isM4a ? "recording.m4a" : "recording.wav", isM4a ? "audio/mp4" : "audio/wav"},
                          {model(deadline), language, prompt}, freshBoundary(audio, prompt));

    httplib::Request post;
    post.method = "POST";
    post.path = m_endpoint.path;
    post.headers.emplace("Content-Type", request.contentType());
    post.body = std::move(request.body);
    BoundedAnswer sent;
    for (int attempt = 0;; ++attempt) {
        EngineConnections::Lease lease = m_connections->take();
        sent = sendBefore(lease.client(), post, deadline, m_settings.maxAnswerBytes, kConnectTimeout);
        if (sent.answered)
            break;
        lease.discard();
        if (sent.overLimit)
            throw EngineFailure(Kind::Malformed, "the recognition engine's answer is longer than the " +
                                                     std::to_string(m_settings.maxAnswerBytes) + " bytes a transcription may take");
        if (attempt > 0 || !brokeOnStaleConnection(sent, lease.reused()))
            throw noAnswer(sent.error, sent.timedOut, deadline, m_endpoint.origin);
    }
    const httplib::Response& answer = sent.response;
    const std::string& body = sent.body;
    if (answer.status < 200 || answer.status > 299)
        throw refusal(answer, body, m_settings.key);
    std::optional<std::string> text = transcriptionText(body);
    if (!text) {
        // whisper.cpp answers audio it cannot read (M4A, without its --convert) with a success
        // that holds only an error.
        const nlohmann::json error = nlohmann::json::parse(body, nullptr, false);
        if (error.is_object() && error.contains("error"))
            throw EngineFailure(Kind::Refused, "the recognition engine answered with status " + std::to_string(answer.status) +
                                                   " and an error: " + engineReason(body, m_settings.key),
                                answer.status);
        throw EngineFailure(Kind::Malformed, "the recognition engine's answer is not a transcription "
                                             "(a JSON object with a \"text\" string)");
    }
    return std::move(*text);
}

std::string OpenAiEngine::recognizeWav(const RecognitionInput& input, const std::string& prompt,
                                       const std::optional<std::string>& language)
{
    const std::string whole = wavFile(input.samples);
    if (whole.size() + kFieldsAllowance <= m_settings.maxUploadBytes)
        return send(whole, false, prompt, language, input.deadline);

    // Over the engine's limit: pieces that fit, cut at pauses, sent a few at a time.
    const double fits = static_cast<double>(m_settings.maxUploadBytes - std::min(m_settings.maxUploadBytes, kFieldsAllowance + 44)) /
                        (2.0 * kRecognitionSampleRate);
    const std::vector<AudioStretch> pieces = splitAtPauses(input.samples, {fits * 0.75, fits, 0.3});
    std::vector<std::string> texts(pieces.size());
    std::atomic<std::size_t> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    auto work = [&] {
        for (std::size_t i = next++; i < pieces.size(); i = next++) {
            try {
                const std::string wav = wavFile(input.samples.subspan(pieces[i].begin, pieces[i].end - pieces[i].begin));
                texts[i] = send(wav, false, prompt, language, input.deadline);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                if (!failure)
                    failure = std::current_exception();
                next = pieces.size(); // the others stop after their running piece
            }
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < std::min(m_settings.parallelRequests, pieces.size()); ++i)
        helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
    std::string text;
    for (const std::string& piece : texts) {
        if (piece.find_first_not_of(" \t\r\n") == std::string::npos)
            continue;
        if (!text.empty())
            text += ' ';
        text += piece;
    }
    return text;
}

RecognitionResult OpenAiEngine::recognize(const RecognitionInput& input)
{
    // Whisper-class models invent sentences for silence: a recording without speech is not sent.
    if (splitAtPauses(input.samples).empty())
        return {{}, RecognitionResult::Style::WrittenText, {}};

    const std::string prompt = transcriptionPrompt(input.fullText, input.selection, input.dictionary);
    // Only codes in Whisper's table: a language it lacks is refused (vLLM) or misheard
    // (whisper.cpp), while without one it detects the language.
    std::optional<std::string> language;
    if (m_settings.language == OpenAiEngineSettings::Language::Fixed)
        language = whisperLanguage(m_settings.fixedLanguage).value_or(m_settings.fixedLanguage);
    else if (m_settings.language == OpenAiEngineSettings::Language::FromKeyboard && input.keyboardLocale)
        language = whisperLanguage(*input.keyboardLocale);
    // whisper.cpp's own endpoint assumes its start-up language (English) when none is given.
    if (!language && m_endpoint.detectsOnlyWithAuto)
        language = "auto";

    const bool m4aAsIs = input.uploadIsAacInMp4 && m_settings.audio != OpenAiEngineSettings::Audio::Wav &&
                         !m_refusesM4a && input.upload.size() + kFieldsAllowance <= m_settings.maxUploadBytes;
    if (!m4aAsIs)
        return {recognizeWav(input, prompt, language), RecognitionResult::Style::WrittenText, {}};
    try {
        return {send(input.upload, true, prompt, language, input.deadline), RecognitionResult::Style::WrittenText, {}};
    } catch (const EngineFailure& failure) {
        // Servers built without a general decoder refuse M4A with 400 or 415, or (whisper.cpp's,
        // which takes WAV only) with a success holding an error; in Auto mode the same audio goes
        // again as WAV, and once WAV has worked, WAV goes from then on.
        const int status = failure.engineStatus.value_or(0);
        const bool refusedFormat =
            failure.kind == Kind::Refused && (status == 400 || status == 415 || (status >= 200 && status <= 299));
        if (m_settings.audio != OpenAiEngineSettings::Audio::Auto || !refusedFormat)
            throw;
        std::string text = recognizeWav(input, prompt, language);
        if (!m_refusesM4a.exchange(true))
            std::fprintf(stderr, "quillsay-server: the recognition engine refused M4A (%s) and took WAV; "
                                 "sending WAV from now on\n", failure.what());
        return {std::move(text), RecognitionResult::Style::WrittenText, {}};
    }
}

} // namespace quillsay::server
