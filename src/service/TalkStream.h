#pragma once

#include "service/UploadBody.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebSocket>

#include <optional>
#include <utility>

namespace quillsay {

// The app's side of the recording stream of our own service ("/talk/stream"): a WebSocket opened
// with the upload's own request head (address and authorization), the start message with the
// upload's text fields, the audio as it is recorded (16-bit little-endian samples, 16 kHz, mono),
// and the end or the cancel. The service answers with the words heard so far while the audio
// arrives, and last with the status and body "/talk" would have answered with.
//
// What is given before the connection is open, or audio before the start, waits here and goes in
// order once it can. Lives on the main thread.
class TalkStream : public QObject {
    Q_OBJECT

public:
    enum class State { connecting, open, ended, answered, broken, cancelled };

    struct Answer {
        int status = 0;
        QByteArray body; // the JSON body "/talk" would have answered with
    };

    // The upload's request head with the stream's path: its address (http becomes ws, https wss)
    // and its headers.
    TalkStream(const QUrl& address, const QList<std::pair<QByteArray, QByteArray>>& headers,
               QObject* parent = nullptr);
    ~TalkStream() override;

    // The start message; the service takes it before any audio. Given once.
    void start(const UploadFields& fields);
    void pushAudio(const QByteArray& samples);
    // After the last audio; given before the connection is open, it goes after the rest once it is.
    void end();
    // Drops the dictation on the service's side: nothing is charged. Nothing is signalled after it.
    void cancel();

    State state() const { return m_state; }
    const std::optional<Answer>& answer() const { return m_answer; }
    bool startGiven() const { return m_start.has_value(); }
    // The start message given, or empty.
    QByteArray startText() const { return m_start.value_or(QByteArray()); }

    // The start message's JSON text for these fields: each present field as a string under its
    // upload name; the file name is not part of it.
    static QByteArray startMessage(const UploadFields& fields);

signals:
    // The words heard so far: the stable part only grows, the changing end may still change.
    void partial(const QString& stable, const QString& changing);
    void answered();
    // The connection failed or closed before an answer; why, for the console.
    void broken(const QString& why);

private:
    void onConnected();
    void onText(const QString& message);
    void onClosed();
    void breakWith(const QString& why);
    void flush();

    QWebSocket m_socket;
    State m_state = State::connecting;
    std::optional<QByteArray> m_start; // the start message as given
    bool m_startSent = false;
    QByteArray m_pendingAudio;
    bool m_endRequested = false;
    std::optional<Answer> m_answer;
};

} // namespace quillsay
