#include "http/StreamRoutes.h"

#include "http/TalkAnswer.h"
#include "http/WebSocketConnection.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>

namespace quillsay::server {
namespace {

using Clock = std::chrono::steady_clock;
using httplib::Request;
using httplib::Response;

constexpr std::size_t kSampleRate = 16000;
// One message of audio: 32 s of 16-bit samples, far more than a recorder sends at once.
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
// Words heard so far go out at most this often: a panel needs no more, and each look at the
// decoder's guess costs a little search.
constexpr auto kPartialInterval = std::chrono::milliseconds(200);

// The answer /talk would give, as the stream's last message: its status, its JSON body and the
// Retry-After it would carry.
std::string answerMessage(const Response& response)
{
    nlohmann::json message{{"type", "answer"}, {"status", response.status}};
    message["body"] = nlohmann::json::parse(response.body, nullptr, false);
    if (response.has_header("Retry-After"))
        message["retryAfter"] = std::stoi(response.get_header_value("Retry-After"));
    return message.dump();
}

std::string partialMessage(const PartialText& heard)
{
    return nlohmann::json{{"type", "partial"}, {"stable", heard.stable}, {"changing", heard.changing}}.dump();
}

// The type of a control message ("start", "end", "cancel"); empty when it is not one.
std::string messageType(const nlohmann::json& message)
{
    if (!message.is_object())
        return {};
    const auto type = message.find("type");
    return type != message.end() && type->is_string() ? type->get<std::string>() : std::string();
}

class TalkStream {
public:
    TalkStream(ServiceContext& context, WebSocketConnection& connection) : m_context(context), m_connection(connection) {}

    void run(const Request& request)
    {
        Response response;
        const std::optional<Account> account = signedInAccount(m_context, request, response);
        if (!account)
            return finishWith(response);
        const std::optional<nlohmann::json> start = receiveStart();
        if (!start)
            return;
        const std::optional<TalkFields> fields = readTalkFields(
            m_context,
            [&start](const std::string& name) -> std::optional<std::string> {
                const auto field = start->find(name);
                if (field == start->end() || !field->is_string())
                    return std::nullopt;
                return field->get<std::string>();
            },
            response);
        if (!fields || refuseWhenQuotaReached(m_context, *account, response))
            return finishWith(response);

        std::unique_ptr<RecognitionStream> recognition;
        const auto open = [&] {
            recognition = m_context.recognizer.openStream(recognitionFields(*fields), Clock::now() + budget());
        };
        if (!recognitionSucceeded(m_context, open, response))
            return finishWith(response);

        if (!receiveAudio(*recognition, response))
            return; // cancelled, dropped or refused: nothing recognised is kept, nothing is charged
        const auto deadline = Clock::now() + budget();
        RecognitionResult recognised;
        const bool finished =
            recognitionSucceeded(m_context, [&] { recognised = recognition->finish(deadline); }, response);
        recognition.reset();
        if (!finished)
            return finishWith(response);
        const double seconds = static_cast<double>(m_samples) / kSampleRate;
        const std::optional<WordCharge> charge =
            answerTranscript(m_context, *account, *fields, std::move(recognised), seconds, deadline, response);
        // Words are paid for by an answer the client received: when it cannot be sent, they go back.
        if (!m_connection.sendText(answerMessage(response))) {
            if (charge)
                charge->giveBack(m_context.accounts);
            return;
        }
        m_connection.close(1000);
    }

private:
    Clock::duration budget() const
    {
        return std::chrono::milliseconds(static_cast<std::int64_t>(m_context.options.recognitionBudgetSeconds * 1000));
    }

    std::chrono::milliseconds readTimeout() const { return std::chrono::seconds(m_context.options.readTimeoutSeconds); }

    void finishWith(const Response& response)
    {
        if (m_connection.sendText(answerMessage(response)))
            m_connection.close(1000);
    }

    void refuse(Response& response, const std::string& constraint, const std::string& explanation)
    {
        respondRejection(response, "file", constraint, explanation);
        finishWith(response);
    }

    std::optional<nlohmann::json> receiveStart()
    {
        WebSocketConnection::Message message;
        if (m_connection.receive(message, readTimeout()) != WebSocketConnection::Wait::Message)
            return std::nullopt;
        nlohmann::json start = message.binary ? nlohmann::json() : nlohmann::json::parse(message.data, nullptr, false);
        if (messageType(start) != "start") {
            Response response;
            refuse(response, "invalid", "a stream begins with a start message holding the upload's fields");
            return std::nullopt;
        }
        return start;
    }

    // Until the client's "end": true. False when it cancelled, left, fell silent or was refused
    // (then answered).
    bool receiveAudio(RecognitionStream& recognition, Response& response)
    {
        const std::size_t maxSamples = static_cast<std::size_t>(m_context.options.maxAudioSeconds) * kSampleRate;
        auto lastPartial = Clock::now();
        PartialText sent;
        auto lastHeard = Clock::now();
        // Words go out between messages too: a remote engine's answer, or the decoder's, may come
        // while the user pauses.
        const auto sendPartial = [&] {
            lastPartial = Clock::now();
            PartialText heard = recognition.partial();
            if (heard == sent)
                return true;
            sent = std::move(heard);
            return m_connection.sendText(partialMessage(sent));
        };
        for (;;) {
            WebSocketConnection::Message message;
            const WebSocketConnection::Wait waited = m_connection.receive(message, kPartialInterval);
            if (waited == WebSocketConnection::Wait::Closed)
                return false;
            if (waited == WebSocketConnection::Wait::TimedOut) {
                if (Clock::now() - lastHeard >= readTimeout() || !sendPartial())
                    return false;
                continue;
            }
            lastHeard = Clock::now();
            if (!message.binary) {
                const std::string type = messageType(nlohmann::json::parse(message.data, nullptr, false));
                if (type == "end")
                    return true;
                if (type != "cancel")
                    refuse(response, "invalid", "only audio, end or cancel may follow the start message");
                else
                    m_connection.close(1000);
                return false;
            }
            m_bytes += message.data.size();
            // The same bounds as an upload: its size, and the length of the recording.
            if (m_bytes > m_context.options.maxUploadBytes) {
                refuse(response, "too-big", "the upload is larger than the service accepts");
                return false;
            }
            addAudio(recognition, message.data);
            if (m_samples > maxSamples) {
                refuse(response, "too-big",
                       "the recording lasts " + std::to_string(m_samples / kSampleRate) + " s, more than the " +
                           std::to_string(m_context.options.maxAudioSeconds) + " s allowed");
                return false;
            }
            if (Clock::now() - lastPartial >= kPartialInterval && !sendPartial())
                return false;
        }
    }

    // 16-bit little-endian samples; a message may end between a sample's two bytes.
    void addAudio(RecognitionStream& recognition, const std::string& bytes)
    {
        std::string data = m_oddByte + bytes;
        m_oddByte = data.size() % 2 ? data.substr(data.size() - 1) : std::string();
        std::vector<std::int16_t> samples(data.size() / 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(data[2 * i])) |
                                                   static_cast<std::uint16_t>(static_cast<unsigned char>(data[2 * i + 1]) << 8));
        m_samples += samples.size();
        recognition.add(samples);
    }

    ServiceContext& m_context;
    WebSocketConnection& m_connection;
    std::size_t m_bytes = 0;
    std::size_t m_samples = 0;
    std::string m_oddByte;
};

} // namespace

void addStreamRoute(HttpListener& server, ServiceContext& context)
{
    // The account is checked from the headers, as the upload's is: without one there is no upgrade.
    RouteLimits limits{kMaxSmallBodyBytes, true,
                       [&context](const Request& q, Response& r) { return !signedInAccount(context, q, r); }};
    server.WebSocket(
        kStreamPath,
        [&context](const Request& request, WebSocketConnection& connection) { TalkStream(context, connection).run(request); },
        kMaxMessageBytes, limits);
}

} // namespace quillsay::server
