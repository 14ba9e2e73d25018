/*
 * Inline helpers that build the service's HTTP requests and send them. Each builder joins the
 * configured serviceBaseURL with a path and sets a timeout. jsonPost adds a JSON body. bearerGet
 * adds the token as an Authorization header, and bearerPost reuses it and only changes the method.
 * send hands a request to the HttpSession when there is one; without one it produces a transport
 * failure. utf8Text turns a response body into text, or nothing when the bytes are not valid
 * UTF-8.
 */
#pragma once

// Building and sending the service's requests, shared by the account and partner sign-in code.

#include "platform/HttpSession.h"
#include "service/Environment.h"

#include <QMetaObject>
#include <QObject>
#include <QStringDecoder>

#include <chrono>
#include <optional>
#include <string>

namespace quillsay::service {

// The path is appended to the base URL as plain text with no separator added, so a path such as
// "/talk" must carry its own leading slash.
inline HttpRequest jsonPost(const ServiceOrigins& origins, const char* path, const std::string& body,
                            std::chrono::milliseconds timeout)
{
    HttpRequest request;
    request.method = QByteArrayLiteral("POST");
    request.url = QUrl(QString::fromStdString(origins.serviceBaseURL) + QLatin1String(path));
    request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
    request.body = QByteArray::fromStdString(body);
    request.timeout = timeout;
    return request;
}

inline HttpRequest bearerGet(const ServiceOrigins& origins, const char* path, const QString& token,
                             std::chrono::milliseconds timeout)
{
    // No method is set here, so the request keeps HttpRequest's own default, which bearerPost then
    // overrides.
    HttpRequest request;
    request.url = QUrl(QString::fromStdString(origins.serviceBaseURL) + QLatin1String(path));
    // The header value is the literal "Bearer " followed by the token's UTF-8 bytes; an empty
    // token still produces the header with only the prefix.
    request.headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token.toUtf8()});
    request.timeout = timeout;
    return request;
}

inline HttpRequest bearerPost(const ServiceOrigins& origins, const char* path, const QString& token,
                              std::chrono::milliseconds timeout)
{
    // Built on bearerGet so both share URL, header and timeout; no body is set for the POST.
    HttpRequest request = bearerGet(origins, path, token, timeout);
    request.method = QByteArrayLiteral("POST");
    return request;
}

// Sends through the session; without one the request fails as a transport error, from the event
// loop like any other completion.
inline void send(HttpSession* session, QObject* context, const HttpRequest& request, HttpSession::Completion completion)
{
    if (session) {
        session->send(request, std::move(completion));
        return;
    }
    // The completion is moved into the lambda and runs later on context's thread; if context is
    // destroyed first, Qt drops the queued call and the completion never runs.
    QMetaObject::invokeMethod(
        context,
        [completion = std::move(completion)] {
            HttpResult result;
            result.failure = HttpResult::Failure::transport;
            result.errorDescription = QStringLiteral("No network session is available");
            completion(result);
        },
        Qt::QueuedConnection);
}

// The body as text when it is valid UTF-8.
inline std::optional<QString> utf8Text(const QByteArray& body)
{
    // Stateless decoding treats the body as complete, so a multi-byte sequence cut off at the end
    // counts as an error instead of being held for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace quillsay::service
