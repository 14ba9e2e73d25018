// What the panel says when a dictation ends without text, and sending a kept recording again.

#include "state/AppState.h"

#include "platform/Workspace.h"
#include "state/Diagnostics.h"

#include <QPointer>
#include <QThread>
#include <QThreadPool>

namespace quillsay {

bool AppState::panelIsIdle() const
{
    return !m_isRecording && !m_isUploading && !m_showingTranscriptionResult && !m_failureNotice;
}

void AppState::setFailureNotice(const std::optional<FailureNotice>& notice)
{
    if (m_failureNotice == notice)
        return;
    m_failureNotice = notice;
    emit failureNoticeChanged();
}

void AppState::showFailureNotice(const QString& message)
{
    printLine(QStringLiteral("❌ ") + message);
    m_uploadToSendAgain.reset();
    setFailureNotice(FailureNotice{message, QString(), false});
    if (m_recordingPanelController)
        m_recordingPanelController->showPanel();
}

void AppState::showUploadFailure(const QString& message, const QString& detail, const RecordingUpload& upload,
                                 bool canSendAgain)
{
    printLine(QStringLiteral("❌ ") + message + (detail.isEmpty() ? QString() : QStringLiteral(": ") + escapedForConsole(detail)));
    // The recording stays on disk either way; only a notice that offers it keeps it at hand.
    m_uploadToSendAgain = canSendAgain ? std::optional<RecordingUpload>(upload) : std::nullopt;
    setFailureNotice(FailureNotice{message, detail, canSendAgain});
    if (m_recordingPanelController)
        m_recordingPanelController->showPanel();
}

void AppState::dismissFailureNotice()
{
    m_uploadToSendAgain.reset();
    setFailureNotice(std::nullopt);
    if (panelIsIdle() && m_recordingPanelController)
        m_recordingPanelController->hidePanel();
}

void AppState::sendRecordingAgain()
{
    if (!m_uploadToSendAgain || m_isRecording || m_isUploading)
        return;
    RecordingUpload upload = *m_uploadToSendAgain;
    m_uploadToSendAgain.reset();
    setFailureNotice(std::nullopt);

    // The text goes where the user is now; the field's text sent with it stays the one the
    // recording was made against.
    upload.stopTime = std::chrono::steady_clock::now();
    upload.frontmostApplication = m_workspace ? m_workspace->frontmostApplication() : std::nullopt;
    TextContextSource* context = m_context;
    QPointer<AppState> weak(this);
    QThreadPool::globalInstance()->start(
        [weak, upload, context]() mutable {
            upload.hasTextFocus = context && context->getCurrentTextContext().hasTextFocus;
            QMetaObject::invokeMethod(
                weak.data(),
                [weak, upload] {
                    if (weak && !weak->m_isRecording && !weak->m_isUploading)
                        weak->handOverToUpload(upload);
                },
                Qt::QueuedConnection);
        },
        QThread::HighPriority);
}

} // namespace quillsay
