#include "StreamClient.h"

#include "service/Records.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkRequest>
#include <QUrl>
#include <QWebSocket>

namespace quillsay::testing {
namespace {

// Runs the event loop until the condition holds or the time is up.
template <typename Condition>
bool spinUntil(Condition condition, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() >= timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

} // namespace

StreamClient::StreamClient() : m_socket(std::make_unique<QWebSocket>())
{
    QObject::connect(m_socket.get(), &QWebSocket::textMessageReceived,
                     [this](const QString& text) { m_received.push_back(text.toStdString()); });
    QObject::connect(m_socket.get(), &QWebSocket::disconnected, [this] { m_closed = true; });
}

StreamClient::~StreamClient()
{
    m_socket->abort();
}

bool StreamClient::open(int apiPort, const std::string& token)
{
    QNetworkRequest request(QUrl(QString("ws://127.0.0.1:%1/talk/stream").arg(apiPort)));
    request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + token));
    m_socket->open(request);
    spinUntil([this] { return m_socket->state() == QAbstractSocket::ConnectedState || m_closed; }, std::chrono::seconds(10));
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void StreamClient::sendJson(const nlohmann::json& message)
{
    m_socket->sendTextMessage(QString::fromStdString(message.dump()));
    flush();
}

void StreamClient::flush()
{
    m_socket->flush();
    QCoreApplication::processEvents();
}

void StreamClient::start(nlohmann::json fields)
{
    fields["type"] = "start";
    sendJson(fields);
}

void StreamClient::sendAudio(std::span<const std::int16_t> samples, std::size_t samplesPerMessage)
{
    for (std::size_t offset = 0; offset < samples.size(); offset += samplesPerMessage) {
        const std::size_t count = std::min(samplesPerMessage, samples.size() - offset);
        QByteArray bytes(static_cast<qsizetype>(count * 2), '\0');
        for (std::size_t i = 0; i < count; ++i) {
            const auto sample = static_cast<std::uint16_t>(samples[offset + i]);
            bytes[static_cast<qsizetype>(2 * i)] = static_cast<char>(sample & 0xFF);
            bytes[static_cast<qsizetype>(2 * i + 1)] = static_cast<char>(sample >> 8);
        }
        m_socket->sendBinaryMessage(bytes);
        flush();
    }
}

void StreamClient::end()
{
    sendJson({{"type", "end"}});
}

void StreamClient::cancel()
{
    sendJson({{"type", "cancel"}});
}

void StreamClient::drop()
{
    m_socket->abort();
}

std::optional<nlohmann::json> StreamClient::next(std::chrono::milliseconds timeout)
{
    if (!spinUntil([this] { return !m_received.empty() || m_closed; }, timeout) || m_received.empty())
        return std::nullopt;
    nlohmann::json message = nlohmann::json::parse(m_received.front(), nullptr, false);
    m_received.erase(m_received.begin());
    return message;
}

std::optional<nlohmann::json> StreamClient::answer(std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout.count()) {
        auto message = next(timeout - std::chrono::milliseconds(timer.elapsed()));
        if (!message)
            return std::nullopt;
        if ((*message)["type"] == "answer")
            return message;
        m_partials.push_back(std::move(*message));
    }
    return std::nullopt;
}

bool StreamClient::waitUntilClosed(std::chrono::milliseconds timeout)
{
    return spinUntil([this] { return m_closed; }, timeout);
}

std::int64_t wordsUsedThisMonth(int apiPort, const std::string& token)
{
    httplib::Client api("127.0.0.1", apiPort);
    const auto response = api.Get("/talk/usage", {{"Authorization", "Bearer " + token}});
    if (!response || response->status != 200)
        return -1;
    const auto usage = decodeRecord<UsageStatsResponse>(response->body);
    return usage.ok() ? usage->period_words_used : -1;
}

} // namespace quillsay::testing
