#pragma once

// What AppState calls on other subsystems. Each is optional: a missing collaborator means that part
// of the app is not wired in this build or test, and the calls into it are skipped.

#include "service/Records.h"
#include "state/SettingsPage.h"

#include <QString>
#include <QVariantMap>

namespace quillsay {

class AppState;

// The analytics facade as AppState uses it.
class AnalyticsRecorder {
public:
    virtual ~AnalyticsRecorder() = default;
    virtual void track(const QString& event, const QVariantMap& properties = {}) = 0;
    virtual void trackSettingChanged(const QString& setting, bool enabled) = 0;
    virtual void trackSettingsView(const QString& pageTitle, const QString& source) = 0;
    virtual void identifyUser(const UserResponse& user) = 0;
};

// Opens the settings window on a page, closing the one that is open.
class SettingsPresenter {
public:
    virtual ~SettingsPresenter() = default;
    virtual void presentSettings(AppState& state, SettingsPage page) = 0;
};

} // namespace quillsay
