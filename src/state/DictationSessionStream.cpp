// The recording stream of a dictation to our own service: opened with the recording, ended at
// the stop, its answer handled as the upload's; the file is uploaded when it cannot answer.

#include "state/DictationSession.h"

#include "platform/AudioRecorder.h"
#include "state/Account.h"
#include "state/DictationStream.h"
#include "state/QueueOnMain.h"
#include "state/ScreenContextGathering.h"
#include "state/ServiceConnection.h"
#include "state/ServiceRequests.h"
#include "state/Settings.h"

#include <QPointer>
#include <QTimer>

namespace quillsay {
namespace {

// How often the start looks whether the screen context has been read.
constexpr int screenContextPollMs = 50;

} // namespace

void DictationSession::beginStreamedDictation()
{
    // The hosted service's wire is the one-shot upload; a test's upload sink takes every upload.
    if (!m_streamRecordings || m_upload || !m_recorder || !m_account->accessToken() || !m_service->uploadsCarryDictionary()
        || !m_dictationStream->streamsRecordings())
        return;
    // The upload's own request head: the same address, token and header.
    m_dictationStream->begin(*m_recorder,
                             service::bearerGet(m_service->origins(), "/talk/stream", *m_account->accessToken(), m_requestTimeout));
    RecordingUpload known;
    known.locale = currentRecordingLocale;
    if (m_dictationMode.byApplication)
        known.applicationMode = m_dictationMode.mode;
    if (capturedTextContext) {
        known.fullText = capturedTextContext->text;
        known.selectedText = capturedTextContext->selectedText;
    }
    if (!m_settings->useScreenContext() || !m_screenContext) {
        m_dictationStream->start(startFields(known));
        return;
    }
    // The start carries the screen context, which is still being read: it goes when the reading
    // ends (the audio waits meanwhile), or at the stop with what was read by then.
    auto* poll = new QTimer(m_dictationStream.get());
    poll->setInterval(screenContextPollMs);
    const std::weak_ptr<ScreenContextGathering> reading = m_screenContext;
    const std::uint64_t serial = m_recordingSerial;
    QPointer<DictationSession> weak(this);
    connect(poll, &QTimer::timeout, poll, [weak, poll, reading, serial, known]() mutable {
        const std::shared_ptr<ScreenContextGathering> gathering = reading.lock();
        if (!weak || !gathering || weak->m_recordingSerial != serial || !weak->m_isRecording) {
            poll->deleteLater();
            return;
        }
        const std::optional<std::optional<QString>> read = gathering->resultIfFinished();
        if (!read)
            return;
        known.screenContext = *read;
        weak->m_dictationStream->start(weak->startFields(known));
        poll->deleteLater();
    });
    poll->start();
}

UploadFields DictationSession::startFields(const RecordingUpload& known) const
{
    UploadFields fields = uploadFields(known);
    fields.fileName.clear(); // the stream has no file
    return fields;
}

bool DictationSession::finishStreamedDictation(const RecordingUpload& upload)
{
    if (!m_dictationStream->isActive())
        return false;
    queueOnMain(this, [](DictationSession& self) {
        self.setIsUploading(true);
        self.uploadCancelledByUser = false;
    });
    const UploadFields fields = startFields(upload);
    const UploadOutcomeContext outcome{upload.stopTime, upload.hasTextFocus, upload.frontmostApplication, upload};
    QPointer<DictationSession> weak(this);
    m_dictationStream->finish(fields, m_requestTimeout, [weak, outcome](const std::optional<HttpResult>& answer) {
        if (!weak)
            return;
        if (answer) {
            weak->handleUploadResponse(*answer, outcome);
            return;
        }
        // Nothing was charged for a stream that did not answer: the file goes as it always did.
        weak->uploadRecording(outcome.upload);
    });
    return true;
}

} // namespace quillsay
