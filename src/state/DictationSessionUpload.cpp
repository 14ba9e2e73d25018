// The upload of a finished recording to "/talk", the handling of its answer, and the pending
// result the panel shows when the text could not be inserted.

#include "state/DictationSession.h"

#include "platform/Alerts.h"
#include "platform/Clipboard.h"
#include "platform/HttpSession.h"
#include "platform/Logger.h"
#include "platform/SoundPlayer.h"
#include "platform/UrlOpener.h"
#include "platform/Workspace.h"
#include "service/TranscriptionLimits.h"
#include "service/UploadBody.h"
#include "state/Account.h"
#include "state/Diagnostics.h"
#include "state/DictionaryStore.h"
#include "state/History.h"
#include "state/LongDate.h"
#include "state/QueueOnMain.h"
#include "state/Quota.h"
#include "state/RecordingFiles.h"
#include "state/Replacements.h"
#include "state/SafeText.h"
#include "state/ServiceConnection.h"
#include "state/ServiceRequests.h"
#include "state/Settings.h"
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

// The quota alert waits this long after the text is in place, so the paste lands in the field
// before the alert's window takes the focus.
constexpr std::chrono::milliseconds quotaAlertDelay{500};

// The reason the service gave for refusing the "file" of an upload, if it gave one.
QString firstFileRefusal(const QuotaError& refusal)
{
    for (const QuotaError::Message& message : refusal.message) {
        if (message.property != "file")
            continue;
        for (const auto& [name, text] : message.constraints)
            if (!text.empty())
                return QString::fromStdString(text);
        return {};
    }
    return {};
}

std::optional<std::string> toStd(const std::optional<QString>& text)
{
    return text ? std::optional<std::string>(text->toStdString()) : std::nullopt;
}

// What the body builder needs, taken on the main thread so it reads no field of the session.
struct BodyInputs {
    QString filePath;
    UploadFields fields;
    std::string boundary;
};

} // namespace

UploadFields DictationSession::uploadFields(const RecordingUpload& upload) const
{
    UploadFields fields;
    fields.fullText = toStd(upload.fullText);
    fields.selection = toStd(upload.selectedText);
    fields.screenContext = toStd(upload.screenContext);
    // A recording sent again from the history goes with the locale it was made in.
    fields.keyboardLocale = toStd(upload.locale ? upload.locale : currentRecordingLocale);
    if (const TalkMode mode = modeToSend(upload); mode != TalkMode::standard)
        fields.mode = rawValue(mode).toStdString();
    if (!m_dictionary->dictionaryEntries().isEmpty() && m_service->uploadsCarryDictionary())
        fields.dictionary = dictionaryUploadJson(m_dictionary->dictionaryEntries());
    fields.fileName = QFileInfo(upload.fileURL).fileName().toStdString();
    return fields;
}

void DictationSession::uploadRecording(const RecordingUpload& upload)
{
    queueOnMain(this, [](DictationSession& self) {
        self.setIsUploading(true);
        self.uploadCancelledByUser = false;
    });

    const QString boundary = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    HttpRequest request;
    request.method = QByteArrayLiteral("POST");
    request.url = QUrl(QString::fromStdString(m_service->origins().serviceBaseURL) + QStringLiteral("/talk"));
    request.timeout = m_requestTimeout;
    request.headers.append({QByteArrayLiteral("Content-Type"), QByteArray::fromStdString(uploadContentType(boundary.toStdString()))});
    if (m_account->accessToken())
        request.headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + m_account->accessToken()->toUtf8()});

    BodyInputs inputs;
    inputs.filePath = upload.fileURL;
    inputs.boundary = boundary.toStdString();
    inputs.fields = uploadFields(upload);

    const UploadOutcomeContext outcome{upload.stopTime, upload.hasTextFocus, upload.frontmostApplication, upload};
    QPointer<DictationSession> weak(this);
    // The body is read and assembled off the main thread; the request leaves from the main thread.
    QtConcurrent::run([inputs] { return assembleUploadBody(inputs.filePath, inputs.fields, inputs.boundary); })
        .then(this, [weak, request, outcome](const std::optional<QByteArray>& body) mutable {
            if (!weak)
                return;
            if (!body) {
                Logger::print(QStringLiteral("Upload failed: the recording could not be read"));
                // A file that is missing fails so fast that this can run before the queued start of
                // the upload above: queued as well, the end comes after the start.
                queueOnMain(weak, [outcome](DictationSession& session) {
                    session.setIsUploading(false);
                    session.showUploadFailure(QStringLiteral("The recording could not be read"),
                                              QStringLiteral("Nothing was sent. The file %1 is missing or unreadable.")
                                                  .arg(outcome.upload.fileURL),
                                              outcome.upload, false);
                });
                return;
            }
            request.body = *body;
            service::send(weak->m_http, weak, request, [weak, outcome](const HttpResult& result) {
                if (weak)
                    weak->handleUploadResponse(result, outcome);
            });
        });
}

void DictationSession::handleUploadResponse(const HttpResult& result, const UploadOutcomeContext& outcome)
{
    setIsUploading(false);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                              - outcome.stopTime)
                             .count();
    Logger::print(QStringLiteral("⏱ [Latency] API response received in %1ms").arg(elapsed));
    const RecordingUpload& upload = outcome.upload;
    // Every way an answer can fail to bring text ends in a notice the user sees; the recording stays
    // on disk and, where sending it again can help, the notice offers that.
    // The notice and the history come before the alert: the alert waits for the user, and other
    // answers may be handled meanwhile.
    const auto networkFailure = [this, &upload](const QString& detail) {
        showUploadFailure(QStringLiteral("The recording was not transcribed"), detail + m_service->restartNote(), upload,
                          true);
        showNetworkFailureAlert();
    };

    if (!result.isHttpResponse()) {
        if (result.failure == HttpResult::Failure::cancelled && uploadCancelledByUser) {
            // The user abandoned this dictation (Escape, Cancel, or the shortcut for a new one); one
            // sent again from the history stays there.
            if (!upload.historyItemId)
                m_recordingFiles.discard(upload.fileURL);
            return;
        }
        Logger::print(QStringLiteral("Upload failed: ") + result.errorDescription);
        if (m_analytics)
            m_analytics->trackNetworkError(std::nullopt, result.errorDescription);
        networkFailure(result.errorDescription);
        return;
    }

    if (result.status == 400 && !result.body.isEmpty()) {
        const auto quota = decodeRecord<QuotaError>(result.body.toStdString());
        if (!quota) {
            Logger::print(QStringLiteral("Failed to decode quota error: ") + QString::fromStdString(quota.error()));
        } else {
            for (const QuotaError::Message& message : quota->message) {
                if (message.property != "file")
                    continue;
                if (message.constraints.count("quota-reached")) {
                    m_history->keepNotTranscribed(upload, QStringLiteral("The monthly word quota was used up"));
                    showQuotaExceededAlert();
                    return;
                }
                if (message.constraints.count("invalid")) {
                    const QString reason = firstFileRefusal(*quota);
                    showUploadFailure(QStringLiteral("The service could not use this recording"),
                                      reason.isEmpty() ? QStringLiteral("It refused the recording as invalid.") : reason,
                                      upload, true);
                    return;
                }
                if (message.constraints.count("too-big")) {
                    m_history->keepNotTranscribed(upload, QStringLiteral("The recording was too long for the service"));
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
    if (result.status != 201 && result.status != 400) {
        Logger::print(QStringLiteral("Upload failed with status code: %1").arg(result.status));
        if (m_analytics)
            m_analytics->trackNetworkError(result.status, std::nullopt);
        networkFailure(QStringLiteral("The service answered with status %1.").arg(result.status));
        return;
    }
    if (result.status == 400) {
        showUploadFailure(QStringLiteral("The service refused the recording"),
                          QStringLiteral("It answered with status 400 and no reason Quillsay understands."), upload, true);
        return;
    }
    if (result.body.isEmpty()) {
        Logger::print(QStringLiteral("No data received"));
        networkFailure(QStringLiteral("The service answered without a transcription."));
        return;
    }
    const auto unreadableAnswer = [this, &upload](const QString& detail) {
        showUploadFailure(QStringLiteral("The service's answer could not be read"), detail, upload, true);
    };
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString raw = utf8.decode(result.body);
    if (utf8.hasError()) {
        Logger::print(QStringLiteral("Failed to decode response: the answer is not valid UTF-8"));
        unreadableAnswer(QStringLiteral("The answer is not valid UTF-8 text."));
        return;
    }
    const auto response = decodeRecord<TranscriptionResponse>(result.body.toStdString());
    if (!response) {
        Logger::print(QStringLiteral("Failed to decode response: ") + QString::fromStdString(response.error()));
        // Enough of it to see what came; an answer of megabytes would bury the console.
        constexpr qsizetype shownCharacters = 2000;
        Logger::print(QStringLiteral("Raw response: ") + escapedForConsole(raw.left(shownCharacters))
            + (raw.size() > shownCharacters ? QStringLiteral(" … (%1 more characters)").arg(raw.size() - shownCharacters)
                                            : QString()));
        unreadableAnswer(QStringLiteral("The answer is not a transcription."));
        return;
    }

    // Made safe here, once, before anything keeps, shows, copies or pastes it.
    const QString answer = safeText(QString::fromStdString(response->text));
    if (answer.size() > static_cast<qsizetype>(maxTranscriptionLength)) {
        Logger::print(QStringLiteral("Failed to decode response: a text of %1 characters is longer than any recording can give")
                .arg(answer.size()));
        unreadableAnswer(QStringLiteral("The answer holds %1 characters, more than any recording can give.").arg(answer.size()));
        return;
    }
    // The user's replacements, whichever service answered.
    const QString replaced = applyReplacements(answer, m_dictionary->dictionaryEntries());
    const QString text = upload.finalFullStop ? replaced : withoutFinalFullStop(replaced);
    if (m_analytics)
        m_analytics->trackUseSuccess(text, response->usage);
    Logger::print(QStringLiteral("Transcription: ") + escapedForConsole(text));
    m_account->updateUsage(response->usage);
    if (!m_history->transcribeHistoryItem(upload, text, modeToSend(upload)))
        m_history->addToHistory(text, modeToSend(upload));
    // The text has arrived and is in the history: the recording is no longer needed.
    m_recordingFiles.discard(upload.fileURL);

    // Over the free quota with this transcription: say so once the text is in place.
    const bool subscribed = m_account->user() && m_account->user()->subscription.has_value();
    if (!subscribed && isQuotaExceeded(response->usage.period_words_used, response->usage.period_words_limit)) {
        QPointer<DictationSession> weak(this);
        QTimer::singleShot(quotaAlertDelay, this, [weak] {
            if (weak)
                weak->showQuotaExceededAlert();
        });
    }

    if (text.trimmed().isEmpty()) {
        // Nothing to paste or show: the user spoke, or thought so, and must hear that nothing came.
        Logger::print(QStringLiteral("⏱ [Latency] No words heard \u2014 total %1ms").arg(elapsed));
        showFailureNotice(QStringLiteral("No words were heard in the recording"));
        return;
    }
    if (!outcome.hasTextFocus) {
        Logger::print(QStringLiteral("⏱ [Latency] No text focus \u2014 total %1ms (showed panel)").arg(elapsed));
        showTranscriptionResult(text);
        if (upload.cutReason)
            showCutNotice(*upload.cutReason);
        return;
    }
    // A paste into whatever window happens to be in front could land the text anywhere: when the
    // dictation's own window cannot be brought back, the text waits in the panel instead.
    const bool targetInFront =
        !outcome.frontmostApplication || !m_workspace || m_workspace->activate(*outcome.frontmostApplication);
    if (!targetInFront)
        Logger::print(QStringLiteral("❌ The window of the dictation could not be brought back to the front"));
    const bool inserted = targetInFront && m_context && m_context->insertText(text, outcome.frontmostApplication);
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()
                                                                            - outcome.stopTime)
                           .count();
    if (inserted) {
        Logger::print(QStringLiteral("⏱ [Latency] Text inserted \u2014 total %1ms").arg(total));
        if (m_settings->playSoundEffects() && m_sounds)
            m_sounds->play(QStringLiteral("Bottle"));
    } else {
        Logger::print(QStringLiteral("⏱ [Latency] Insert failed \u2014 total %1ms (showed panel)").arg(total));
        showTranscriptionResult(text, m_pasteHint ? m_pasteHint() : QString());
    }
    if (upload.cutReason)
        showCutNotice(*upload.cutReason);
}

void DictationSession::showNetworkFailureAlert()
{
    if (!m_alerts)
        return;
    Alerts::Alert alert;
    // The internet connection is only the likely cause with the hosted service: the service on this
    // computer needs none, and a team's server may be on the local network.
    const std::optional<ServiceChoice> choice = m_service->canChooseService() ? m_service->serviceChoice() : std::nullopt;
    if (choice == ServiceChoice::thisComputer) {
        alert.message = QStringLiteral("The service on this computer does not answer");
        alert.informativeText = QStringLiteral("Quillsay's service on this computer did not answer the upload. The "
                                               "recording is kept: use Send Again in the panel to try once more.");
    } else if (choice == ServiceChoice::server) {
        alert.message = QStringLiteral("The server could not be reached");
        alert.informativeText = QStringLiteral("The server at %1 could not be reached. The recording is kept: use Send "
                                               "Again in the panel once the server answers.")
                                    .arg(QString::fromStdString(m_service->origins().serviceBaseURL));
    } else {
        alert.message = QStringLiteral("Network failure");
        alert.informativeText = QStringLiteral("Please check your internet connection and try again. If the issue "
                                               "persists, please contact support through our website.");
    }
    alert.buttons = {QStringLiteral("OK")};
    m_alerts->run(alert);
}

void DictationSession::showTranscriptionResult(const QString& text, const QString& note)
{
    queueOnMain(this, [text, note](DictationSession& self) {
        if (self.m_transcriptionResultNote != note) {
            self.m_transcriptionResultNote = note;
            emit self.transcriptionResultChanged();
        }
        self.setTranscriptionResult(text);
        self.setShowingTranscriptionResult(true);
        self.setIsUploading(false);
        if (self.m_recordingPanelController)
            self.m_recordingPanelController->showPanel();
    });
}

void DictationSession::copyTranscriptionResult()
{
    if (!m_transcriptionResult)
        return;
    if (m_clipboard) {
        m_clipboard->clearContents();
        m_clipboard->setString(*m_transcriptionResult);
    }
    dismissTranscriptionResult();
}

bool DictationSession::insertTranscriptionText(const QString& text)
{
    return m_context && m_context->insertText(text);
}

void DictationSession::showQuotaExceededAlert()
{
    if (m_analytics)
        m_analytics->track(QStringLiteral("App Recording Quota Exceeded"));
    Alerts::Alert alert;
    alert.message = QStringLiteral("Monthly Quota Exceeded");
    alert.informativeText =
        m_account->periodEndDate() ? QStringLiteral("You have used up your monthly word quota. Your quota will reset on ")
                              + longDateText(*m_account->periodEndDate(), m_settings->currentLocale())
                              + QStringLiteral(". Upgrade to remove monthly limits.")
                        : QStringLiteral("You have used up your monthly word quota. Upgrade to remove monthly limits.");
    alert.buttons = {QStringLiteral("Upgrade"), QStringLiteral("OK")};
    const int choice = m_alerts ? m_alerts->run(alert) : 1;
    if (choice == 0) {
        m_account->openAccountWebPage(QStringLiteral("/upgrade"));
        emit settingsPageWanted(SettingsPage::account);
    }
    queueOnMain(this, [](DictationSession& session) { session.m_account->refreshAccount(); });
}

} // namespace quillsay
