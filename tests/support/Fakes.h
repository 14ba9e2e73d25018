/*
 * In-memory versions of the seams AppState talks to, each implementing one platform interface with
 * public fields. A test sets these fields to steer the answers and reads them back to check which
 * calls were made. Stores keep values in a QHash, recorders append each call to a list in call
 * order, and the fakes return a configured status while counting requests. The classes share no
 * state, so a test can swap any one without touching the others.
 */
#pragma once

// In-memory stand-ins for the seams AppState talks to, for unit tests.

#include "platform/Alerts.h"
#include "platform/LoginItem.h"
#include "platform/PermissionProbe.h"
#include "platform/SecretStore.h"
#include "platform/UrlOpener.h"
#include "state/Collaborators.h"

#include <QHash>
#include <QStringList>
#include <QUrl>

#include <vector>

namespace quillsay::testing {

// A store overwrites any existing key, and a remove of an absent key still reports success. read
// returns nullopt only for a key that was never stored or has been removed.
class MemorySecretStore final : public SecretStore {
public:
    std::optional<QString> read(const QString& key) override
    {
        auto it = secrets.constFind(key);
        return it == secrets.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
    bool store(const QString& key, const QString& secret) override
    {
        secrets.insert(key, secret);
        return true;
    }
    bool remove(const QString& key) override
    {
        secrets.remove(key);
        return true;
    }
    QHash<QString, QString> secrets;
};

// Every call except identifyUser appends an event name to events, so a test can check the order
// across different kinds of call. The typed calls also keep their arguments in their own lists,
// and identifyUser keeps only user.id.
class RecordingAnalytics final : public AnalyticsRecorder {
public:
    void track(const QString& event, const QVariantMap& properties) override
    {
        events << event;
        // Each track call replaces the properties, so only the last call's properties are kept.
        lastProperties = properties;
    }
    void trackSettingChanged(const QString& setting, bool enabled) override
    {
        events << QStringLiteral("App Setting Changed");
        settingChanges.emplace_back(setting, enabled);
    }
    void trackSettingsView(const QString& pageTitle, const QString& source) override
    {
        events << QStringLiteral("App Settings View");
        settingsViews.emplace_back(pageTitle, source);
    }
    void identifyUser(const UserResponse& user) override { identified.push_back(user.id); }
    void trackNetworkError(std::optional<int> statusCode, const std::optional<QString>& errorDescription) override
    {
        events << QStringLiteral("App Network Error");
        networkErrors.emplace_back(statusCode, errorDescription);
    }
    void trackUseSuccess(const QString& text, const UsageStatsResponse& usage) override
    {
        events << QStringLiteral("App Use Success");
        useSuccesses.emplace_back(text, usage);
    }
    // Reset adds "reset" to the event order and counts itself; it clears none of the recorded
    // lists.
    void reset() override
    {
        events << QStringLiteral("reset");
        ++resets;
    }

    QStringList events;
    QVariantMap lastProperties;
    std::vector<std::pair<QString, bool>> settingChanges;
    std::vector<std::pair<QString, QString>> settingsViews;
    std::vector<std::int64_t> identified;
    std::vector<std::pair<std::optional<int>, std::optional<QString>>> networkErrors;
    std::vector<std::pair<QString, UsageStatsResponse>> useSuccesses;
    int resets = 0;
};

// Keeps each permission event with the permission it names, e.g. "App Permission Granted: Microphone".
class PermissionEvents final : public AnalyticsRecorder {
public:
    // Events that don't start with "App Permission" are dropped. A call without a permission
    // property still records the event, with nothing after the colon.
    void track(const QString& event, const QVariantMap& properties) override
    {
        if (event.startsWith(QLatin1String("App Permission")))
            events << event + QStringLiteral(": ") + properties.value(QStringLiteral("permission")).toString();
    }
    void trackSettingChanged(const QString&, bool) override {}
    void trackSettingsView(const QString&, const QString&) override {}
    void identifyUser(const UserResponse&) override {}
    QStringList events;
};

// Keeps the addresses it was asked to open in the browser.
class RecordingUrlOpener final : public UrlOpener {
public:
    bool openURL(const QUrl& url) override
    {
        opened.push_back(url);
        return true;
    }
    std::vector<QUrl> opened;
};

class FakeLoginItem final : public LoginItem {
public:
    Status status() const override { return current; }
    // Registering sets the status to enabled only when registerError is empty. Otherwise the
    // status is left as it was and the error text is returned, which is empty on success. Every
    // call is counted, whether it failed or not.
    QString registerItem() override
    {
        ++registrations;
        if (registerError.isEmpty())
            current = Status::enabled;
        return registerError;
    }
    // The same rule as registering, except that success leaves the status notRegistered.
    QString unregisterItem() override
    {
        ++unregistrations;
        if (unregisterError.isEmpty())
            current = Status::notRegistered;
        return unregisterError;
    }
    Status current = Status::notRegistered;
    QString registerError;   // non-empty: registering fails with this text
    QString unregisterError; // non-empty: unregistering fails with this text
    int registrations = 0;
    int unregistrations = 0;
};

class RecordingPresenter final : public SettingsPresenter {
public:
    // Only the requested page is recorded; the AppState argument is ignored.
    void presentSettings(AppState&, SettingsPage page) override { pages.push_back(page); }
    std::vector<SettingsPage> pages;
};

class FakePermissionProbe final : public PermissionProbe {
public:
    PermissionStatus microphoneStatus() override { return microphone; }
    // The completion runs at once, before this returns, with grantMicrophoneOnRequest. A grant
    // does not change the microphone field, so microphoneStatus reports the same status as before.
    void requestMicrophoneAccess(std::function<void(bool)> completion) override
    {
        ++microphoneRequests;
        completion(grantMicrophoneOnRequest);
    }
    // Only a prompting call is counted and can change trust. With trustAfterPrompt, the first
    // prompt makes every later call report trusted, whether or not it prompts.
    bool isAccessibilityTrusted(bool prompt) override
    {
        if (prompt) {
            ++accessibilityPrompts;
            if (trustAfterPrompt)
                accessibilityTrusted = true;
        }
        return accessibilityTrusted;
    }
    PermissionStatus microphone = PermissionStatus::authorized;
    bool accessibilityTrusted = true;
    bool grantMicrophoneOnRequest = true;
    bool trustAfterPrompt = true;
    int microphoneRequests = 0;
    int accessibilityPrompts = 0;
};

// A field reader that has no field to read and records what it was asked to paste, succeeding as told.
class InsertingContext final : public TextContextSource {
public:
    TextContext getCurrentTextContext() override { return current; }
    // Whatever current holds, this always gives an empty default context, and captureScreenContext
    // below always gives nothing.
    TextContext getTextContextWithCursor() override { return {}; }
    std::optional<QString> captureScreenContext() override { return std::nullopt; }
    // The text is recorded before whileInserting runs, so a test that stops there still sees what
    // was asked. The result depends only on pasteSucceeds, not on the text.
    bool insertText(const QString& text) override
    {
        inserted << text;
        if (whileInserting)
            whileInserting();
        return pasteSucceeds;
    }
    TextContext current; // what a look at the focused field finds now
    QStringList inserted;
    bool pasteSucceeds = true;
    std::function<void()> whileInserting; // runs in the middle of the paste, as a crash there would
};

// Answers each alert with the next scripted button index (the last one repeats; none scripted: 0).
class ScriptedAlerts final : public Alerts {
public:
    // Every alert is kept in shown, even when no answers are scripted. For example, answers {2, 1}
    // give 2, then 1, then 1 for every alert after that.
    int run(const Alert& alert) override
    {
        shown.push_back(alert);
        if (answers.empty())
            return 0;
        const int answer = answers.front();
        // The last answer is never erased, which is what makes it repeat.
        if (answers.size() > 1)
            answers.erase(answers.begin());
        return answer;
    }
    std::vector<int> answers;
    std::vector<Alert> shown;
};

} // namespace quillsay::testing
