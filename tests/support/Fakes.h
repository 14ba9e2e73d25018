#pragma once

// In-memory stand-ins for the seams AppState talks to, for unit tests.

#include "platform/LoginItem.h"
#include "platform/SecretStore.h"
#include "state/Collaborators.h"

#include <QHash>
#include <QStringList>

#include <vector>

namespace quillsay::testing {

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

class RecordingAnalytics final : public AnalyticsRecorder {
public:
    void track(const QString& event, const QVariantMap& properties) override
    {
        events << event;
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

    QStringList events;
    QVariantMap lastProperties;
    std::vector<std::pair<QString, bool>> settingChanges;
    std::vector<std::pair<QString, QString>> settingsViews;
    std::vector<std::int64_t> identified;
};

class FakeLoginItem final : public LoginItem {
public:
    Status status() const override { return current; }
    QString registerItem() override
    {
        ++registrations;
        current = Status::enabled;
        return {};
    }
    QString unregisterItem() override
    {
        ++unregistrations;
        current = Status::notRegistered;
        return {};
    }
    Status current = Status::notRegistered;
    int registrations = 0;
    int unregistrations = 0;
};

class RecordingPresenter final : public SettingsPresenter {
public:
    void presentSettings(AppState&, SettingsPage page) override { pages.push_back(page); }
    std::vector<SettingsPage> pages;
};

} // namespace quillsay::testing
