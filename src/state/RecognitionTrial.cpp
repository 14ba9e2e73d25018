/*
 * Builds and sends the recognition test. withLeadingSilence rewrites an uncompressed 16-bit WAV
 * recording with extra silence before its samples. sendRecognitionTrial uploads a WAV as a
 * multipart body to the service's /talk endpoint with the bearer token and turns the answer into a
 * TrialOutcome. A 201 status with a decodable transcription gives the text; no HTTP answer, an
 * undecodable body or any other status gives a problem for the user, and serviceReason pulls out
 * the service's own explanation.
 */
#include "state/RecognitionTrial.h"

#include "platform/HttpSession.h"
#include "service/Records.h"
#include "service/UploadBody.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QUrl>
#include <QUuid>
#include <QtEndian>

namespace quillsay {
namespace {

quint32 readLe32(const QByteArray& bytes, qsizetype at) { return qFromLittleEndian<quint32>(bytes.constData() + at); }
quint16 readLe16(const QByteArray& bytes, qsizetype at) { return qFromLittleEndian<quint16>(bytes.constData() + at); }

void appendLe32(QByteArray& bytes, quint32 value)
{
    char out[4];
    qToLittleEndian(value, out);
    bytes.append(out, 4);
}

// The service's reason: its "message" as text, or the first constraint of a refused part.
QString serviceReason(const QByteArray& body)
{
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    const QJsonValue message = answer.value(QStringLiteral("message"));
    // A string message is returned as it is. An array message is read as refused parts, each with
    // a constraints object, and the first string value found is returned.
    if (message.isString())
        return message.toString();
    for (const QJsonValue& part : message.toArray()) {
        const QJsonObject constraints = part.toObject().value(QStringLiteral("constraints")).toObject();
        for (const QJsonValue& text : constraints)
            if (text.isString())
                return text.toString();
    }
    // When neither shape is found, the first 200 bytes of the body are shown as the reason.
    return QString::fromUtf8(body.left(200));
}

} // namespace

QByteArray withLeadingSilence(const QByteArray& wav, std::chrono::milliseconds silence)
{
    // Anything but a RIFF header with the WAVE form type gives an empty array.
    if (wav.size() < 12 || !wav.startsWith("RIFF") || wav.mid(8, 4) != "WAVE")
        return {};
    QByteArray format;
    qsizetype dataAt = -1;
    quint32 dataSize = 0;
    for (qsizetype at = 12; at + 8 <= wav.size();) {
        const QByteArray id = wav.mid(at, 4);
        const quint32 size = readLe32(wav, at + 4);
        if (id == "fmt ")
            format = wav.mid(at + 8, size);
        if (id == "data") {
            dataAt = at + 8;
            dataSize = std::min<quint32>(size, quint32(wav.size() - dataAt));
            break;
        }
        // Chunks are padded to an even length, so a chunk with size 17 moves on 8 + 17 + 1 = 26
        // bytes to the next chunk header.
        at += 8 + size + (size & 1);
    }
    // Only PCM (format tag 1) with 16 bits per sample is taken; offset 14 of the fmt body holds
    // the bits per sample.
    if (format.size() < 16 || dataAt < 0 || readLe16(format, 0) != 1 || readLe16(format, 14) != 16)
        return {};
    const quint32 blockAlign = readLe16(format, 12);
    const quint32 rate = readLe32(format, 4);
    // The silence in bytes: for 16 kHz mono 16-bit audio (block align 2) and 500 ms, 16000 * 2 *
    // 500 / 1000 = 16000 zero bytes.
    const QByteArray quiet(qsizetype(rate * blockAlign * silence.count() / 1000), '\0');
    QByteArray out("RIFF");
    // The RIFF size counts everything after this field: the WAVE tag, the fmt header and body, and
    // the data header and body. Other chunks of the input are not copied.
    appendLe32(out, quint32(4 + 8 + format.size() + 8 + quiet.size() + dataSize));
    out.append("WAVEfmt ");
    appendLe32(out, quint32(format.size()));
    out.append(format);
    out.append("data");
    appendLe32(out, quint32(quiet.size() + dataSize));
    out.append(quiet);
    out.append(wav.mid(dataAt, dataSize));
    return out;
}

void sendRecognitionTrial(HttpSession& http, const ServiceOrigins& origins, const QString& accessToken,
                          const QByteArray& wav, std::function<void(const TrialOutcome&)> completion)
{
    const std::string boundary = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    UploadFields fields;
    fields.fileName = "recognition-test.wav";
    fields.keyboardLocale = "en_US";
    HttpRequest request;
    request.method = QByteArrayLiteral("POST");
    request.url = QUrl(QString::fromStdString(origins.serviceBaseURL) + QStringLiteral("/talk"));
    request.headers.append({QByteArrayLiteral("Content-Type"), QByteArray::fromStdString(uploadContentType(boundary))});
    request.headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + accessToken.toUtf8()});
    request.body = QByteArray::fromStdString(buildUploadBody(boundary, fields, std::string_view(wav.constData(), size_t(wav.size()))));
    http.send(request, [completion](const HttpResult& result) {
        TrialOutcome outcome;
        if (!result.isHttpResponse()) {
            outcome.problem = QStringLiteral("The service on this computer did not answer: ") + result.errorDescription;
        } else if (result.status == 201) {
            const Decoded<TranscriptionResponse> answer = decodeRecord<TranscriptionResponse>(result.body.toStdString());
            outcome.answered = answer.ok();
            if (answer.ok())
                outcome.text = QString::fromStdString(answer->text);
            else
                outcome.problem = QStringLiteral("The service's answer is not a transcription.");
        } else {
            outcome.problem = QStringLiteral("Status %1: %2").arg(result.status).arg(serviceReason(result.body));
        }
        completion(outcome);
    });
}

} // namespace quillsay
