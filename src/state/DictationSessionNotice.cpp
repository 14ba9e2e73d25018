// What the panel says when a dictation ends without text, and sending a kept recording again.

#include "state/DictationSession.h"

#include "platform/Logger.h"
#include "platform/Workspace.h"
#include "state/Diagnostics.h"
#include "state/History.h"
#include "state/HistoryItem.h"
#include "state/QueueOnMain.h"
#include "state/RecordingFiles.h"

#include <QPointer>
#include <QThread>
#include <QThreadPool>

namespace quillsay {

bool DictationSession::panelIsIdle() const
{
    return !m_isRecording && !m_isUploading && !m_showingTranscriptionResult && !m_failureNotice;
}

void DictationSession::setFailureNotice(const std::optional<FailureNotice>& notice)
{
    if (m_failureNotice == notice)
        return;
    m_failureNotice = notice;
    emit failureNoticeChanged();
}

void DictationSession::showFailureNotice(const QString& message)
{
    Logger::print(QStringLiteral("❌ ") + message);
    m_noticeHistoryItem.reset();
    setFailureNotice(FailureNotice{message, QString(), false});
    if (m_recordingPanelController)
        m_recordingPanelController->showPanel();
}

void DictationSession::showUploadFailure(const QString& message, const QString& detail, const RecordingUpload& upload,
                                 bool canSendAgain)
{
    Logger::print(QStringLiteral("❌ ") + message + (detail.isEmpty() ? QString() : QStringLiteral(": ") + escapedForConsole(detail)));
    // A recording that can be sent again goes into the history first: a later failure replaces
    // this notice, never the way back to this recording, and the notice's Send Again names its
    // own item, whatever failed in between.
    m_noticeHistoryItem.reset();
    if (canSendAgain)
        m_noticeHistoryItem = m_history->keepNotTranscribed(upload, detail.isEmpty() ? message : message + QStringLiteral(": ") + detail);
    setFailureNotice(FailureNotice{message, detail, canSendAgain});
    if (m_recordingPanelController)
        m_recordingPanelController->showPanel();
}

void DictationSession::showCutNotice(const QString& reason)
{
    const QString message = QStringLiteral("The recording was cut: ") + reason;
    Logger::print(QStringLiteral("❌ ") + message);
    m_noticeHistoryItem.reset();
    setFailureNotice(FailureNotice{message, QStringLiteral("The text is only what was recorded until then."), false});
    if (m_recordingPanelController)
        m_recordingPanelController->showPanel();
}

void DictationSession::dismissFailureNotice()
{
    m_noticeHistoryItem.reset();
    setFailureNotice(std::nullopt);
    if (panelIsIdle() && m_recordingPanelController)
        m_recordingPanelController->hidePanel();
}

void DictationSession::sendRecordingAgain()
{
    if (!m_noticeHistoryItem)
        return;
    for (const HistoryItem& item : m_history->historyItems()) {
        if (item.id == *m_noticeHistoryItem) {
            resendRecording(item, true);
            return;
        }
    }
}

void DictationSession::sendHistoryItemAgain(const HistoryItem& item)
{
    // The row may have been drawn from an older list: the item as it is now is the one sent.
    for (const HistoryItem& current : m_history->historyItems()) {
        if (current.id == item.id) {
            resendRecording(current, false);
            return;
        }
    }
}

void DictationSession::resendRecording(const HistoryItem& item, bool toWhereTheUserIs)
{
    if (!item.notTranscribed || m_isRecording || m_isUploading)
        return;
    m_noticeHistoryItem.reset();
    setFailureNotice(std::nullopt);

    RecordingUpload upload;
    upload.fileURL = item.notTranscribed->file;
    upload.fullText = item.notTranscribed->fullText;
    upload.selectedText = item.notTranscribed->selectedText;
    upload.locale = item.notTranscribed->locale;
    upload.mode = talkModeFromRawValue(item.mode).value_or(TalkMode::standard);
    upload.historyItemId = item.id;
    upload.stopTime = std::chrono::steady_clock::now();
    // From the History page the settings window has the keyboard: the text waits in the panel.
    if (!toWhereTheUserIs) {
        handOverToUpload(upload);
        return;
    }

    // The text goes where the user is now; the field's text sent with it stays the one the
    // recording was made against.
    upload.frontmostApplication = m_workspace ? m_workspace->frontmostApplication() : std::nullopt;
    TextContextSource* context = m_context;
    QPointer<DictationSession> weak(this);
    QThreadPool::globalInstance()->start(
        [weak, upload, context]() mutable {
            upload.hasTextFocus = context && context->getCurrentTextContext().hasTextFocus;
            queueOnMain(weak, [upload](DictationSession& session) {
                if (!session.m_isRecording && !session.m_isUploading)
                    session.handOverToUpload(upload);
            });
        },
        QThread::HighPriority);
}

} // namespace quillsay
