// The upload of a finished recording to "/talk", the handling of its answer, and the pending
// result the panel shows when the text could not be inserted.

#include "state/AppState.h"

#include "platform/Alerts.h"
#include "platform/HttpSession.h"
#include "platform/Pasteboard.h"
#include "platform/SoundPlayer.h"
#include "platform/UrlOpener.h"
#include "platform/Workspace.h"
#include "service/UploadBody.h"
#include "state/LongDate.h"
#include "state/Quota.h"
#include "state/ServiceRequests.h"
#include "state/UploadAssembly.h"

#include <QFileInfo>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <cstdio>

namespace quillsay {
namespace {

// Flushes after each line so the log appears at once even when stdout is buffered, for example
// when piped.
void say(const QString& line)
{
    std::printf("%s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

// Keeps "absent" distinct from "empty": nullopt stays nullopt, and an empty QString becomes an
// empty std::string.
std::optional<std::string> toStd(const std::optional<QString>& text)
{
    return text ? std::optional<std::string>(text->toStdString()) : std::nullopt;
}

// What the body builder needs, taken on the main thread so it reads no field of AppState.
struct BodyInputs {
    QString filePath;
    UploadFields fields;
    // The same string goes into the Content-Type header, so the header and the body's part
    // separators match.
    std::string boundary;
};

} // namespace

// Sets the uploading flag through a queued call, builds the request on the calling thread, and
// assembles the multipart body on a worker. It then sends from the main thread and passes the
// answer to handleUploadResponse.
void AppState::uploadRecording(const RecordingUpload& upload)
{
    QPointer<AppState> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak] {
            if (!weak)
                return;
            weak->setIsUploading(true);
            weak->uploadCancelledByUser = false;
        },
        Qt::QueuedConnection);

    const QString boundary = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    HttpRequest request;
    request.method = QByteArrayLiteral("POST");
    request.url = QUrl(QString::fromStdString(serviceOrigins().serviceBaseURL) + QStringLiteral("/talk"));
    request.timeout = m_requestTimeout;
    request.headers.append({QByteArrayLiteral("Content-Type"), QByteArray::fromStdString(uploadContentType(boundary.toStdString()))});
    // Without a token the request still goes out, just with no Authorization header.
    if (m_accessToken)
        request.headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + m_accessToken->toUtf8()});

    BodyInputs inputs;
    inputs.filePath = upload.fileURL;
    inputs.boundary = boundary.toStdString();
    inputs.fields.fullText = toStd(upload.fullText);
    inputs.fields.selection = toStd(upload.selectedText);
    inputs.fields.screenContext = toStd(upload.screenContext);
    inputs.fields.keyboardLocale = toStd(currentRecordingLocale);
    // The standard mode leaves the mode field absent; any other mode sends its raw value.
    if (m_selectedMode != TalkMode::standard)
        inputs.fields.mode = rawValue(m_selectedMode).toStdString();
    inputs.fields.fileName = QFileInfo(upload.fileURL).fileName().toStdString();

    const UploadOutcomeContext outcome{upload.stopTime, upload.hasTextFocus, upload.frontmostApplication};
    // The body is read and assembled off the main thread; the request leaves from the main thread.
    QtConcurrent::run([inputs] { return assembleUploadBody(inputs.filePath, inputs.fields, inputs.boundary); })
        .then(this, [weak, request, outcome](const std::optional<QByteArray>& body) mutable {
            // The continuation runs in this object's context, so the weak check happens on the
            // thread where AppState lives. The request is captured mutable so the body can be
            // assigned.
            if (!weak)
                return;
            if (!body) {
                say(QStringLiteral("Upload failed: the recording could not be read"));
                // A file that is missing fails so fast that this can run before the queued start of
                // the upload above: queued as well, the end comes after the start.
                QMetaObject::invokeMethod(
                    weak.data(),
                    [weak] {
                        if (!weak)
                            return;
                        weak->setIsUploading(false);
                        weak->showNetworkFailureAlert();
                    },
                    Qt::QueuedConnection);
                return;
            }
            request.body = *body;
            service::send(weak->m_http, weak, request, [weak, outcome](const HttpResult& result) {
                if (weak)
                    weak->handleUploadResponse(result, outcome);
            });
        });
}

// The checks run in a fixed order: transport failure, then 400 quota messages, then any other
// non-201 status, then a silent stop on the remaining 400s, then an empty or undecodable body, and
// finally insertion or the panel.
void AppState::handleUploadResponse(const HttpResult& result, const UploadOutcomeContext& outcome)
{
    setIsUploading(false);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                              - outcome.stopTime)
                             .count();
    say(QStringLiteral("⏱ [Latency] API response received in %1ms").arg(elapsed));

    if (!result.isHttpResponse()) {
        // A cancellation the user asked for ends quietly. Any other cancellation is reported like
        // a network failure.
        if (result.failure == HttpResult::Failure::cancelled && uploadCancelledByUser)
            return;
        say(QStringLiteral("Upload failed: ") + result.errorDescription);
        if (m_analytics)
            m_analytics->trackNetworkError(std::nullopt, result.errorDescription);
        showNetworkFailureAlert();
        return;
    }

    // Example: a 400 body whose first "file" message has "quota-reached" shows the quota alert,
    // "invalid" returns silently, and "too-big" shows "Text too long". A 400 that does not decode,
    // or has other constraints, reaches the check below and returns without an alert.
    if (result.status == 400 && !result.body.isEmpty()) {
        const auto quota = decodeRecord<QuotaError>(result.body.toStdString());
        if (!quota) {
            say(QStringLiteral("Failed to decode quota error: ") + QString::fromStdString(quota.error()));
        } else {
            for (const QuotaError::Message& message : quota->message) {
                if (message.property != "file")
                    continue;
                if (message.constraints.count("quota-reached")) {
                    showQuotaExceededAlert();
                    return;
                }
                if (message.constraints.count("invalid"))
                    return;
                if (message.constraints.count("too-big")) {
                    Alerts::Alert alert;
                    alert.message = QStringLiteral("Text too long");
                    alert.informativeText = QStringLiteral("Please try again with a shorter text/recording");
                    alert.buttons = {QStringLiteral("OK")};
                    if (m_alerts)
                        m_alerts->run(alert);
                    return;
                }
                break; // only the first "file" message counts
            }
        }
    }
    // For example, a 500 is logged, tracked with its status and shown as a network failure.
    if (result.status != 201 && result.status != 400) {
        say(QStringLiteral("Upload failed with status code: %1").arg(result.status));
        if (m_analytics)
            m_analytics->trackNetworkError(result.status, std::nullopt);
        showNetworkFailureAlert();
        return;
    }
    if (result.status == 400)
        return;
    if (result.body.isEmpty()) {
        say(QStringLiteral("No data received"));
        showNetworkFailureAlert();
        return;
    }
    // A body that does not decode is logged, and the raw text is added only when it is valid
    // UTF-8. No alert is shown in this case.
    const auto response = decodeRecord<TranscriptionResponse>(result.body.toStdString());
    if (!response) {
        say(QStringLiteral("Failed to decode response: ") + QString::fromStdString(response.error()));
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString raw = utf8.decode(result.body);
        if (!utf8.hasError())
            say(QStringLiteral("Raw response: ") + raw);
        return;
    }

    const QString text = QString::fromStdString(response->text);
    if (m_analytics)
        m_analytics->trackUseSuccess(text, response->usage);
    say(QStringLiteral("Transcription: ") + text);
    updateUsage(response->usage);
    // The text enters the history before insertion is tried, so it is kept even when insertion
    // fails.
    addToHistory(text, m_selectedMode);

    // Over the free quota with this transcription: say so once the text is in place.
    const bool subscribed = m_user && m_user->subscription.has_value();
    // The quota is judged from this response's own usage. The alert waits 500 ms on the timer, so
    // the insertion below runs first.
    if (!subscribed && isQuotaExceeded(response->usage.period_words_used, response->usage.period_words_limit)) {
        QPointer<AppState> weak(this);
        QTimer::singleShot(500, this, [weak] {
            if (weak)
                weak->showQuotaExceededAlert();
        });
    }

    if (!outcome.hasTextFocus) {
        say(QStringLiteral("⏱ [Latency] No text focus \u2014 total %1ms (showed panel)").arg(elapsed));
        showTranscriptionResult(text);
        return;
    }
    // Brings back the application that was frontmost at the stop, so the text is inserted there.
    if (outcome.frontmostApplication && m_workspace)
        m_workspace->activate(*outcome.frontmostApplication);
    const bool inserted = m_context && m_context->insertText(text);
    // Unlike elapsed, this total includes the time spent inserting the text.
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                            - outcome.stopTime)
                           .count();
    if (inserted) {
        say(QStringLiteral("⏱ [Latency] Text inserted \u2014 total %1ms").arg(total));
        if (m_playSoundEffects && m_sounds)
            m_sounds->play(QStringLiteral("Bottle"));
    } else {
        say(QStringLiteral("⏱ [Latency] Insert failed \u2014 total %1ms (showed panel)").arg(total));
        showTranscriptionResult(text);
    }
}

void AppState::showNetworkFailureAlert()
{
    if (!m_alerts)
        return;
    Alerts::Alert alert;
    alert.message = QStringLiteral("Network failure");
    alert.informativeText = QStringLiteral("Please check your internet connection and try again. If the issue persists, "
                                           "please contact support through our website.");
    alert.buttons = {QStringLiteral("OK")};
    m_alerts->run(alert);
}

// Queued, and it also clears the uploading flag, so the panel's state is changed on this object's
// thread even when called from elsewhere.
void AppState::showTranscriptionResult(const QString& text)
{
    QPointer<AppState> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak, text] {
            if (!weak)
                return;
            weak->setTranscriptionResult(text);
            weak->setShowingTranscriptionResult(true);
            weak->setIsUploading(false);
            if (weak->m_recordingPanelController)
                weak->m_recordingPanelController->showPanel();
        },
        Qt::QueuedConnection);
}

// Nothing happens without a pending result. The pasteboard is cleared before the text is set, and
// the result is dismissed even when there is no pasteboard.
void AppState::copyTranscriptionResult()
{
    if (!m_transcriptionResult)
        return;
    if (m_pasteboard) {
        m_pasteboard->clearContents();
        m_pasteboard->setString(*m_transcriptionResult);
    }
    dismissTranscriptionResult();
}

void AppState::showQuotaExceededAlert()
{
    if (m_analytics)
        m_analytics->track(QStringLiteral("App Recording Quota Exceeded"));
    Alerts::Alert alert;
    alert.message = QStringLiteral("Monthly Quota Exceeded");
    // The reset date appears only when the period's end date is known.
    alert.informativeText =
        m_periodEndDate ? QStringLiteral("You have used up your monthly word quota. Your quota will reset on ")
                              + longDateText(*m_periodEndDate, m_currentLocale)
                              + QStringLiteral(". Upgrade to remove monthly limits.")
                        : QStringLiteral("You have used up your monthly word quota. Upgrade to remove monthly limits.");
    alert.buttons = {QStringLiteral("Upgrade"), QStringLiteral("OK")};
    // Without an alert presenter, the choice counts as 1 ("OK"), so no upgrade page opens.
    const int choice = m_alerts ? m_alerts->run(alert) : 1;
    if (choice == 0) {
        const QUrl upgrade(authenticatedWebURL(QStringLiteral("/upgrade")));
        if (upgrade.isValid() && m_urlOpener)
            m_urlOpener->openURL(upgrade);
        openSettings(SettingsPage::account);
    }
    // Whatever the choice, the account is refreshed afterwards through a queued call.
    QPointer<AppState> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak] {
            if (weak)
                weak->refreshAccount();
        },
        Qt::QueuedConnection);
}

} // namespace quillsay
