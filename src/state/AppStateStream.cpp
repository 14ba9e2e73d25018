// The recording stream of a dictation to our own service: opened with the recording, ended at
// the stop, its answer handled as the upload's; the file is uploaded when it cannot answer.

#include "state/AppState.h"

#include "platform/AudioRecorder.h"
#include "state/DictationStream.h"
#include "state/QueueOnMain.h"
#include "state/ServiceRequests.h"

#include <QPointer>

namespace quillsay {

void AppState::beginStreamedDictation()
{
    // The hosted service's wire is the one-shot upload; a test's upload sink takes every upload.
    if (!m_streamRecordings || m_upload || !m_recorder || !m_accessToken || !uploadsCarryDictionary()
        || !m_dictationStream->streamsRecordings())
        return;
    // The upload's own request head: the same address, token and header.
    m_dictationStream->begin(*m_recorder,
                             service::bearerGet(serviceOrigins(), "/talk/stream", *m_accessToken, m_requestTimeout));
    // The screen context is still being read: with it, the start waits for the stop (the audio
    // waits meanwhile). Without it every field is known now.
    if (m_useScreenContext)
        return;
    RecordingUpload known;
    known.locale = currentRecordingLocale;
    if (capturedTextContext) {
        known.fullText = capturedTextContext->text;
        known.selectedText = capturedTextContext->selectedText;
    }
    UploadFields fields = uploadFields(known);
    fields.fileName.clear();
    m_dictationStream->start(fields);
}

bool AppState::finishStreamedDictation(const RecordingUpload& upload)
{
    if (!m_dictationStream->isActive())
        return false;
    queueOnMain(this, [](AppState& self) {
        self.setIsUploading(true);
        self.uploadCancelledByUser = false;
    });
    UploadFields fields = uploadFields(upload);
    fields.fileName.clear();
    const UploadOutcomeContext outcome{upload.stopTime, upload.hasTextFocus, upload.frontmostApplication, upload};
    QPointer<AppState> weak(this);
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
