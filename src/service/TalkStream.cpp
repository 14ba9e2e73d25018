/*
 * Drives one dictation over a WebSocket. The constructor opens the socket, while start, pushAudio
 * and end only record what should go; flush sends it once the socket is open and a start message
 * is held, in the order start, buffered audio, end. Incoming text is either partial words, passed
 * on as partial, or the single final answer, which is kept and signalled once. The state field
 * gates every step, and breakWith ignores a close after an answer or a cancel.
 */
#include "service/TalkStream.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QUrl>

namespace quillsay {
namespace {

// The service takes at most 1 MiB a message; audio that waited for the start goes in pieces.
constexpr qsizetype largestAudioMessage = 256 * 1024;

// Only http and https are mapped; any other scheme, ws or wss included, passes through unchanged.
QUrl webSocketAddress(QUrl url)
{
    if (url.scheme() == QLatin1String("https"))
        url.setScheme(QStringLiteral("wss"));
    else if (url.scheme() == QLatin1String("http"))
        url.setScheme(QStringLiteral("ws"));
    return url;
}

} // namespace

TalkStream::TalkStream(const QUrl& address, const QList<std::pair<QByteArray, QByteArray>>& headers,
                       QObject* parent)
    : QObject(parent)
{
    QNetworkRequest request(webSocketAddress(address));
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    // The token goes to the address given and nowhere else, as for every request.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    connect(&m_socket, &QWebSocket::connected, this, &TalkStream::onConnected);
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &TalkStream::onText);
    connect(&m_socket, &QWebSocket::disconnected, this, &TalkStream::onClosed);
    connect(&m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError) { breakWith(m_socket.errorString()); });
    m_socket.open(request);
}

TalkStream::~TalkStream()
{
    // The handlers are cut first, so the abort below cannot reach onClosed or the error handler
    // and emit broken during destruction.
    m_socket.disconnect(this);
    m_socket.abort();
}

QByteArray TalkStream::startMessage(const UploadFields& fields)
{
    QJsonObject message{{QStringLiteral("type"), QStringLiteral("start")}};
    const auto put = [&message](const char* name, const std::optional<std::string>& value) {
        if (value)
            message.insert(QLatin1String(name), QString::fromStdString(*value));
    };
    put("mode", fields.mode);
    put("fullText", fields.fullText);
    put("selection", fields.selection);
    put("screenContext", fields.screenContext);
    put("keyboardLocale", fields.keyboardLocale);
    put("dictionary", fields.dictionary);
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

void TalkStream::start(const UploadFields& fields)
{
    // A second start is ignored, and the first fields stay the message.
    if (m_start)
        return;
    m_start = startMessage(fields);
    flush();
}

void TalkStream::pushAudio(const QByteArray& samples)
{
    // After end, an answer, a break or a cancel, further audio is dropped rather than buffered.
    if (m_state != State::connecting && m_state != State::open)
        return;
    m_pendingAudio += samples;
    flush();
}

void TalkStream::end()
{
    // A stop before the handshake has come back (a quick tap, a slow network): everything goes
    // once it does.
    if (m_state != State::open && m_state != State::connecting)
        return;
    m_endRequested = true;
    flush();
}

void TalkStream::cancel()
{
    // Only an open socket is sent the cancel message; while still connecting, the socket is just
    // closed. The handlers are cut before close, so no close or error handling follows.
    if (m_state == State::open || m_state == State::connecting) {
        if (m_state == State::open) {
            m_socket.sendTextMessage(QStringLiteral("{\"type\":\"cancel\"}"));
            m_socket.flush();
        }
        m_state = State::cancelled;
        m_socket.disconnect(this);
        m_socket.close();
        return;
    }
    // In any other state only the state changes; the socket and its handlers are left as they are.
    m_state = State::cancelled;
}

void TalkStream::onConnected()
{
    if (m_state != State::connecting)
        return;
    m_state = State::open;
    flush();
}

void TalkStream::flush()
{
    // Audio and an end given earlier wait here until the socket is open and a start message
    // exists.
    if (m_state != State::open || !m_start)
        return;
    if (!m_startSent) {
        m_socket.sendTextMessage(QString::fromUtf8(*m_start));
        m_startSent = true;
    }
    // Example: 600 KiB pending go as three binary messages of 256, 256 and 88 KiB.
    for (qsizetype at = 0; at < m_pendingAudio.size(); at += largestAudioMessage)
        m_socket.sendBinaryMessage(m_pendingAudio.mid(at, largestAudioMessage));
    m_pendingAudio.clear();
    if (m_endRequested) {
        m_socket.sendTextMessage(QStringLiteral("{\"type\":\"end\"}"));
        // The ended state then makes pushAudio and end return without queuing anything more.
        m_state = State::ended;
    }
}

void TalkStream::onText(const QString& text)
{
    // Text that is not a JSON object yields an empty object, whose empty type is then ignored.
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString type = message.value(QLatin1String("type")).toString();
    if (type == QLatin1String("partial")) {
        emit partial(message.value(QLatin1String("stable")).toString(), message.value(QLatin1String("changing")).toString());
        return;
    }
    // Only the first answer is kept; partials are still passed on after it.
    if (type != QLatin1String("answer") || m_answer)
        return;
    Answer answer;
    answer.status = message.value(QLatin1String("status")).toInt();
    answer.body = QJsonDocument(message.value(QLatin1String("body")).toObject()).toJson(QJsonDocument::Compact);
    m_answer = answer;
    m_state = State::answered;
    emit answered();
}

void TalkStream::onClosed()
{
    breakWith(m_socket.closeReason().isEmpty() ? QStringLiteral("the service closed the stream")
                                               : m_socket.closeReason());
}

void TalkStream::breakWith(const QString& why)
{
    // After the answer or a cancel, the connection's end is expected.
    if (m_state == State::answered || m_state == State::cancelled || m_state == State::broken)
        return;
    // Audio is dropped and the socket aborted; the state check above then lets broken be emitted
    // at most once.
    m_state = State::broken;
    m_pendingAudio.clear();
    m_socket.abort();
    emit broken(why);
}

} // namespace quillsay
