#pragma once

// What AppState and its pieces call on other subsystems. Each is optional: a missing collaborator
// means that part of the app is not wired in this build or test, and the calls into it are skipped.

#include "state/TextContext.h"
#include "platform/Workspace.h"
#include "service/Records.h"
#include "state/SettingsPage.h"
#include "state/TalkMode.h"

#include <QString>
#include <QVariantMap>
#include <QUuid>

#include <chrono>
#include <functional>
#include <optional>

namespace quillsay {

class AppState;
class DictationSession;

// The analytics facade as AppState uses it.
class AnalyticsRecorder {
public:
    virtual ~AnalyticsRecorder() = default;
    virtual void track(const QString& event, const QVariantMap& properties = {}) = 0;
    virtual void trackSettingChanged(const QString& setting, bool enabled) = 0;
    virtual void trackSettingsView(const QString& pageTitle, const QString& source) = 0;
    virtual void identifyUser(const UserResponse& user) = 0;
    // The operations below have the catalogue's behaviour by default (AnalyticsProperties.cpp), so a
    // recorder needs only the four above.
    // "App Network Error" with "status_code" when a status is given and "error_description" when
    // an error is given.
    virtual void trackNetworkError(std::optional<int> statusCode, const std::optional<QString>& errorDescription);
    // "App Use Success" with the text's length and word count and the usage counters it came with.
    virtual void trackUseSuccess(const QString& text, const UsageStatsResponse& usage);
    // Forgets the identified user (after a sign-out or a refused token); later events are anonymous.
    virtual void reset();
};

// The focused-field context and the paste at the cursor, as AppState uses them. ContextService is
// the real one.
class TextContextSource {
public:
    virtual ~TextContextSource() = default;
    virtual TextContext getCurrentTextContext() = 0;
    virtual TextContext getTextContextWithCursor() = 0;
    virtual std::optional<QString> captureScreenContext() = 0;
    // The screen context read while the user speaks: it ends early, with what was read until
    // then, once stopRequested answers true. A source that cannot stop part-way reads it whole.
    virtual std::optional<QString> gatherScreenContext(const std::function<bool()>& stopRequested)
    {
        (void)stopRequested;
        return captureScreenContext();
    }
    virtual bool insertText(const QString& text) = 0;
    // Pastes into the window of the given application, which must have the keyboard first; false
    // when it cannot be given it or the text did not arrive.
    virtual bool insertText(const QString& text, const std::optional<RunningApplication>& target)
    {
        (void)target;
        return insertText(text);
    }
};

// The floating recording panel, as the dictation session drives it.
class RecordingPanelPresenter {
public:
    virtual ~RecordingPanelPresenter() = default;
    virtual void showPanel() = 0;
    virtual void hidePanel() = 0;
};

// Opens the settings window on a page, closing the one that is open.
class SettingsPresenter {
public:
    virtual ~SettingsPresenter() = default;
    virtual void presentSettings(AppState& state, SettingsPage page) = 0;
};

// A finished recording and everything gathered around it, handed to the upload.
struct RecordingUpload {
    QString fileURL;                           // the recording file's path
    std::optional<QString> fullText;           // the field's text with the cursor marker
    std::optional<QString> selectedText;
    std::optional<QString> screenContext;      // only when screen context is on
    bool hasTextFocus = false;                 // a text field has focus now, after the recording
    std::optional<RunningApplication> frontmostApplication; // the application to paste into
    std::chrono::steady_clock::time_point stopTime;
    double durationSeconds = 0;                // the last whole tick of the duration timer
    std::optional<QString> locale;             // the locale when the recording started
    TalkMode mode = TalkMode::standard;
    // The mode the Modes page's table gives the application dictated into, which is sent instead
    // of the selected one; absent where no rule matched (and for a recording sent again).
    std::optional<TalkMode> applicationMode;
    // False where that application takes a line as it stands (a terminal, a chat): the full stop
    // the answer ends with is left out.
    bool finalFullStop = true;
    // Why the recording ended by itself before the user stopped it (the sound was cut); its text is
    // then only a part of the dictation.
    std::optional<QString> cutReason;
    // The history's "not transcribed" item this upload sends again, when it is one.
    std::optional<QUuid> historyItemId;
};

// The upload of a finished recording. Called on the main thread.
class UploadSink {
public:
    virtual ~UploadSink() = default;
    virtual void uploadRecording(DictationSession& session, const RecordingUpload& upload) = 0;
    // Cancels every running request whose URL path contains "/talk".
    virtual void cancelTalkRequests() = 0;
};

} // namespace quillsay
